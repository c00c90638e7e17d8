// The engine's own writes (inserts, updates and deletes of a table with two
// indexes and BLOB values of several blocks) under a power cut at each of
// their operations, with each way a disk may lose what was not synced.
//
// Records and values are rewritten in place without a journal, so what is
// promised is this: afterwards the table verifies as sound, or a repair
// makes it so; every record that was not being written since the last sync
// reads exactly as it was; the one being written reads as its old form or
// its new form, or the repair named it and it is gone: never a mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {
namespace {

constexpr const char* kTable = "t";

struct Row {
  std::string name;
  std::string memo;
  uint32_t slot = 0;  // where it was read; not part of what a user wrote
  bool operator==(const Row& other) const { return name == other.name && memo == other.memo; }
};
using Rows = std::map<int32_t, Row>;

std::string Memo(int id, int version, size_t length) {
  std::string memo(length, '\0');
  for (size_t i = 0; i < length; ++i)
    memo[i] = static_cast<char>('a' + (i * 3 + static_cast<size_t>(id * 5 + version)) % 26);
  return memo;
}

// One change of the workload: an insert or an update writes `row` for `id`,
// a delete (no row) removes it.
struct Change {
  int32_t id;
  std::optional<Row> row;
};

const Rows& Initial() {
  static const Rows rows = [] {
    Rows r;
    for (int id = 1; id <= 12; ++id)
      r[id] = {"name " + std::to_string(id), Memo(id, 0, static_cast<size_t>(id * 40))};
    return r;
  }();
  return rows;
}

const std::vector<Change>& Workload() {
  static const std::vector<Change> changes = {
      {13, Row{"new 13", Memo(13, 1, 500)}},    // insert over several blocks
      {2, Row{"renamed 2", Memo(2, 1, 700)}},   // new key, longer value
      {5, Row{"name 5", Memo(5, 1, 30)}},       // shorter value, same key
      {7, std::nullopt},                        // delete
      {14, Row{"new 14", ""}},                  // insert, empty value
      {13, Row{"again 13", Memo(13, 2, 260)}},  // update of the new record
      {1, std::nullopt},                        // delete
      {15, Row{"new 15", Memo(15, 1, 900)}},    // insert into freed room
      {9, Row{"name 9", Memo(9, 1, 360)}},      // same length, new bytes
  };
  return changes;
}

TTableDefinition TableDefinition() {
  TTableDefinition def = Definition({IntField("ID"), TextField("Name", 20), MemoField("Memo")});
  def.Indexes = {Index("", {"ID"}, /*primary=*/true), Index("ByName", {"Name"})};
  def.BlobBlockSize = 64;
  def.IndexPageSize = 1024;
  return def;
}

void Write(TDataCursor& c, const Row& row) {
  Set(c, "Name", Text(row.name));
  c.WriteBlobValue(c.FieldNumber("Memo"), row.memo.data(), row.memo.size());
  c.Post();
}

void CreateTable(const std::string& dir) {
  CursorSession db(dir);
  TDataCursor& c = db.Create(kTable, TableDefinition());
  for (const auto& [id, row] : Initial()) {
    c.Append();
    Set(c, "ID", I32(id));
    Write(c, row);
  }
  c.Close();
}

// Runs the workload; answers how many changes completed (the next one was
// under way when a call failed).
size_t RunWorkload(const std::string& dir, bool sync_each_change) {
  size_t done = 0;
  try {
    CursorSession db(dir);
    db.session().SetForceBufferFlush(sync_each_change);
    TDataCursor& c = db.Open(kTable);
    c.SetIndex(0);
    for (const Change& change : Workload()) {
      if (!c.FindKey({I32(change.id)})) {
        c.Append();
        Set(c, "ID", I32(change.id));
        Write(c, *change.row);
      } else if (change.row) {
        c.Edit();
        Write(c, *change.row);
      } else {
        c.Delete();
      }
      ++done;
    }
    c.Close();
  } catch (const std::exception&) {
  }
  return done;
}

// The table as the rows after the first `n` changes.
Rows After(size_t n) {
  Rows rows = Initial();
  for (size_t i = 0; i < n; ++i) {
    const Change& change = Workload()[i];
    if (change.row)
      rows[change.id] = *change.row;
    else
      rows.erase(change.id);
  }
  return rows;
}

Rows ReadRows(const std::string& dir) {
  CursorSession db(dir);
  TDataCursor& c = db.Open(kTable);
  c.SetIndex(0);
  Rows rows;
  for (bool more = c.First(); more; more = c.Next()) {
    const std::vector<uint8_t> memo = c.ReadBlobValue(c.FieldNumber("Memo"));
    rows[GetI32(c, "ID")] = {GetText(c, "Name"), std::string(memo.begin(), memo.end()),
                             c.RecordNumber()};
  }
  return rows;
}

// The operations of the whole workload on a copy of the table in `original`,
// which must leave the rows the workload writes.
int64_t CountOperations(const std::string& original, bool sync_each_change) {
  TempDir dir;
  CopyDirectoryFiles(original, dir.path());
  PowerCut count(dir.path());
  EXPECT_EQ(RunWorkload(dir.path(), sync_each_change), Workload().size());
  const int64_t operations = count.Operations();
  count.Restore();
  EXPECT_EQ(ReadRows(dir.path()), After(Workload().size()));
  return operations;
}

// Copies the table in `original` into `dir` and runs the workload there with
// the power going at `point` (or just after the workload); `dir` then holds
// what the disk holds. Answers how many changes completed.
size_t RunCutWorkload(const std::string& original, const std::string& dir,
                      const PowerCutPoint& point, bool sync_each_change) {
  CopyDirectoryFiles(original, dir);
  PowerCut cut(dir);
  cut.CutAt(point.operation, point.loss, point.seed);
  const size_t done = RunWorkload(dir, sync_each_change);
  cut.CutNow();
  cut.Restore();
  return done;
}

// Verifies the table, and repairs it when the verification finds anything
// or fails. Answers whether a repair ran; fails the test when the table is
// not sound afterwards.
bool MakeSound(const std::string& dir, std::vector<std::string>& log) {
  auto run = [&](bool verify_only) {
    CursorSession db(dir);
    TDataCursor c(db.directory(), kTable, /*exclusive=*/true);
    c.SetLogCallback([&](void*, const std::string& m) { log.push_back(m); }, nullptr);
    return VerifyRepairTable(c, {.verify_only = verify_only, .log_wanted = true});
  };
  bool sound = false;
  try {
    sound = run(true);
  } catch (const std::exception& e) {
    log.push_back(std::string("verification failed: ") + e.what());
  }
  if (sound) return false;
  EXPECT_NO_THROW(run(false));
  bool repaired_sound = false;
  EXPECT_NO_THROW(repaired_sound = run(true));
  EXPECT_TRUE(repaired_sound);
  return true;
}

// Whether a repair's finding names the record in slot `slot` ("... record
// # N ..., error fixed"; any record when `slot` is 0: one that is gone).
bool NamesRecord(const std::vector<std::string>& log, uint32_t slot) {
  const std::string name = "record # ";
  for (const std::string& line : log) {
    if (line.find(", error fixed") == std::string::npos) continue;
    for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
      if (slot == 0) return true;
      const std::string number = std::to_string(slot);
      const size_t end = at + name.size() + number.size();
      if (line.compare(at + name.size(), number.size(), number) == 0 &&
          (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))))
        return true;
    }
  }
  return false;
}

struct Mode {
  const char* name;
  bool sync_each_change;
};

void PrintTo(const Mode& m, std::ostream* out) {
  *out << m.name;
}

class TablePowerLossTest : public ::testing::TestWithParam<Mode> {};

TEST_P(TablePowerLossTest, EveryRecordIsWholeAndTheOneBeingWrittenIsOldOrNewOrNamed) {
  const bool sync = GetParam().sync_each_change;
  TempDir original;
  CreateTable(original.path());
  const int64_t operations = CountOperations(original.path(), sync);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(operations, static_cast<int64_t>(Workload().size()));

  const std::vector<PowerCutPoint> points = PowerCutPoints(operations, kWholeSectorLosses);
  std::cout << "[ power    ] " << GetParam().name << ": " << operations << " operations, "
            << points.size() << " cuts\n";
  int repaired = 0;
  for (const PowerCutPoint& point : points) {
    SCOPED_TRACE(point.Describe(operations));
    TempDir dir;
    const size_t done = RunCutWorkload(original.path(), dir.path(), point, sync);
    const PowerCut quick_syncs(dir.path());
    std::vector<std::string> log;
    const bool repair_ran = MakeSound(dir.path(), log);
    repaired += repair_ran;
    ExpectEveryRowReads(dir.path(), kTable);
    const Rows rows = ReadRows(dir.path());

    // What each record may read as: with a sync after every change, its
    // form before the change under way and after it; without one, any form
    // it had since the table was opened. A record the repair dropped is
    // allowed only where it was being written.
    const size_t first = sync ? done : 0;
    const size_t last = std::min(done + 1, Workload().size());
    std::map<int32_t, std::vector<std::optional<Row>>> allowed;
    for (size_t n = first; n <= last; ++n) {
      const Rows state = After(n);
      for (const auto& [id, row] : state) allowed[id].push_back(row);
      for (const Change& change : Workload())
        if (!state.contains(change.id)) allowed[change.id].push_back(std::nullopt);
    }
    for (auto& [id, forms] : allowed) {
      const auto it = rows.find(id);
      const std::optional<Row> found =
          it == rows.end() ? std::nullopt : std::optional<Row>(it->second);
      const bool unchanged = std::all_of(forms.begin(), forms.end(),
                                         [&](const auto& form) { return form == forms.front(); });
      // The record under way may end otherwise only where the repair names
      // it.
      if (!unchanged && repair_ran && NamesRecord(log, found ? found->slot : 0)) continue;
      EXPECT_NE(std::find(forms.begin(), forms.end(), found), forms.end())
          << "record " << id
          << (found ? " reads as a form it never had: " + found->name + ", a memo of " +
                          std::to_string(found->memo.size()) + " bytes " +
                          found->memo.substr(0, 20) + "..."
                    : std::string(" is gone"));
    }
    for (const auto& [id, row] : rows)
      EXPECT_TRUE(allowed.contains(id) || (repair_ran && NamesRecord(log, row.slot)))
          << "record " << id << " in slot " << row.slot;
    if (::testing::Test::HasFailure()) {
      for (const std::string& line : log) std::cout << "  " << line << "\n";
      break;
    }
  }
  std::cout << "[ power    ] " << GetParam().name << ": " << repaired << " repairs\n";
}

// A sector that the disk tore while writing it may hold noise in the middle
// of a header or a record, which no check can tell from a value (see the
// README). What still holds: the table opens and verifies, or a repair
// mends it, or it is refused with an engine error; never a crash.
TEST(TablePowerLossTornSectorTest, ATornSectorGivesASoundTableOrAnEngineError) {
  TempDir original;
  CreateTable(original.path());
  const int64_t operations = CountOperations(original.path(), true);
  const PowerLoss torn[] = {PowerLoss::kTearSector};
  int refused = 0;
  for (const PowerCutPoint& point : PowerCutPoints(operations, torn)) {
    SCOPED_TRACE(point.Describe(operations));
    TempDir dir;
    RunCutWorkload(original.path(), dir.path(), point, true);
    const PowerCut quick_syncs(dir.path());
    try {
      CursorSession db(dir.path());
      TDataCursor c(db.directory(), kTable, /*exclusive=*/true);
      if (!VerifyRepairTable(c, {.verify_only = true})) {
        VerifyRepairTable(c, {.verify_only = false});
        EXPECT_TRUE(VerifyRepairTable(c, {.verify_only = true}));
      }
    } catch (const EQUIRAMEngineError&) {
      ++refused;
      continue;
    }
    ExpectEveryRowReads(dir.path(), kTable);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "[ power    ] torn sectors: " << operations + 1 << " cuts, " << refused
            << " tables refused\n";
}

INSTANTIATE_TEST_SUITE_P(Writes, TablePowerLossTest,
                         ::testing::Values(Mode{"SyncedAfterEachChange", true},
                                           Mode{"EngineDefault", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quiram::testing
