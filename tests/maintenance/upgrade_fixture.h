// A database directory for upgrade tests: old tables are written there with
// the old-table writer, upgraded through an exclusive cursor whose log and
// progress reports are collected, and read back through the engine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/session.h"
#include "maintenance/table_upgrade.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::testing {

class UpgradeFixture : public ::testing::Test {
 protected:
  UpgradeFixture() { db.session().SetPrivateDirectory(db.path()); }

  // Upgrades the table, collecting log, progress and the result. Every
  // error passes on.
  void Upgrade(const std::string& table) {
    TDataCursor cursor(db.directory(), table, /*exclusive=*/true);
    cursor.SetLogCallback([this](void*, const std::string& m) { log.push_back(m); }, nullptr);
    cursor.SetProgressCallback(
        [this](void*, const std::string& m, int p) { progress.emplace_back(m, p); }, nullptr);
    result = UpgradeTable(cursor);
  }

  // The percentages reported with one message.
  std::vector<int> Percentages(const std::string& message) const {
    std::vector<int> out;
    for (const auto& [m, p] : progress)
      if (m == message) out.push_back(p);
    return out;
  }

  bool Logged(const std::string& line) const {
    for (const std::string& l : log)
      if (l == line) return true;
    return false;
  }

  CursorSession db;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, int>> progress;
  TUpgradeResult result;
};

}  // namespace quiram::testing
