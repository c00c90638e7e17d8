// Cursors of real processes sharing one table: concurrent inserts, and the
// change detection between a read and an update.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/data_engine.h"
#include "engine/session.h"
#include "storage/data_file.h"
#include "table/cursor.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::ChildProcess;
using testing::CodeOf;
using testing::CursorSession;
using testing::GetI32;
using testing::GetText;
using testing::I32;
using testing::Set;
using testing::Text;

// Rows carry the inserting worker and its sequence number; No is an
// auto-increment value, unique across all processes.
TTableDefinition SharedDefinition() {
  TTableDefinition def =
      testing::Definition({testing::IntField("Worker"), testing::IntField("Seq"),
                           testing::FieldOf("No", 6, 29), testing::TextField("Name", 24)});
  def.Indexes = {testing::Index("", {"Worker", "Seq"}, true),
                 testing::Index("ByNo", {"No"}, false, true), testing::Index("ByName", {"Name"})};
  return def;
}

// Three child processes each insert 250 rows into one table at the same time, and the parent then
// reopens the table and checks every index and the header counters. The table is created in its
// own scope, so that session is gone before the children or the final reader open theirs.
TEST(CursorProcessesTest, ConcurrentInsertsKeepEveryRowOnceInEveryIndex) {
  constexpr int kWorkers = 3;
  constexpr int kRows = 250;
  testing::TempDir dir;
  {
    CursorSession db(dir.path());
    db.Create("shared", SharedDefinition());
  }
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int worker = 1; worker <= kWorkers; ++worker) {
    // The child takes worker by value, because the loop variable changes before the child runs;
    // dir is shared by reference only to read its path.
    children.push_back(std::make_unique<ChildProcess>([&, worker](ChildProcess::Pipe& pipe) {
      testing::ForgetInheritedFiles();
      CursorSession db(dir.path());
      TDataCursor& c = db.Open("shared");
      // The handshake sends 'R' once the table is open, then waits for the parent's go. All three
      // children thus insert together rather than one after another.
      pipe.Signal('R');
      pipe.Wait();
      for (int seq = 1; seq <= kRows; ++seq) {
        c.Append();
        Set(c, "Worker", I32(worker));
        Set(c, "Seq", I32(seq));
        // The name is "w<worker>-<seq % 17>", so worker 2 with seq 40 gets "w2-6". Each name
        // repeats 14 or 15 times per worker (250 = 17 * 14 + 12), which gives ByName many equal
        // keys.
        Set(c, "Name", Text("w" + std::to_string(worker) + "-" + std::to_string(seq % 17)));
        c.Post();
      }
      return 0;
    }));
  }
  // Every child must report ready before any is told to go. Each must then exit with 0.
  for (auto& child : children) ASSERT_EQ(child->pipe().Wait(), 'R');
  for (auto& child : children) child->pipe().Signal('G');
  for (auto& child : children) ASSERT_EQ(child->Join(), 0);

  CursorSession db(dir.path());
  TDataCursor& c = db.Open("shared");
  // The total is 3 * 250 = 750 rows.
  const uint32_t total = kWorkers * kRows;
  EXPECT_EQ(c.RecordCount(), total);

  // Primary order: every (worker, seq) once, in order.
  std::vector<std::pair<int, int>> rows;
  std::set<int32_t> record_ids, numbers;
  for (bool ok = c.First(); ok; ok = c.Next()) {
    rows.push_back({GetI32(c, "Worker"), GetI32(c, "Seq")});
    record_ids.insert(c.RecordID());
    numbers.insert(GetI32(c, "No"));
  }
  std::vector<std::pair<int, int>> expected;
  for (int worker = 1; worker <= kWorkers; ++worker)
    for (int seq = 1; seq <= kRows; ++seq) expected.push_back({worker, seq});
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(record_ids.size(), total);
  // A set of 750 distinct IDs whose lowest is 1 and highest is 750 holds exactly 1..750, so no
  // RecordID was skipped or handed out twice across processes.
  EXPECT_EQ(*record_ids.begin(), 1);
  EXPECT_EQ(*record_ids.rbegin(), static_cast<int32_t>(total));
  EXPECT_EQ(numbers.size(), total);

  // Every secondary index holds every record, in its order.
  for (const char* index : {"ByNo", "ByName"}) {
    c.SetIndex(c.IndexSlot(index));
    uint32_t count = 0;
    std::string last_name;
    int32_t last_no = 0;
    // The count is incremented in the step expression, so it counts each record the body saw,
    // including the last one before Next fails.
    for (bool ok = c.First(); ok; ok = c.Next(), ++count) {
      if (std::string(index) == "ByNo") {
        // No is compared strictly because each row has its own value. Names are compared with >=
        // because they repeat; last_no starts at 0, so the first No must be at least 1.
        EXPECT_GT(GetI32(c, "No"), last_no);
        last_no = GetI32(c, "No");
      } else {
        EXPECT_GE(GetText(c, "Name"), last_name);
        last_name = GetText(c, "Name");
      }
    }
    EXPECT_EQ(count, total) << index;
  }

  // Header counters.
  const TDataFile& file = c.Table()->DataFile();
  // With no deletes, the slot count equals the record count and the free chain is empty (0). The
  // last auto-increment value matches the 750 rows.
  EXPECT_EQ(file.RecordCount(), static_cast<int32_t>(total));
  EXPECT_EQ(file.SlotCount(), total);
  EXPECT_EQ(file.LastRecordID(), static_cast<int32_t>(total));
  EXPECT_EQ(file.LastAutoIncValue(), static_cast<int32_t>(total));
  EXPECT_EQ(file.FirstFreeRecord(), 0);
}

// A child process that changes the Name of the record with Seq `seq`.
int ChangeName(const std::string& path, int seq, const std::string& name) {
  testing::ForgetInheritedFiles();
  CursorSession db(path);
  TDataCursor& c = db.Open("shared");
  // The search is on the primary key (Worker 1, seq). Returning 2 when the row is missing makes
  // the parent's check for exit code 0 fail.
  if (!c.FindKey({I32(1), I32(seq)})) return 2;
  c.Edit();
  Set(c, "Name", Text(name));
  c.Post();
  return 0;
}

// Each test runs once per lock protocol. SetUp writes rows (1, 1..3) named "original" in a scoped
// session, then opens the session the test uses and sets the protocol on it.
class ChangeDetectionTest : public ::testing::TestWithParam<TLockProtocol> {
 protected:
  void SetUp() override {
    {
      CursorSession db(dir_.path());
      TDataCursor& c = db.Create("shared", SharedDefinition());
      for (int seq = 1; seq <= 3; ++seq) {
        c.Append();
        Set(c, "Worker", I32(1));
        Set(c, "Seq", I32(seq));
        Set(c, "Name", Text("original"));
        c.Post();
      }
    }
    db_ = std::make_unique<CursorSession>(dir_.path());
    db_->session().SetLockProtocol(GetParam());
  }

  testing::TempDir dir_;
  std::unique_ptr<CursorSession> db_;
};

TEST_P(ChangeDetectionTest, RecordChangedByAnotherProcessFailsWith8708) {
  TDataCursor& c = db_->Open("shared");
  ASSERT_TRUE(c.FindKey({I32(1), I32(2)}));
  const bool optimistic = GetParam() == lpOptimistic;
  // Optimistic: the edit begins before the other change, the post finds it.
  // Pessimistic: the other change comes first, the edit finds it.
  if (optimistic) c.Edit();
  ChildProcess child([&](ChildProcess::Pipe&) { return ChangeName(dir_.path(), 2, "theirs"); });
  // The parent waits for the child to finish its change before going on, so that change is in the
  // file before the edit or post below.
  ASSERT_EQ(child.Join(), 0);
  if (optimistic) {
    Set(c, "Name", Text("mine"));
    EXPECT_EQ(CodeOf([&] { c.Post(); }), QUIRAM_KEYORRECDELETED);
    // Cancel ends the failed edit so that the cursor can search and edit again.
    c.Cancel();
  } else {
    EXPECT_EQ(CodeOf([&] { c.Edit(); }), QUIRAM_KEYORRECDELETED);
  }
  // Reading again gives the other process's value, and then the edit works.
  ASSERT_TRUE(c.FindKey({I32(1), I32(2)}));
  EXPECT_EQ(GetText(c, "Name"), "theirs");
  c.Edit();
  Set(c, "Name", Text("mine"));
  c.Post();
  EXPECT_EQ(GetText(c, "Name"), "mine");
}

// The parent reads record 3, then a child deletes it. The parent's own Delete must fail, and the
// count of 2 shows only the child's delete took effect.
TEST_P(ChangeDetectionTest, DeletedRecordFailsWith8708) {
  TDataCursor& c = db_->Open("shared");
  ASSERT_TRUE(c.FindKey({I32(1), I32(3)}));
  ChildProcess child([&](ChildProcess::Pipe&) {
    testing::ForgetInheritedFiles();
    CursorSession db(dir_.path());
    TDataCursor& other = db.Open("shared");
    if (!other.FindKey({I32(1), I32(3)})) return 2;
    other.Delete();
    return 0;
  });
  ASSERT_EQ(child.Join(), 0);
  EXPECT_EQ(CodeOf([&] { c.Delete(); }), QUIRAM_KEYORRECDELETED);
  EXPECT_EQ(c.RecordCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChangeDetectionTest,
                         ::testing::Values(lpPessimistic, lpOptimistic), [](const auto& info) {
                           // These names make up the test names' suffixes.
                           return info.param == lpPessimistic ? "Pessimistic" : "Optimistic";
                         });

TEST(CursorProcessesTest, BlobReplacedByAnotherProcessFailsWith8708WhenOpened) {
  testing::TempDir dir;
  TTableDefinition def =
      testing::Definition({testing::IntField("ID"), testing::MemoField("Notes")});
  def.Indexes = {testing::Index("", {"ID"}, true)};
  CursorSession db(dir.path());
  TDataCursor& c = db.Create("notes", def);
  const int notes = c.FieldNumber("Notes");
  c.Append();
  Set(c, "ID", I32(1));
  // 11 is the length of "first value".
  c.WriteBlobValue(notes, "first value", 11);
  c.Post();
  // Closing and reopening starts a fresh open before the record is read.
  c.Close();
  c.Open();
  ASSERT_TRUE(c.First());  // the record is read, its value not yet
  ChildProcess child([&](ChildProcess::Pipe&) {
    testing::ForgetInheritedFiles();
    CursorSession other(dir.path());
    TDataCursor& theirs = other.Open("notes");
    if (!theirs.First()) return 2;
    theirs.Edit();
    theirs.WriteBlobValue(theirs.FieldNumber("Notes"), "other value", 11);
    theirs.Post();
    return 0;
  });
  ASSERT_EQ(child.Join(), 0);
  // The value cannot be opened from a record whose read came before the other process's change.
  EXPECT_EQ(CodeOf([&] { c.OpenBlob(notes); }), QUIRAM_KEYORRECDELETED);
  // Read again, the record carries the new stamp and the value opens.
  ASSERT_TRUE(c.First());
  const std::vector<uint8_t> value = c.ReadBlobValue(notes);
  EXPECT_EQ(std::string(value.begin(), value.end()), "other value");
}

// The parent holds an edit on the only row while a child tries to edit the same row.
TEST(CursorProcessesTest, PessimisticEditLocksTheRecordAgainstOtherProcesses) {
  testing::TempDir dir;
  CursorSession db(dir.path());
  TDataCursor& c = db.Create("shared", SharedDefinition());
  c.Append();
  Set(c, "Worker", I32(1));
  Set(c, "Seq", I32(1));
  c.Post();
  c.Edit();
  ChildProcess child([&](ChildProcess::Pipe&) {
    testing::ForgetInheritedFiles();
    CursorSession other(dir.path());
    // A single retry with a wait of 1 makes the child give up quickly instead of waiting for the
    // parent.
    other.session().SetLockRetryCount(1);
    other.session().SetLockWaitTime(1);
    TDataCursor& theirs = other.Open("shared");
    if (!theirs.First()) return 2;
    // Exit code 3 sets a lock failure with the wrong code apart from a missing row (2).
    return CodeOf([&] { theirs.Edit(); }) == QUIRAM_RECLOCKFAILED ? 0 : 3;
  });
  EXPECT_EQ(child.Join(), 0);
  Set(c, "Name", Text("posted"));
  // The parent's edit outlives the child's attempt and still posts.
  c.Post();
  EXPECT_EQ(GetText(c, "Name"), "posted");
}

}  // namespace
}  // namespace quiram
