// What the table harnesses do with a table in a directory: open it and walk
// every order reading every value, verify or repair it; and how they report
// a finding (a message on stderr, then abort, so that libFuzzer keeps the
// input). Engine errors are the answers a damaged table may give.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/write_workload.h"

namespace quiram::fuzz {

// The password of the encrypted seeds.
inline constexpr const char* kPassword = "damson";

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Walks every order and reads every value; a walk longer than any table
// files of `input_size` bytes can hold does not end.
inline void WalkEverything(TDataCursor& c, size_t input_size) {
  const uint64_t limit = 4 * input_size + 1000;
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (const EQUIRAMEngineError&) {
      if (c.Editing()) c.Cancel();
    }
  };
  for (int slot = kPhysicalOrder; slot <= c.SecondaryIndexCount(); ++slot) {
    attempt([&] {
      c.SetIndex(slot);
      uint64_t steps = 0;
      for (bool ok = c.First(); ok; ok = c.Next()) {
        if (++steps > limit) Finding("a forward walk does not end");
        for (int f = 1; f <= static_cast<int>(c.Fields().size()); ++f) {
          attempt([&] {
            if (c.Field(f).IsBlob()) {
              c.ReadBlobValue(f);
            } else {
              std::vector<uint8_t> value(c.Field(f).PhysicalSize() + 8u);
              c.GetFieldValue(f, value.data());
            }
          });
        }
      }
    });
    attempt([&] {
      uint64_t steps = 0;
      for (bool ok = c.Last(); ok; ok = c.Prior())
        if (++steps > limit) Finding("a backward walk does not end");
    });
    attempt([&] { c.RecordCount(); });
  }
}

// Opens the table and walks it; true when it opened. The error that
// refused the open goes to `refusal` when given.
inline bool OpenAndWalk(const std::string& dir, const std::string& table, size_t input_size,
                        std::string* refusal = nullptr) {
  testing::CursorSession db(dir);
  db.session().AddPassword(kPassword);
  TDataCursor* c = nullptr;
  try {
    c = &db.Open(table);
  } catch (const EQUIRAMEngineError& e) {
    if (refusal != nullptr) *refusal = std::to_string(e.ErrorCode) + " " + e.what();
    return false;
  }
  WalkEverything(*c, input_size);
  try {
    c->Close();
  } catch (const EQUIRAMEngineError&) {
  }
  return true;
}

// Verifies (or repairs) the table; nullopt when the engine answered with an
// error (any other exception passes on: a finding). `unfixable`, when given,
// tells whether the log named damage that cannot be fixed (a table left so
// may still refuse to open).
inline std::optional<bool> VerifyRepair(const std::string& dir, const std::string& table,
                                        bool verify_only, bool* unfixable = nullptr) {
  testing::CursorSession db(dir);
  db.session().AddPassword(kPassword);
  TDataCursor cursor(db.directory(), table, true);
  bool cannot_fix = false;
  if (unfixable != nullptr) *unfixable = false;
  cursor.SetLogCallback(
      [&cannot_fix](void*, const std::string& line) {
        if (line.find("cannot be fixed") != std::string::npos) cannot_fix = true;
      },
      nullptr);
  try {
    const bool answer =
        VerifyRepairTable(cursor, {.verify_only = verify_only, .log_wanted = unfixable != nullptr});
    if (unfixable != nullptr) *unfixable = cannot_fix;
    return answer;
  } catch (const EQUIRAMEngineError&) {
    return std::nullopt;
  }
}

// What a sound or repaired table promises: it opens normally and every
// record, value and BLOB value reads in every order, the counts agreeing.
// An engine error there is a finding.
inline void CheckEveryRowReads(const std::string& dir, const std::string& table,
                               const std::string& after) {
  const std::string problem = testing::ReadEveryRow(dir, table, kPassword);
  if (!problem.empty()) Finding("after " + after + " the table does not read: " + problem);
}

// What a sound, repaired or upgraded table promises beyond reading: a short
// workload of every kind of write works on it, a verification afterwards
// answers true, and no committed value changed. The workload runs on a
// copy of the table's directory, so that the caller goes on with the table
// as it was.
inline void CheckWritesWork(const std::string& dir, const std::string& table,
                            const std::string& after) {
  const std::string copy = dir + ".writes";
  std::filesystem::remove_all(copy);
  std::filesystem::create_directories(copy);
  testing::CopyDirectoryFiles(dir, copy);
  const std::string problem = testing::WriteWorkloadHolds(copy, table, kPassword);
  std::filesystem::remove_all(copy);
  if (!problem.empty()) Finding("after " + after + " the next writes fail: " + problem);
}

// The work directory of this process: $QUIRAM_FUZZ_WORK_DIR when set (a
// fixed path, so that the engine sees the same names in every run and a run
// repeats; scripts/fuzz sets one per harness), else a new temporary one.
inline const std::string& WorkDirectory() {
  static const std::string dir = [] {
    if (const char* fixed = std::getenv("QUIRAM_FUZZ_WORK_DIR"); fixed != nullptr && *fixed != 0)
      return std::string(fixed);
    std::string pattern = (std::filesystem::temp_directory_path() / "quiram-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Finding("no temporary directory");
    return pattern;
  }();
  return dir;
}

// Empties the work directory and returns it.
inline const std::string& FreshWorkDirectory() {
  const std::string& dir = WorkDirectory();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace quiram::fuzz
