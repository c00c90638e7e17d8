// Record changes under a lock of the whole table, whose writing waits for the
// unlock: a change that fails must not take the earlier ones with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "table/cursor.h"
#include "tests/support/cursor_fixture.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CursorSession;
using testing::I32;
using testing::Set;

TEST(CursorRecords, AFailedInsertUnderATableLockKeepsTheRowsPostedBeforeIt) {
  CursorSession db;
  TTableDefinition def = testing::Definition({testing::IntField("ID")});
  def.Indexes = {testing::Index("", {"ID"}, true)};
  TDataCursor& c = db.Create("items", def);
  auto insert = [&](int32_t id) {
    c.Append();
    Set(c, "ID", I32(id));
    try {
      c.Post();
    } catch (...) {
      c.Cancel();
      throw;
    }
  };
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
