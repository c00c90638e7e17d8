// Record changes under a lock of the whole table, whose writing waits for the
// unlock: a change that fails must not take the earlier ones with it, and
// the lock is taken on what another user wrote until the moment it was got.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "table/cursor.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::ChildProcess;
using testing::CodeOf;
using testing::CursorSession;
using testing::I32;
using testing::Set;

TTableDefinition ItemsDefinition() {
  TTableDefinition def = testing::Definition({testing::IntField("ID")});
  def.Indexes = {testing::Index("", {"ID"}, true)};
  return def;
}

void Insert(TDataCursor& c, int32_t id) {
  c.Append();
  Set(c, "ID", I32(id));
  try {
    c.Post();
  } catch (...) {
    c.Cancel();
    throw;
  }
}

TEST(CursorRecords, ALockTakenWhileAnotherUserWritesSeesWhatTheyWrote) {
  testing::TempDir dir;
  CursorSession db(dir.path());
  // Waits up to half a minute, not the default second and a half: the other
  // user's hold must end within it however slowly a busy machine runs it.
  db.session().SetLockRetryCount(255);
  db.session().SetLockWaitTime(120);
  TDataCursor& mine = db.Create("items", ItemsDefinition());
  for (int32_t id = 1; id <= 300; ++id) Insert(mine, id);
  // The other user holds the table while this one starts to wait for it,
  // then adds rows and lets it go.
  ChildProcess other([&](ChildProcess::Pipe& pipe) {
    testing::ForgetInheritedFiles();
    CursorSession theirs(dir.path());
    TDataCursor& c = theirs.Open("items");
    c.LockTable();
    pipe.Signal('L');
    pipe.Wait();
    usleep(200 * 1000);
    for (int32_t id = 301; id <= 600; ++id) Insert(c, id);
    c.UnlockTable();
    return 0;
  });
  ASSERT_EQ(other.pipe().Wait(), 'L');
  other.pipe().Signal('G');
  mine.LockTable();
  for (int32_t id = 601; id <= 700; ++id) Insert(mine, id);
  mine.UnlockTable();
  ASSERT_EQ(other.Join(), 0);

  CursorSession fresh(dir.path());
  TDataCursor& check = fresh.Open("items");
  std::vector<int32_t> expected(700);
  for (int32_t i = 0; i < 700; ++i) expected[i] = i + 1;
  EXPECT_EQ(testing::I32sForward(check, "ID"), expected);
  EXPECT_EQ(check.RecordCount(), 700u);
}

TEST(CursorRecords, AFailedInsertUnderATableLockKeepsTheRowsPostedBeforeIt) {
  CursorSession db;
  TDataCursor& c = db.Create("items", ItemsDefinition());
  auto insert = [&](int32_t id) { Insert(c, id); };
  c.LockTable();
  insert(1);
  insert(2);
  EXPECT_EQ(CodeOf([&] { insert(1); }), QUIRAM_KEYVIOL);
  insert(3);
  c.UnlockTable();

  CursorSession other(db.path());
  TDataCursor& theirs = other.Open("items");
  EXPECT_EQ(testing::I32sForward(theirs, "ID"), (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quiram
