// quiramtool dump on a table with one row in the middle that cannot be read
// (its BLOB chain cut short, or its slot marked deleted under the indexes'
// entries), in every order and both output forms: without
// --skip-unreadable exactly the rows before it are written, then the error
// names its slot and record ID; with it every other row is written and the
// row is named on stderr. Either way the exit code is 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/error_codes.h"
#include "storage/blob_file_format.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/tools/quiramtool/tool_runner.h"

namespace quiram::tool::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRows = 30;
constexpr int kBadId = 13;
constexpr uint32_t kBlockSize = 64;

json UnreadableSchema() {
  return json::parse(R"({
    "fields": [
      {"name": "id", "type": "integer", "required": true},
      {"name": "name", "type": "varchar", "size": 20},
      {"name": "note", "type": "memo"}
    ],
    "indexes": [{"fields": ["id"], "primary": true}, {"name": "by_name", "fields": ["name"]}],
    "blob_block_size": 64
  })");
}

// The damages, each to the row with ID kBadId.
enum class TDamage {
  kBlobChainCut,      // its note's first block ends the chain: 8711
  kSlotMarkedDeleted  // the indexes name a slot that holds no record: 8965
};

// The output's lines (a CSV header included), each with its line end.
std::vector<std::string> OutputLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

class QuiramtoolUnreadableRows : public QuiramtoolTest {
 protected:
  void SetUp() override {
    Create("t", UnreadableSchema());
    std::vector<json> rows;
    for (int id = 1; id <= kRows; ++id) {
      // Names out of ID order; notes of a few blocks each.
      rows.push_back({{"id", id},
                      {"name", "n" + std::to_string(id * 7 % 10)},
                      {"note", std::string(static_cast<size_t>(40 + id * 5), 'a' + id % 26)}});
    }
    const ToolResult r = Run({"insert", db_.path(), "t"}, Lines(rows));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // The bad row's slot, and the first block of its note.
  void FindBadRow() {
    quiram::testing::CursorSession session(db_.path());
    TDataCursor& c = session.Open("t");
    ASSERT_TRUE(c.FindKey({quiram::testing::I32(kBadId)}));
    bad_slot_ = c.RecordNumber();
    bad_record_id_ = c.RecordID();
    const int note = c.FieldNumber("note");
    uint8_t reference[8] = {};
    ASSERT_FALSE(c.GetFieldValue(note, reference));
    bad_first_block_ = DecodeInt32LE(reference);
    record_offset_ = kDataHeaderSize + kFieldDescriptorSize * c.Fields().size() +
                     size_t{bad_slot_ - 1} * c.RecordSize();
    c.Close();
  }

  void Damage(TDamage damage) {
    if (damage == TDamage::kBlobChainCut) {
      std::string blb = ReadFileBytes(db_.File("t.blb"));
      const size_t block = kBlobHeaderSize + static_cast<size_t>(bad_first_block_ - 1) * kBlockSize;
      ASSERT_NE(DecodeInt32LE(reinterpret_cast<const uint8_t*>(blb.data()) + block + kBlkNextBlock),
                0);
      std::memset(blb.data() + block + kBlkNextBlock, 0, 4);
      WriteFileBytes(db_.File("t.blb"), blb);
    } else {
      std::string dat = ReadFileBytes(db_.File("t.dat"));
      dat[record_offset_ + kRecStatus] = static_cast<char>(kRecordDeleted);
      WriteFileBytes(db_.File("t.dat"), dat);
    }
  }

  // The line of the bad row among a sound dump's lines.
  size_t BadLine(const std::vector<std::string>& lines, bool csv) const {
    const std::string mark =
        csv ? std::to_string(bad_record_id_) + "," + std::to_string(bad_slot_) + ","
            : "\"_slot\":" + std::to_string(bad_slot_) + ",";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (csv ? lines[i].rfind(mark, 0) == 0 : lines[i].find(mark) != std::string::npos) return i;
    }
    ADD_FAILURE() << "no line of slot " << bad_slot_;
    return 0;
  }

  uint32_t bad_slot_ = 0;
  int32_t bad_record_id_ = 0;
  int32_t bad_first_block_ = 0;
  size_t record_offset_ = 0;
};

TEST_F(QuiramtoolUnreadableRows, EveryReadableRowIsWrittenInEveryOrder) {
  FindBadRow();
  const std::vector<std::vector<std::string>> orders = {{}, {"--index", "by_name"}, {"--physical"}};
  const std::vector<std::string> formats = {"json", "csv"};
  // The sound table's dumps, by order and form.
  std::vector<std::vector<std::vector<std::string>>> sound;
  for (const auto& order : orders) {
    sound.emplace_back();
    for (const std::string& format : formats) {
      std::vector<std::string> args = {"dump", db_.path(), "t", "--format", format};
      args.insert(args.end(), order.begin(), order.end());
      const ToolResult r = Run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      sound.back().push_back(OutputLines(r.out));
    }
  }
  const std::string pristine_dat = ReadFileBytes(db_.File("t.dat"));
  const std::string pristine_blb = ReadFileBytes(db_.File("t.blb"));

  const struct {
    const char* what;
    TDamage damage;
    const char* code;
    // The record ID can be read (the slot's record is there).
    bool record_id_readable;
  } damages[] = {
      {"BLOB chain cut short", TDamage::kBlobChainCut, "# 8711 ", true},
      {"slot marked deleted", TDamage::kSlotMarkedDeleted, "# 8965 ", false},
  };
  for (const auto& damage : damages) {
    WriteFileBytes(db_.File("t.dat"), pristine_dat);
    WriteFileBytes(db_.File("t.blb"), pristine_blb);
    Damage(damage.damage);
    const std::string row =
        "slot " + std::to_string(bad_slot_) +
        (damage.record_id_readable ? " (record ID " + std::to_string(bad_record_id_) + ")"
                                   : std::string());
    for (size_t o = 0; o < orders.size(); ++o) {
      for (size_t f = 0; f < formats.size(); ++f) {
        const bool csv = formats[f] == "csv";
        const std::vector<std::string>& lines = sound[o][f];
        const size_t bad = BadLine(lines, csv);
        std::vector<std::string> others = lines;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(bad));
        // A slot marked deleted is no row in physical order: nothing to meet.
        const bool met = !(damage.damage == TDamage::kSlotMarkedDeleted && o == 2);
        for (const bool skip : {false, true}) {
          std::vector<std::string> args = {"dump", db_.path(), "t", "--format", formats[f]};
          args.insert(args.end(), orders[o].begin(), orders[o].end());
          if (skip) args.push_back("--skip-unreadable");
          std::string what = std::string(damage.what) + ":";
          for (size_t i = 3; i < args.size(); ++i) what += " " + args[i];
          SCOPED_TRACE(what);
          const ToolResult r = Run(args);
          if (!met) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, Joined(others));
            EXPECT_EQ(r.err, "");
            continue;
          }
          EXPECT_EQ(r.exit_code, 1);
          EXPECT_THAT(r.err, HasSubstr(kEngineErrorPrefix));
          EXPECT_THAT(r.err, HasSubstr(damage.code));
          if (skip) {
            EXPECT_EQ(r.out, Joined(others));
            EXPECT_THAT(r.err, HasSubstr("quiramtool: " + row +
                                         " cannot be read and was skipped: " + kEngineErrorPrefix));
            EXPECT_THAT(r.err, HasSubstr("quiramtool: 1 row could not be read; " +
                                         std::to_string(kRows - 1) + " rows written\n"));
          } else {
            EXPECT_EQ(r.out,
                      Joined({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(bad)}));
            const size_t before = bad - (csv ? 1 : 0);
            EXPECT_THAT(r.err, HasSubstr("quiramtool: dump stopped at the row in " + row +
                                         ", which cannot be read; " + std::to_string(before) +
                                         " rows written before it\n"));
            EXPECT_THAT(r.err, Not(HasSubstr("skipped")));
          }
        }
      }
    }
  }
}

TEST_F(QuiramtoolUnreadableRows, GetWritesTheRowsBeforeAnUnreadableOne) {
  FindBadRow();
  Damage(TDamage::kBlobChainCut);
  const ToolResult r = Run({"get", db_.path(), "t", "--range", "10", "20"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Column(ParseLines(r.out), "id"), std::vector<int>({10, 11, 12}));
  EXPECT_THAT(r.err,
              HasSubstr("quiramtool: get stopped at the row in slot " + std::to_string(bad_slot_) +
                        " (record ID " + std::to_string(bad_record_id_) + ")"));
}

}  // namespace
}  // namespace quiram::tool::testing
