// An index file cut before its first page, inside its header or its index
// definitions: verify finds it, and repair mends it as it mends a missing
// index file, keeping the definitions that the file still holds whole and
// saving the cut rest to NAME.lost. Afterwards every row reads, a short
// write workload (inserts with BLOB values of one and of several blocks,
// updates that grow and shrink them, deletes) succeeds and verify answers
// sound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/index_file_format.h"
#include "tests/tools/quiramtool/tool_runner.h"

namespace quiram::tool::testing {
namespace {

using ::testing::HasSubstr;

constexpr int kRows = 30;

json CutSchema() {
  return json::parse(R"({
    "fields": [
      {"name": "id", "type": "integer", "required": true},
      {"name": "name", "type": "varchar", "size": 20},
      {"name": "note", "type": "memo"}
    ],
    "indexes": [
      {"fields": ["id"], "primary": true},
      {"name": "by_name", "fields": ["name"]},
      {"name": "by_both", "fields": ["name", "id"], "unique": true}
    ],
    "blob_block_size": 64
  })");
}

std::string Note(int id, size_t length) {
  return std::string(length, static_cast<char>('a' + id % 26));
}

// The rows, keyed by id, whatever order the dump took.
std::map<int, json> ById(const std::vector<json>& rows) {
  std::map<int, json> by_id;
  for (json row : rows) {
    row.erase("_slot");
    row.erase("_RecordID");
    by_id[row.at("id").get<int>()] = row;
  }
  return by_id;
}

class QuiramtoolCutIndexFile : public QuiramtoolTest {};

TEST_F(QuiramtoolCutIndexFile, RepairKeepsTheWholeDefinitionsAndTheTableTakesWrites) {
  const struct {
    const char* what;
    uint64_t size;
    std::vector<std::string> kept;  // the secondary indexes left
    bool saved;                     // bytes went to t.lost
  } cases[] = {
      {"inside the header", 100, {}, true},
      {"no definitions", kIndexHeaderSize, {}, false},
      {"inside the second secondary definition",
       kIndexDescriptorAreaOffset + 2 * kIndexDescriptorSize + 100,
       {"by_name"},
       true},
      {"before the full-text definition",
       kIndexDescriptorAreaOffset + 31 * kIndexDescriptorSize,
       {"by_name", "by_both"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(db_.path());
    std::filesystem::create_directories(db_.path());
    Create("t", CutSchema());
    std::vector<json> rows;
    for (int id = 1; id <= kRows; ++id)
      rows.push_back({{"id", id},
                      {"name", "n" + std::to_string(id % 7)},
                      {"note", Note(id, static_cast<size_t>(id * 13))}});
    ToolResult r = Run({"insert", db_.path(), "t"}, Lines(rows));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::map<int, json> before = ById(Dump("t"));
    std::filesystem::resize_file(db_.File("t.idx"), c.size);

    r = Run({"verify", db_.path(), "t"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Index file ends inside its index definitions at byte " +
                                 std::to_string(c.size) + "\n"));
    r = Run({"repair", db_.path(), "t"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(r.out, HasSubstr("Index file ends inside its index definitions at byte " +
                                 std::to_string(c.size) +
                                 ", error fixed and the definitions cut off removed\n"));
    EXPECT_EQ(std::filesystem::exists(db_.File("t.lost")), c.saved);
    r = Run({"verify", db_.path(), "t"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(ById(Dump("t")), before);
    r = Run({"schema", db_.path(), "t"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> kept;
    for (const json& index : json::parse(r.out).value("indexes", json::array()))
      if (index.contains("name")) kept.push_back(index.at("name").get<std::string>());
    EXPECT_EQ(kept, c.kept);

    // The write workload: new rows with values of one and of several
    // blocks, updates that grow and shrink values, deletes.
    std::map<int, json> expected = before;
    std::vector<json> inserts, updates, deletes;
    for (int id = kRows + 1; id <= kRows + 10; ++id) {
      inserts.push_back({{"id", id},
                         {"name", "new" + std::to_string(id)},
                         {"note", Note(id, id % 2 == 0 ? 20 : 300)}});
      expected[id] = inserts.back();
    }
    for (int id = 1; id <= 10; ++id) {
      // By record ID too: a cut header leaves the default primary index.
      updates.push_back(
          {{"_RecordID", id}, {"id", id}, {"note", Note(id + 1, id % 2 == 0 ? 5 : 500)}});
      expected[id]["note"] = updates.back()["note"];
    }
    for (int id = 11; id <= 15; ++id) {
      deletes.push_back({{"_RecordID", id}, {"id", id}});
      expected.erase(id);
    }
    r = Run({"insert", db_.path(), "t"}, Lines(inserts));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Run({"update", db_.path(), "t"}, Lines(updates));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Run({"delete", db_.path(), "t"}, Lines(deletes));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Run({"verify", db_.path(), "t"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(ById(Dump("t")), expected);
    for (const std::string& index : c.kept)
      EXPECT_EQ(ById(Dump("t", {"--index", index})), expected);
  }
}

}  // namespace
}  // namespace quiram::tool::testing
