// quiramtool end to end: the built program runs as a child process on
// tables in a temporary directory, with its input, output and error streams
// in files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "storage/data_file_format.h"
#include "support/base64.h"
#include "tests/tools/quiramtool/tool_runner.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {
namespace {

using namespace quiram::tool::testing;

// ---- Round trip -----------------------------------------------------------------------

json EveryTypeSchema() {
  // One field of each type the tool names, a BLOB with compression 6, a decimal of scale 3 and
  // three indexes: the primary on id, a case-insensitive by_vc and by_li over li then dt with li
  // descending. RowMaker fills rows for exactly these names, and the round-trip, copy and
  // delete-table tests build tables from it.
  return json::parse(R"({
    "fields": [
      {"name": "id", "type": "integer", "required": true},
      {"name": "vc", "type": "varchar", "size": 20},
      {"name": "ch", "type": "char", "size": 6},
      {"name": "wc", "type": "widechar", "size": 5},
      {"name": "gd", "type": "guid"},
      {"name": "dt", "type": "date"},
      {"name": "bl", "type": "blob", "compression": 6},
      {"name": "mm", "type": "memo"},
      {"name": "gr", "type": "graphic"},
      {"name": "bo", "type": "boolean"},
      {"name": "si", "type": "smallint"},
      {"name": "ai", "type": "autoinc"},
      {"name": "fl", "type": "float"},
      {"name": "mo", "type": "money"},
      {"name": "de", "type": "decimal", "scale": 3},
      {"name": "by", "type": "bytes", "size": 4},
      {"name": "vb", "type": "varbytes", "size": 3},
      {"name": "tm", "type": "time"},
      {"name": "ts", "type": "timestamp"},
      {"name": "wd", "type": "word"},
      {"name": "li", "type": "largeint"}
    ],
    "indexes": [
      {"fields": ["id"], "primary": true},
      {"name": "by_vc", "fields": ["vc"], "case_insensitive": true, "compression": "full"},
      {"name": "by_li", "fields": ["li", "dt"], "descending_fields": ["li"],
       "compression": "duplicate"}
    ],
    "description": "every type", "blob_block_size": 256
  })");
}

// Random rows whose every value is in the form dump writes, so that a dump
// must give each row back exactly.
class RowMaker {
 public:
  // A fixed seed makes every run draw the same rows. The round-trip test gives the plain table
  // seed 3 and the encrypted one seed 7, so the two tables hold different data.
  explicit RowMaker(uint32_t seed) : rng_(seed) {}

  // Builds one row with a key for every field of EveryTypeSchema. All values come from rng_ in the
  // order written here, so reordering these lines or adding a draw changes every later row for the
  // same seed.
  json Row(int id) {
    json row;
    row["id"] = id;
    // The length is drawn in symbols, from 1 to 20, to match the field's size 20; a two-byte
    // sequence from the alphabet counts as one symbol.
    row["vc"] = Maybe([&] { return Text(1, 20, "abcXYZ \xc3\xa9"); });
    row["ch"] = Maybe([&] { return Text(1, 6, "pqr"); });
    row["wc"] = Maybe([&] {
      // The literal "a\xc3\xb1" "b" is split because a hex escape takes every hex digit after it,
      // and 'b' is one. The adjacent literals join into one string, so Pick has three choices, not
      // four.
      return Pick({"\xe6\x97\xa5\xe6\x9c\xac",
                   "a\xc3\xb1"
                   "b",
                   "x"});
    });
    row["gd"] = Maybe([&] { return Guid(); });
    row["dt"] = Maybe([&] { return Date(); });
    row["bl"] = Maybe([&] { return Binary(1, 3000, true); });
    row["mm"] = Maybe([&] { return json(Text(1, 2000, "lorem ipsum\n\t")); });
    row["gr"] = Maybe([&] { return Binary(1, 100, false); });
    // Int(0, 1) == 1 turns a fair coin into true or false.
    row["bo"] = Maybe([&] { return json(Int(0, 1) == 1); });
    // The full signed 16-bit range, ends included.
    row["si"] = Maybe([&] { return json(Int(-32768, 32767)); });
    // The model keeps null here; the round-trip test checks the engine's number and then sets it
    // back to null before comparing.
    row["ai"] = nullptr;  // the engine numbers them
    // Any double in that range. The round-trip test expects the dump to give the same JSON number
    // back.
    row["fl"] =
        Maybe([&] { return json(std::uniform_real_distribution<double>(-1e9, 1e9)(rng_)); });
    // A whole number of cents: Int gives -1000000 to 1000000, so 12345 becomes 123.45 and the
    // value lies between -10000.00 and 10000.00.
    row["mo"] = Maybe([&] { return json(static_cast<double>(Int(-1000000, 1000000)) / 100); });
    // Written as a string with exactly three decimals, the field's scale, so nothing is rounded. A
    // sign is added on a coin flip, the integer part has 1 to 999999 (never 0), and %03d pads the
    // fraction: the draws 1, 42 and 7 give "-42.007".
    row["de"] = Maybe([&] {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%s%d.%03d", Int(0, 1) ? "-" : "", Int(1, 999999),
                    Int(0, 999));
      return json(buf);
    });
    // Four bytes fill the fixed bytes field exactly, and three fill the varbytes field to its
    // size. Both are written as {"hex": ...} objects.
    row["by"] = Maybe([&] { return Hex(4); });
    row["vb"] = Maybe([&] { return Hex(3); });
    // A time may have no fraction; the timestamp passes false to Time, so it always has
    // milliseconds.
    row["tm"] = Maybe([&] { return json(Time(true)); });
    // The date and the time are joined with one blank, for example "0042-07-09 13:05:59.120".
    row["ts"] = Maybe([&] { return json(Date().get<std::string>() + " " + Time(false)); });
    row["wd"] = Maybe([&] { return json(Int(0, 65535)); });
    // Any int64_t value, INT64_MIN and INT64_MAX included, so the by_li order is checked across
    // the whole range.
    row["li"] = Maybe(
        [&] { return json(std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng_)); });
    return row;
  }

 private:
  // About one value in six is null, because Int(0, 5) == 0 has probability 1/6. make runs only
  // when the value is not null, so a null draws fewer numbers from rng_ and shifts every draw
  // after it.
  template <typename F>
  json Maybe(F make) {
    return Int(0, 5) == 0 ? json(nullptr) : json(make());
  }
  // Both bounds are included: Int(0, 1) gives 0 or 1.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The index runs from 0 to size - 1 inclusive, so each choice is equally likely.
  std::string Pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + Int(0, static_cast<int>(choices.size()) - 1));
  }
  // Letters and blanks from `alphabet` (UTF-8 sequences of two bytes count
  // as one); never blank at the end, which a varchar drops.
  std::string Text(int lo, int hi, const std::string& alphabet) {
    // Splits the alphabet into symbols. A byte at or above 0xC0 starts a two-byte symbol; any
    // other byte is a symbol by itself.
    std::vector<std::string> symbols;
    for (size_t i = 0; i < alphabet.size();) {
      const size_t n = (static_cast<uint8_t>(alphabet[i]) >= 0xC0) ? 2 : 1;
      symbols.push_back(alphabet.substr(i, n));
      i += n;
    }
    std::string text;
    // length counts symbols, not bytes, so the text can take more bytes than length.
    const int length = Int(lo, hi);
    for (int i = 0; i < length; ++i) text += symbols[Int(0, static_cast<int>(symbols.size()) - 1)];
    // Stripping trailing blanks can leave the text shorter than lo or empty. An empty result is
    // replaced by "z" on the return line, so a drawn value is never empty.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
      text.pop_back();
    return text.empty() ? "z" : text;
  }
  // Braces around five groups of 8, 4, 4, 4 and 12 uppercase hex digits. The dash goes in once g
  // holds more than the opening brace, so it comes before each group but the first.
  json Guid() {
    static const char kHex[] = "0123456789ABCDEF";
    std::string g = "{";
    for (int group : {8, 4, 4, 4, 12}) {
      if (g.size() > 1) g += '-';
      for (int i = 0; i < group; ++i) g += kHex[Int(0, 15)];
    }
    return g + "}";
  }
  // Days stop at 28, so every year and month gives a real date. The year is zero-padded to four
  // digits: year 42, month 7 and day 9 give "0042-07-09".
  json Date() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", Int(1, 9999), Int(1, 12), Int(1, 28));
    return buf;
  }
  // When sometimes_whole is set and a coin comes up 1, ms is 0 and the fraction is left out.
  // Otherwise ms runs from 1 to 999, so a printed fraction is never ".000". The hours, minutes and
  // seconds are drawn after ms.
  std::string Time(bool sometimes_whole) {
    char buf[24];
    const int ms = sometimes_whole && Int(0, 1) ? 0 : Int(1, 999);
    if (ms == 0)
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", Int(0, 23), Int(0, 59), Int(0, 59));
    else
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", Int(0, 23), Int(0, 59), Int(0, 59), ms);
    return buf;
  }
  // BLOB contents in base64; some long and repetitive (so compression pays).
  json Binary(int lo, int hi, bool repetitive) {
    std::vector<uint8_t> bytes(static_cast<size_t>(Int(lo, hi)));
    const bool repeat = repetitive && Int(0, 1);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(repeat ? i % 7 : Int(0, 255));
    // The {"base64": ...} object is the form these tests expect dump to write for BLOB and graphic
    // values.
    return json{{"base64", EncodeBase64(bytes.data(), bytes.size())}};
  }
  // Exactly size random bytes, written as a {"hex": ...} object.
  json Hex(int size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(Int(0, 255));
    return json{{"hex", EncodeHex(bytes.data(), bytes.size())}};
  }

  // The only source of randomness. Its call sequence, and so the seed, fixes every row.
  std::mt19937 rng_;
};

// Runs the same round trip twice, once on a plain table and once on an encrypted one. Each run
// uses its own table name and seed, so the two runs never touch the same table.
TEST_F(QuiramtoolTest, CreateInsertDumpGiveBackEveryValue) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string table = encrypted ? "secret" : "plain";
    std::vector<std::string> password;
    if (encrypted) password = {"--password", "pa55 word"};
    Create(table, EveryTypeSchema(), password);

    // The seed depends on the pass: 7 for the encrypted table, 3 for the plain one.
    RowMaker maker(encrypted ? 7 : 3);
    std::vector<int> ids(300);
    // i * 7 % 300 + 1 gives every id from 1 to 300 once, because 7 and 300 share no factor.
    // Insertion order differs from key order: i = 0 gives 1, i = 1 gives 8, and i = 43 gives 301 %
    // 300 + 1 = 2.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i * 7 % 300) + 1;
    std::map<int, json> model;
    std::vector<json> rows;
    // model keeps each row by id for the later comparison. rows keeps them in insertion order, and
    // that order becomes the insert input.
    for (int id : ids) rows.push_back(model[id] = maker.Row(id));
    std::vector<std::string> insert = {"insert", db_.path(), table};
    insert.insert(insert.end(), password.begin(), password.end());
    // All 300 rows go in one run, in insertion order, with the password options after the table
    // name.
    const ToolResult r = Run(insert, Lines(rows));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The summary line is the only text on stderr.
    EXPECT_EQ(r.err, "300 rows inserted\n");

    // Primary order: by id; every value as inserted; autoinc numbered in
    // insertion order, like the record IDs and (in a new table) the slots.
    const std::vector<json> dumped = Dump(table, password);
    ASSERT_EQ(dumped.size(), model.size());
    // expected_id rises by one for each row, so the dump must run through ids 1, 2, ..., 300 with
    // no gap.
    int expected_id = 0;
    for (const json& row : dumped) {
      json values = row;
      const int id = values.at("id").get<int>();
      EXPECT_EQ(id, ++expected_id);
      // The 1-based position of id in the insertion order. id 8 is at index 1, so inserted_as is
      // 2; its record ID, slot and autoinc value must all be 2.
      const int inserted_as =
          static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()) + 1;
      EXPECT_EQ(values["_RecordID"], inserted_as);
      EXPECT_EQ(values["_slot"], inserted_as);
      EXPECT_EQ(values["ai"], inserted_as);
      // The engine's numbers are taken out and ai is reset to null as in the model, so the
      // remaining fields compare whole.
      values.erase("_RecordID");
      values.erase("_slot");
      values["ai"] = nullptr;
      EXPECT_EQ(values, model[id]) << "id " << id;
    }

    // Physical order is insertion order.
    const std::vector<json> physical = Dump(table, [&] {
      std::vector<std::string> a = {"--physical"};
      a.insert(a.end(), password.begin(), password.end());
      return a;
    }());
    ASSERT_EQ(physical.size(), ids.size());
    // Physical order is the order in ids, not key order.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(physical[i]["id"], ids[i]);

    // A secondary order: by_li sorts li descending; a null key is the
    // smallest, so the nulls come last.
    std::vector<std::string> by_li = {"--index", "by_li"};
    by_li.insert(by_li.end(), password.begin(), password.end());
    const std::vector<json> ordered = Dump(table, by_li);
    ASSERT_EQ(ordered.size(), ids.size());
    // Compares each row with the one before it.
    for (size_t i = 1; i < ordered.size(); ++i) {
      const json& a = ordered[i - 1]["li"];
      const json& b = ordered[i]["li"];
      // Descending with nulls last would put a null before a value.
      EXPECT_FALSE(a.is_null() && !b.is_null()) << "at " << i;
      if (!a.is_null() && !b.is_null()) {
        // Equal li values pass, because the check is EXPECT_GE rather than a strict greater-than.
        EXPECT_GE(a.get<int64_t>(), b.get<int64_t>()) << "at " << i;
      }
    }
  }
}

// A dump's output, fed back as insert input, rebuilds the table. The first input also has a blank
// line and a null value.
TEST_F(QuiramtoolTest, ADumpFeedsBackIntoInsert) {
  const json schema = {
      {"fields",
       {{{"name", "k"}, {"type", "integer"}}, {{"name", "t"}, {"type", "varchar"}, {"size", 10}}}}};
  // Both tables have the same two-field schema and no index.
  Create("a", schema);
  Create("b", schema);
  // The blank line between the two rows is accepted; exit code 0 is all this step checks.
  ASSERT_EQ(
      Run({"insert", db_.path(), "a"}, "{\"k\":1,\"t\":\"x\"}\n\n{\"k\":2,\"t\":null}\n").exit_code,
      0);
  const ToolResult dump = Run({"dump", db_.path(), "a"});
  // The dump text of a goes straight in as the input for b.
  ASSERT_EQ(Run({"insert", db_.path(), "b"}, dump.out).exit_code, 0);
  // The comparison includes the record IDs and slots, so the two tables must number their rows
  // alike as well.
  EXPECT_EQ(Dump("b"), Dump("a"));
}

// Where the files of two tables first differ ("" when they hold the same
// bytes), leaving out what only says when and how often a file was written:
// each file's change counter and the data file's time of the last change.
// An encrypted table enciphers the index and BLOB headers as one unit, so
// that the counter changes all of their bytes: they are left out whole.
std::string FirstDifference(const std::string& directory, const std::string& a,
                            const std::string& b, bool encrypted) {
  // Checks .dat, then .idx, then .blb, and returns at the first file that differs, so a later file
  // is looked at only when the earlier ones match.
  for (const std::string extension : {".dat", ".idx", ".blb"}) {
    std::string x = ReadFileBytes(directory + "/" + a + extension);
    std::string y = ReadFileBytes(directory + "/" + b + extension);
    for (std::string* bytes : {&x, &y}) {
      // A file shorter than 512 bytes is compared as it is; this also keeps the fills below from
      // writing past its end.
      if (bytes->size() < 512) continue;
      // The 4-byte change counter is cleared in every file type at the same offset,
      // kDhChangeCount.
      std::fill_n(bytes->begin() + kDhChangeCount, 4, '\0');
      // In an encrypted table, the first 512 bytes of the index and BLOB files are cleared whole.
      if (encrypted && extension != ".dat") std::fill_n(bytes->begin(), 512, '\0');
      // The 8-byte time of the last change lives only in the data file.
      if (extension == ".dat") std::fill_n(bytes->begin() + kDhLastUpdated, 8, '\0');
    }
    // Sizes are compared first. That also keeps std::mismatch below from reading y past its end.
    if (x.size() != y.size())
      return extension + ": " + std::to_string(x.size()) + " and " + std::to_string(y.size()) +
             " bytes";
    // at is the first unequal byte. A result reads, for example, ".idx: offset 1030".
    const auto [at, _] = std::mismatch(x.begin(), x.end(), y.begin());
    if (at != x.end()) return extension + ": offset " + std::to_string(at - x.begin());
  }
  return "";
}

// However insert divides the rows into batches (its own batches, one
// transaction, a few separate runs), the files hold the same bytes: plain
// and encrypted, with keys spread over the index and BLOB values.
TEST_F(QuiramtoolTest, BatchesWriteTheSameFilesAsOneTransaction) {
  // With 1024-byte index pages, 3000 primary keys and 3000 names fill many pages, so the key order
  // is spread over the index.
  const json schema = json::parse(R"({
    "fields": [
      {"name": "id", "type": "integer", "required": true},
      {"name": "name", "type": "varchar", "size": 30},
      {"name": "note", "type": "memo"}
    ],
    "indexes": [{"fields": ["id"], "primary": true}, {"name": "by_name", "fields": ["name"]}],
    "index_page_size": 1024
  })");
  // A fixed seed, so the plain and the encrypted pass get the same 3000 lines.
  std::mt19937 rng(1213);
  std::vector<std::string> lines;
  for (int id = 1; id <= 3000; ++id) {
    json row = {{"id", id}, {"name", "name " + std::to_string(rng() % 1000000)}};
    // Every seventh row gets a memo of up to 699 copies of one letter, 'a' + id % 26: id 7 gives
    // 'h'.
    if (id % 7 == 0) row["note"] = std::string(rng() % 700, 'a' + id % 26);
    lines.push_back(row.dump() + "\n");
  }
  // all is every line joined into one input.
  const std::string all = std::accumulate(lines.begin(), lines.end(), std::string());
  for (const std::vector<std::string>& password :
       {std::vector<std::string>{}, std::vector<std::string>{"--password", "pw"}}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    const std::string suffix = password.empty() ? "p" : "e";
    // Three empty tables per pass, named with a suffix: "batchedp" and "atomicp" in the plain
    // pass, "batchede" and so on in the encrypted one.
    for (const char* name : {"batched", "atomic", "parts"}) Create(name + suffix, schema, password);
    // Adds --quiet, the password options and then any extra options. A failed ASSERT inside the
    // lambda returns only from the lambda, so the test goes on and reports the difference later.
    auto insert = [&](const std::string& table, const std::string& input,
                      std::vector<std::string> extra) {
      std::vector<std::string> args = {"insert", db_.path(), table, "--quiet"};
      args.insert(args.end(), password.begin(), password.end());
      args.insert(args.end(), extra.begin(), extra.end());
      const ToolResult r = Run(args, input);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    insert("batched" + suffix, all, {});
    insert("atomic" + suffix, all, {"--atomic"});
    for (size_t from = 0; from < lines.size(); from += 1000)
      insert("parts" + suffix,
             std::accumulate(lines.begin() + static_cast<ptrdiff_t>(from),
                             lines.begin() + static_cast<ptrdiff_t>(from + 1000), std::string()),
             {});
    // The atomic table is the reference; "" means no difference after the ignored bytes.
    EXPECT_EQ(FirstDifference(db_.path(), "atomic" + suffix, "batched" + suffix, !password.empty()),
              "");
    EXPECT_EQ(FirstDifference(db_.path(), "atomic" + suffix, "parts" + suffix, !password.empty()),
              "");
  }
}

// Rows of a dump without what a new table numbers anew.
std::map<int, json> RowsById(const std::vector<json>& rows) {
  // by_id is keyed by id; a later row with the same id replaces an earlier one.
  std::map<int, json> by_id;
  // row is a copy, so erasing keys leaves the caller's rows unchanged.
  for (json row : rows) {
    for (const char* key : {"_RecordID", "_slot", "ai"}) row.erase(key);
    by_id[row.at("id").get<int>()] = row;
  }
  return by_id;
}

// The schema command's output is used to create a copy of the table. Then the copy is filled from
// a JSON dump, and another from a CSV dump.
TEST_F(QuiramtoolTest, SchemaCreateAndDumpInsertCopyATableAsJsonOrCsv) {
  Create("orig", EveryTypeSchema());
  RowMaker maker(11);
  std::vector<json> rows;
  for (int id = 1; id <= 120; ++id) rows.push_back(maker.Row(id));
  ASSERT_EQ(Run({"insert", db_.path(), "orig"}, Lines(rows)).exit_code, 0);
  const ToolResult schema = Run({"schema", db_.path(), "orig"});
  ASSERT_EQ(schema.exit_code, 0) << schema.err;
  // indexes[2] is by_li; its descending field has to survive the trip through the schema output.
  EXPECT_EQ(json::parse(schema.out)["indexes"][2]["descending_fields"], json({"li"}));

  for (const char* format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    const std::string copy = std::string("copy_") + format;
    // Each format gets its own copy table, made from the schema text that orig printed.
    Create(copy, json::parse(schema.out));
    const ToolResult dump = Run({"dump", db_.path(), "orig", "--format", format});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const ToolResult insert = Run({"insert", db_.path(), copy, "--format", format}, dump.out);
    ASSERT_EQ(insert.exit_code, 0) << insert.err;
    EXPECT_EQ(insert.err, "120 rows inserted\n");
    // Record IDs, slots and autoinc values are left out, because a new table numbers them anew.
    EXPECT_EQ(RowsById(Dump(copy)), RowsById(Dump("orig")));
    // The copy's schema must print the same bytes as the original's.
    EXPECT_EQ(Run({"schema", db_.path(), copy}).out, schema.out);
  }
}

// The first update line finds its row by id; the second finds it by _RecordID 2 and sets only
// born.
TEST_F(QuiramtoolTest, UpdateAndDeleteFindRowsByPrimaryKeyOrRecordID) {
  Create("people", KeyedSchema());
  ASSERT_EQ(Run({"insert", db_.path(), "people"},
                "{\"id\":1,\"email\":\"a@x\",\"born\":\"1990-01-01\"}\n"
                "{\"id\":2,\"email\":\"b@x\"}\n{\"id\":3,\"email\":\"c@x\"}\n")
                .exit_code,
            0);
  // Both lines are counted in the summary line "2 rows updated".
  const ToolResult update = Run({"update", db_.path(), "people"},
                                "{\"id\":1,\"email\":\"z@x\"}\n{\"_RecordID\":2,\"born\":"
                                "\"2000-02-29\"}\n");
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.err, "2 rows updated\n");
  const ToolResult deleted = Run({"delete", db_.path(), "people"}, "{\"id\":3}\n");
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.err, "1 row deleted\n");
  const std::vector<json> rows = Dump("people");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["email"], "z@x");
  EXPECT_EQ(rows[0]["born"], "1990-01-01");  // fields not named stay as they were
  EXPECT_EQ(rows[1]["email"], "b@x");
  EXPECT_EQ(rows[1]["born"], "2000-02-29");

  // Each entry is one failing run: the command, its single input line and a piece of the expected
  // message. A number after "# " is matched as text only.
  const struct {
    const char* command;
    const char* input;
    const char* message;
  } failures[] = {
      {"update", "{\"id\":9,\"email\":\"q@x\"}\n", "# 8710 "},
      {"delete", "{\"email\":\"b@x\"}\n", "the line names no row: give the primary key (id)"},
      {"update", "{\"id\":2,\"email\":\"z@x\"}\n", "# 9729 "},
      {"update", "{\"id\":1,\"born\":\"1.1.2000\"}\n",
       "quiramtool: cannot update a row of the table 'people': field 'born': expected a date"},
      {"delete", "[1]\n",
       "quiramtool: cannot delete a row of the table 'people': the line is not a JSON object"},
      {"update", "{\"id\":1,\n",
       "quiramtool: cannot update a row of the table 'people': the line "
       "is not valid JSON"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.input);
    const ToolResult r = Run({f.command, db_.path(), "people"}, f.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(f.command) + " stopped at line 1"), std::string::npos);
    EXPECT_EQ(r.err.find("import"), std::string::npos) << r.err;
  }
  // None of the failing runs changed a row.
  EXPECT_EQ(Dump("people"), rows);
}

// Decimals keep the digits as written, whether a JSON number (on the fast
// path for plain lines or the general one), a string or a CSV cell; digits
// beyond the scale are rounded with a warning, or refused with --strict.
TEST_F(QuiramtoolTest, DecimalsAreStoredAsWrittenAndRoundingIsReported) {
  // Two decimal fields with different scales, plus a short varchar used to route a line to the
  // general parser.
  Create("prices", json::parse(R"({
    "fields": [
      {"name": "id", "type": "integer", "required": true},
      {"name": "a", "type": "decimal", "scale": 2},
      {"name": "b", "type": "decimal", "scale": 3},
      {"name": "note", "type": "varchar", "size": 10}
    ],
    "indexes": [{"fields": ["id"], "primary": true}]
  })"));
  // Sixteen and seventeen significant digits, each with exactly the scale of its field.
  const std::string a = "-94018297639582.38", b = "13722279793042.312";
  const ToolResult json_rows = Run(
      {"insert", db_.path(), "prices"},
      "{\"id\":1,\"a\":" + a + ",\"b\":" + b + "}\n" +                       // plain line
          "{\"id\":2,\"a\":" + a + ",\"b\":" + b + ",\"note\":\"\\t\"}\n" +  // general parser
          "{\"id\":3,\"a\":\"" + a + "\",\"b\":\"" + b + "\"}\n" + "{\"id\":4,\"a\":0,\"b\":0}\n");
  EXPECT_EQ(json_rows.exit_code, 0) << json_rows.err;
  EXPECT_EQ(json_rows.err, "4 rows inserted\n");
  // In CSV the same digits come as plain cells after a header line.
  const ToolResult csv =
      Run({"insert", db_.path(), "prices", "--format", "csv"}, "id,a,b\n5," + a + "," + b + "\n");
  EXPECT_EQ(csv.exit_code, 0) << csv.err;
  // The update must keep the digits as exactly as insert does.
  const ToolResult update =
      Run({"update", db_.path(), "prices"}, "{\"id\":4,\"a\":" + a + ",\"b\":" + b + "}\n");
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.err, "1 row updated\n");
  std::vector<json> rows = Dump("prices");
  ASSERT_EQ(rows.size(), 5u);
  // All five rows, however they came in, dump a and b as the same strings.
  for (const json& row : rows) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["a"], a);
    EXPECT_EQ(row["b"], b);
  }

  // Rounded half away from zero, the line still goes in.
  const ToolResult rounded = Run({"insert", db_.path(), "prices"},
                                 "{\"id\":6,\"a\":0.5}\n{\"id\":7,\"a\":1.235,\"b\":-2.0005}\n");
  EXPECT_EQ(rounded.exit_code, 0) << rounded.err;
  EXPECT_EQ(rounded.err,
            "quiramtool: line 2: field 'a': 1.235 has more decimal places than the field's scale "
            "2; stored as 1.24\n"
            "quiramtool: line 2: field 'b': -2.0005 has more decimal places than the field's "
            "scale 3; stored as -2.001\n"
            "2 rows inserted\n");
  const ToolResult rounded_csv =
      Run({"insert", db_.path(), "prices", "--format", "csv"}, "id,a\n8,-1.235\n");
  EXPECT_EQ(rounded_csv.exit_code, 0) << rounded_csv.err;
  EXPECT_NE(rounded_csv.err.find("quiramtool: line 2: field 'a': -1.235 has more decimal places"),
            std::string::npos)
      << rounded_csv.err;
  // The dump is in primary order, so rows[6] is id 7 and rows[7] is id 8.
  rows = Dump("prices");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[6]["a"], "1.24");
  EXPECT_EQ(rows[6]["b"], "-2.001");
  EXPECT_EQ(rows[7]["a"], "-1.24");

  // --strict refuses the line: it stops the run, or is skipped with --continue.
  const std::string lines = "{\"id\":9,\"a\":1.5}\n{\"id\":10,\"a\":\"1.005\"}\n{\"id\":11}\n";
  const ToolResult strict = Run({"insert", db_.path(), "prices", "--strict"}, lines);
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_NE(strict.err.find("field 'a': 1.005 has more decimal places than the field's scale 2 "
                            "(--strict)"),
            std::string::npos)
      << strict.err;
  EXPECT_NE(strict.err.find("insert stopped at line 2; 1 row inserted before it"),
            std::string::npos)
      << strict.err;
  const ToolResult go_on = Run({"insert", db_.path(), "prices", "--strict", "--continue"},
                               "{\"id\":12,\"a\":1.005}\n{\"id\":13}\n");
  EXPECT_EQ(go_on.exit_code, 1);
  EXPECT_NE(go_on.err.find("quiramtool: line 1: "), std::string::npos) << go_on.err;
  EXPECT_NE(go_on.err.find("1 row inserted; 1 line skipped"), std::string::npos) << go_on.err;
  // The refused update leaves id 9 as it was.
  const ToolResult strict_update =
      Run({"update", db_.path(), "prices", "--strict"}, "{\"id\":9,\"a\":2.555}\n");
  EXPECT_EQ(strict_update.exit_code, 1);
  rows = Dump("prices");
  // Ids 10, 11 and 12 are absent; id 9 still holds 1.5 at two places.
  ASSERT_EQ(Column(rows, "id"), std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 13}));
  EXPECT_EQ(rows[8]["a"], "1.50");
}

TEST_F(QuiramtoolTest, AtomicInsertsAllOrNothingContinueSkipsBadLines) {
  Create("people", KeyedSchema());
  const std::string input =
      "{\"id\":1,\"email\":\"a@x\"}\n{\"id\":2,\"email\":\n{\"id\":3,\"email\":\"c@x\"}\n"
      "{\"id\":1,\"email\":\"d@x\"}\n{\"id\":5,\"born\":\"2021-02-30\"}\n";
  const ToolResult atomic = Run({"insert", db_.path(), "people", "--atomic"}, input);
  EXPECT_EQ(atomic.exit_code, 1);
  EXPECT_NE(atomic.err.find("insert stopped at line 2; nothing was changed (--atomic)"),
            std::string::npos)
      << atomic.err;
  EXPECT_TRUE(Dump("people").empty());

  const ToolResult go_on = Run({"insert", db_.path(), "people", "--continue"}, input);
  EXPECT_EQ(go_on.exit_code, 1);
  for (const char* text :
       {"quiramtool: line 2: QUIRAM Engine Error # 11309 ", "the line is not valid JSON (column ",
        "quiramtool: line 4: QUIRAM Engine Error # 9729 ", "quiramtool: line 5: ",
        "field 'born': 2021-02-30: no such day", "2 rows inserted; 3 lines skipped\n"})
    EXPECT_NE(go_on.err.find(text), std::string::npos) << text << "\n" << go_on.err;
  // Only the two good lines' ids are in the table.
  EXPECT_EQ(Column(Dump("people"), "id"), std::vector<int>({1, 3}));

  // When every line is good, --atomic commits them all.
  const ToolResult good = Run({"insert", db_.path(), "people", "--atomic"},
                              "{\"id\":6,\"email\":\"f@x\"}\n{\"id\":7,\"email\":\"g@x\"}\n");
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(Column(Dump("people"), "id"), std::vector<int>({1, 3, 6, 7}));
}

TEST_F(QuiramtoolTest, ListCountAndGetReadWithoutWriting) {
  Create("people", KeyedSchema());
  ASSERT_EQ(Run({"insert", db_.path(), "people"},
                "{\"id\":1,\"email\":\"b@x\"}\n{\"id\":2,\"email\":\"a@x\"}\n"
                "{\"id\":3,\"email\":\"c@x\"}\n{\"id\":4,\"email\":\"d@x\"}\n")
                .exit_code,
            0);
  // A bare 127-byte header with only the version byte set is enough for list to report the table.
  std::string old_header(127, '\0');
  old_header[8] = 3;  // "1.08"
  WriteFileBytes(db_.File("legacy.dat"), old_header);

  // The test expects legacy before people in the JSON list.
  const ToolResult list = Run({"list", db_.path(), "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const json tables = json::parse(list.out);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["table"], "legacy");
  EXPECT_EQ(tables[0]["version"], "1.08");
  EXPECT_EQ(tables[0]["current"], false);
  EXPECT_EQ(tables[1]["table"], "people");
  EXPECT_EQ(tables[1]["record_count"], 4);
  // Only checked to be positive, not an exact byte count.
  EXPECT_GT(tables[1]["size"].get<int>(), 0);
  const ToolResult text = Run({"list", db_.path()});
  EXPECT_NE(text.out.find("an earlier table version"), std::string::npos) << text.out;

  EXPECT_EQ(Run({"count", db_.path(), "people"}).out, "4\n");
  // A key lookup, a lookup of a key that is not there (no rows, exit 0), a lookup by by_email, and
  // two ranges. The by_email range "b" to "c@y" holds b@x and c@x, so ids 1 and 3. The range 2 to
  // 3 on the primary index holds both ends.
  const struct {
    std::vector<std::string> args;
    std::vector<int> ids;
  } gets[] = {
      {{"3"}, {3}},
      {{"9"}, {}},
      {{"--index", "by_email", "a@x"}, {2}},
      {{"--index", "by_email", "--range", "b", "c@y"}, {1, 3}},
      {{"--range", "2", "3"}, {2, 3}},
  };
  for (const auto& g : gets) {
    std::vector<std::string> args = {"get", db_.path(), "people"};
    args.insert(args.end(), g.args.begin(), g.args.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // g.args[0] names the case in a failure message.
    EXPECT_EQ(Column(ParseLines(r.out), "id"), g.ids) << g.args[0];
  }
  // The primary index has one key field, so two values are refused.
  const ToolResult too_many = Run({"get", db_.path(), "people", "1", "2"});
  EXPECT_EQ(too_many.exit_code, 1);
  EXPECT_NE(too_many.err.find("the index has 1 key field, 2 values were given"), std::string::npos)
      << too_many.err;
}

TEST_F(QuiramtoolTest, ProgressShowsOnlyOnATerminalAndForLongRuns) {
  // The table has one integer field and no index.
  Create("many", {{"fields", {{{"name", "n"}, {"type", "integer"}}}}});
  std::string input;
  for (int i = 0; i < 6000; ++i) input += "{\"n\":" + std::to_string(i) + "}\n";
  // With stdin and stderr going to files, only the summary line is written.
  const ToolResult piped = Run({"insert", db_.path(), "many"}, input);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "6000 rows inserted\n");
  EXPECT_EQ(Dump("many").size(), 6000u);  // Dump checks that stderr stays empty

  // The third argument true runs the tool on a terminal. 6000 rows are enough for progress lines
  // that start with a carriage return.
  const ToolResult insert = Run({"insert", db_.path(), "many"}, input, true);
  ASSERT_EQ(insert.exit_code, 0) << insert.err;
  EXPECT_NE(insert.err.find("\rinsert 5001 rows"), std::string::npos) << insert.err;
  const ToolResult dump = Run({"dump", db_.path(), "many"}, "", true);
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_NE(dump.err.find("\rdump ["), std::string::npos) << dump.err;
  // The table now holds both runs' 6000 rows. Progress goes to stderr, so stdout parses into 12000
  // rows.
  EXPECT_EQ(ParseLines(dump.out).size(), 12000u);  // stdout carries only the rows

  Create("few", {{"fields", {{{"name", "n"}, {"type", "integer"}}}}});
  // A one-row insert writes no progress line, only the summary.
  const ToolResult few = Run({"insert", db_.path(), "few"}, "{\"n\":1}\n", true);
  ASSERT_EQ(few.exit_code, 0);
  EXPECT_EQ(few.err, "1 row inserted\r\n");  // the terminal ends lines with CR LF
  // --quiet silences even the summary on a terminal.
  const ToolResult quiet = Run({"insert", db_.path(), "few", "--quiet"}, "{\"n\":2}\n", true);
  ASSERT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(QuiramtoolTest, TwoInsertsAtOnceShareTheTable) {
  // The by_n index is unique, so a value inserted twice would be refused.
  Create("shared", {{"fields", {{{"name", "n"}, {"type", "integer"}}}},
                    {"indexes", {{{"name", "by_n"}, {"fields", {"n"}}, {"unique", true}}}}});
  constexpr int kPerProcess = 1500;
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    std::string input;
    // Process 0 inserts 0 to 1499 and process 1 inserts 1500 to 2999, so the two inputs never
    // collide on by_n.
    for (int i = 0; i < kPerProcess; ++i)
      input += "{\"n\":" + std::to_string(p * kPerProcess + i) + "}\n";
    const std::string tag = std::to_string(p);
    WriteFileBytes(io_.File("in" + tag), input);
    // Both processes start before either one is waited for, so they run at the same time on one
    // table.
    pids.push_back(StartTool({"insert", db_.path(), "shared"}, io_.File("in" + tag),
                             io_.File("out" + tag), io_.File("err" + tag)));
  }
  for (int p = 0; p < 2; ++p) {
    // On failure, the process's stderr file is printed.
    EXPECT_EQ(WaitForTool(pids[p]), 0) << ReadFileBytes(io_.File("err" + std::to_string(p)));
  }
  std::set<int> ns, record_ids;
  for (const json& row : Dump("shared", {"--index", "by_n"})) {
    ns.insert(row["n"].get<int>());
    record_ids.insert(row["_RecordID"].get<int>());
  }
  // All 3000 values are there, and 3000 distinct record IDs whose largest is 3000 means none was
  // handed out twice.
  EXPECT_EQ(ns.size(), 2u * kPerProcess);
  EXPECT_EQ(record_ids.size(), 2u * kPerProcess);
  EXPECT_EQ(*record_ids.rbegin(), 2 * kPerProcess);
}

// ---- Bad input ---------------------------------------------------------------------------

TEST_F(QuiramtoolTest, AFailingLineStopsTheRunAndKeepsEarlierRows) {
  // Every case runs as its own insert against the same table, so rows from earlier cases stay. The
  // number after "# " is matched as text only.
  Create("people", KeyedSchema());
  ASSERT_EQ(Run({"insert", db_.path(), "people"},
                "{\"id\":1,\"email\":\"a@x\"}\n{\"id\":2,\"email\":\"b@x\"}\n")
                .exit_code,
            0);
  const struct {
    const char* what;
    const char* input;
    const char* code;
    const char* detail;
  } cases[] = {
      {"bad JSON", "{\"id\":3,\"email\":\"c@x\"}\n{\"id\":4,\n{\"id\":5}\n", "# 11309 ", "line 2;"},
      {"duplicate primary key", "{\"id\":6,\"email\":\"f@x\"}\n{\"id\":1,\"email\":\"g@x\"}\n",
       "# 9729 ", "line 2;"},
      {"duplicate unique key", "{\"id\":7,\"email\":\"b@x\"}\n", "# 9729 ", "line 1;"},
      {"unknown field", "{\"id\":8,\"mail\":\"c@x\"}\n", "# 9985 ", "line 1;"},
      {"bad value", "\n{\"id\":9,\"born\":\"31.12.2000\"}\n", "# 11309 ", "line 2;"},
      {"missing required value", "{\"email\":\"d@x\"}\n", "# 9732 ", "line 1;"},
      {"not an object", "[1]\n", "# 11309 ", "line 1;"},
  };
  // ids 1 and 2 come from the insert above.
  std::set<int> expected_ids = {1, 2};
  // Each case must exit with 1, name the engine error and say at which line the run stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolResult r = Run({"insert", db_.path(), "people"}, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("QUIRAM Engine Error " + std::string(c.code)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("insert stopped at ") + c.detail), std::string::npos) << r.err;
  }
  // The lines before each failing one went in.
  expected_ids.insert({3, 6});
  const std::vector<json> rows = Dump("people");
  std::set<int> ids;
  for (const json& row : rows) ids.insert(row["id"].get<int>());
  EXPECT_EQ(ids, expected_ids);
  // The record count in the header agrees with the rows that dump finds.
  const ToolResult info = Run({"info", db_.path(), "people", "--json"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(json::parse(info.out)["header"]["record_count"], expected_ids.size());
}

TEST_F(QuiramtoolTest, PasswordsComeFromTheOptionAFileOrTheEnvironment) {
  // The table is encrypted under "right" and gets one row.
  Create("vault", KeyedSchema(), {"--password", "right"});
  ASSERT_EQ(Run({"insert", db_.path(), "vault", "--password", "right"}, "{\"id\":1}\n").exit_code,
            0);
  WriteFileBytes(io_.File("right"), "right\n");
  WriteFileBytes(io_.File("wrong"), "wrong\n");
  // The "several" file has a wrong line ending in CR LF, a blank line and then the right password.
  // The case that uses it is accepted.
  WriteFileBytes(io_.File("several"), "wrong\r\n\nright\n");
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* environment;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"option", {"--password", "right"}, nullptr, nullptr},
      {"file", {"--password-file", io_.File("right")}, nullptr, nullptr},
      {"each line of a file", {"--password-file", io_.File("several")}, nullptr, nullptr},
      {"each option and file",
       {"--password", "wrong", "--password-file", io_.File("wrong"), "--password", "right"},
       nullptr,
       nullptr},
      {"environment", {}, "right", nullptr},
      {"option before environment", {"--password", "right"}, "wrong", nullptr},
      {"wrong option", {"--password", "wrong"}, nullptr, "quiramtool: wrong password"},
      {"wrong file", {"--password-file", io_.File("wrong")}, nullptr, "quiramtool: wrong password"},
      {"wrong environment", {}, "wrong", "quiramtool: wrong password"},
      {"none",
       {},
       nullptr,
       "QUIRAM Engine Error # 10498 Insufficient rights to the table 'vault', a password is "
       "required\nquiramtool: the table is encrypted; give --password"},
      {"missing file",
       {"--password-file", io_.File("nothing")},
       nullptr,
       "quiramtool: cannot read the password file"},
  };
  for (const auto& c : cases) {
    // Each case runs with insert, dump and count. insert reads empty input, so no row is added;
    // --quiet is kept only for insert, and pop_back removes it for the other two.
    for (const char* command : {"insert", "dump", "count"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      // The variable is set just for this run and unset right after it, so no case sees another
      // case's environment.
      if (c.environment != nullptr) setenv("QUIRAM_PASSWORD", c.environment, 1);
      std::vector<std::string> args = {command, db_.path(), "vault", "--quiet"};
      if (std::string(command) != "insert") args.pop_back();
      args.insert(args.end(), c.options.begin(), c.options.end());
      const ToolResult r = Run(args, "");
      unsetenv("QUIRAM_PASSWORD");
      if (c.message == nullptr) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        continue;
      }
      // A password file that cannot be read is a usage error.
      const bool unreadable = std::string(c.message).find("cannot read") != std::string::npos;
      EXPECT_EQ(r.exit_code, unreadable ? 2 : 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // A wrong password must not also be reported as a missing one.
      if (std::string(c.message).find("wrong") != std::string::npos) {
        EXPECT_EQ(r.err.find("a password is required"), std::string::npos) << r.err;
      }
      EXPECT_EQ(r.out, "");
    }
  }
  // After all the runs, the table still holds only its first row.
  const std::vector<json> rows = Dump("vault", {"--password", "right"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], 1);
}

// The schema of an encrypted table says so, and a copy made from it is
// encrypted under the password given; without one it is refused, and a
// plain copy is made only when asked for.
TEST_F(QuiramtoolTest, ACopyOfAnEncryptedTableIsNeverPlainUnasked) {
  Create("vault", KeyedSchema(), {"--password", "right"});
  // The schema can be read only with the password, and it marks the table as encrypted.
  const ToolResult schema = Run({"schema", db_.path(), "vault", "--password", "right"});
  ASSERT_EQ(schema.exit_code, 0) << schema.err;
  EXPECT_EQ(json::parse(schema.out)["encrypted"], true);
  // The password itself never appears in the schema.
  EXPECT_FALSE(json::parse(Run({"schema", db_.path(), "vault", "--password", "right"}).out)
                   .contains("password"));
  const std::string file = io_.File("vault.json");
  WriteFileBytes(file, schema.out);

  // Without a password, create refuses this schema and writes no data file.
  const ToolResult refused = Run({"create", db_.path(), "copy", "--schema", file});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("the schema is of an encrypted table"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(db_.File("copy.dat")));

  // The copy is encrypted under the new password: count fails without it and works with it.
  ASSERT_EQ(Run({"create", db_.path(), "copy", "--schema", file, "--password", "new"}).exit_code,
            0);
  EXPECT_EQ(Run({"count", db_.path(), "copy"}).exit_code, 1);
  EXPECT_EQ(Run({"count", db_.path(), "copy", "--password", "new"}).exit_code, 0);

  // --no-encryption makes a plain copy whether or not a password is also given. delete-table frees
  // the name for the second pass.
  for (const std::vector<std::string>& password :
       {std::vector<std::string>{}, std::vector<std::string>{"--password", "new"}}) {
    std::vector<std::string> args = {"create",   db_.path(), "plain",
                                     "--schema", file,       "--no-encryption"};
    args.insert(args.end(), password.begin(), password.end());
    ASSERT_EQ(Run(args).exit_code, 0);
    const ToolResult plain = Run({"schema", db_.path(), "plain"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(json::parse(plain.out).contains("encrypted"));
    ASSERT_EQ(Run({"delete-table", db_.path(), "plain"}).exit_code, 0);
  }
}

// Each case must fail with exit 1, print its message and leave neither a data file nor an index
// file. The number after "# " is matched as text only.
TEST_F(QuiramtoolTest, BadSchemasCreateNothing) {
  const struct {
    const char* what;
    json schema;
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {"unknown type",
       {{"fields", {{{"name", "a"}, {"type", "string"}}}}},
       {},
       "quiramtool: schema: field 'a': unknown type \"string\""},
      {"engine refuses the name",
       {{"fields", {{{"name", "RecordID"}, {"type", "integer"}}}}},
       {},
       "QUIRAM Engine Error # 10038 "},
      {"size missing",
       {{"fields", {{{"name", "a"}, {"type", "varchar"}}}}},
       {},
       "quiramtool: schema: field 'a': \"size\" is missing (1 to 512)"},
      {"size beyond the limit",
       {{"fields", {{{"name", "a"}, {"type", "widechar"}, {"size", 257}}}}},
       {},
       "quiramtool: schema: field 'a': \"size\" must be from 1 to 256"},
      {"min above max",
       {{"fields", {{{"name", "a"}, {"type", "integer"}, {"min", 10}, {"max", 5}}}}},
       {},
       "quiramtool: schema: field 'a': \"min\" \"10\" is above \"max\" \"5\""},
      {"default below min",
       {{"fields",
         {{{"name", "d"}, {"type", "date"}, {"min", "2000-01-01"}, {"default", "1999-12-31"}}}}},
       {},
       "quiramtool: schema: field 'd': \"default\" \"1999-12-31\" is below \"min\""},
      {"default above max",
       {{"fields",
         {{{"name", "t"}, {"type", "varchar"}, {"size", 5}, {"max", "m"}, {"default", "n"}}}}},
       {},
       "quiramtool: schema: field 't': \"default\" \"n\" is above \"max\" \"m\""},
      {"key too long for its page",
       {{"fields", {{{"name", "a"}, {"type", "varchar"}, {"size", 400}}}},
        {"indexes", {{{"name", "by_a"}, {"fields", {"a"}}}}},
        {"index_page_size", 1024}},
       {},
       "# 9487 Maximum or minimum limits on the index page size, the number of indexes, or the "
       "number of fields in an index exceeded in the table 't'\nquiramtool: an index page holds "
       "1024 to 16384 bytes and at least three keys"},
      {"page size beyond the limit",
       {{"fields", {{{"name", "a"}, {"type", "integer"}}}}, {"index_page_size", 65536}},
       {},
       "\"index_page_size\" must be from 1024 to 16384"},
      {"blank password",
       {{"fields", {{{"name", "a"}, {"type", "integer"}}}}},
       {"--password", "  "},
       "QUIRAM Engine Error # 10015 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // WriteSchema's result is used as the path after --schema; extra adds options such as a
    // password.
    std::vector<std::string> args = {"create", db_.path(), "t", "--schema", WriteSchema(c.schema)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(quiram::testing::PathExists(db_.File("t.dat")));
    EXPECT_FALSE(quiram::testing::PathExists(db_.File("t.idx")));
  }
  // A schema path that does not exist, and one that names a directory, are both refused.
  const ToolResult missing =
      Run({"create", db_.path(), "t", "--schema", io_.File("no-such-schema.json")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read the schema file"), std::string::npos) << missing.err;
  const ToolResult directory = Run({"create", db_.path(), "t", "--schema", io_.path()});
  EXPECT_EQ(directory.exit_code, 1);
  EXPECT_NE(directory.err.find("is a directory; --schema names a schema file"), std::string::npos)
      << directory.err;
  EXPECT_FALSE(quiram::testing::PathExists(db_.File("t.dat")));
}

// create makes a missing database directory with its parents; a name given
// to the primary index (which a table does not keep) is dropped with a
// warning, and the table is made.
TEST_F(QuiramtoolTest, CreateMakesTheDirectoryAndDropsAPrimaryIndexName) {
  // site/data is created with its parents, without any message on stderr.
  const std::string nested = db_.File("site/data");
  const ToolResult made = Run({"create", nested, "people", "--schema", WriteSchema(KeyedSchema())});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_TRUE(quiram::testing::PathExists(nested + "/people.dat"));
  EXPECT_EQ(Run({"count", nested, "people"}).out, "0\n");

  // A file stands where a directory would be needed, so the directory cannot be made.
  WriteFileBytes(db_.File("plain"), "not a directory");
  const ToolResult file =
      Run({"create", db_.File("plain/sub"), "t", "--schema", WriteSchema(KeyedSchema())});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.err.rfind("quiramtool: cannot make the directory '", 0), 0u) << file.err;
  // A refused table name makes no directory.
  const ToolResult refused =
      Run({"create", db_.File("never"), "a/b", "--schema", WriteSchema(KeyedSchema())});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_FALSE(quiram::testing::PathExists(db_.File("never")));

  // The schema names the primary index. create warns, keeps going and the name is not read back.
  json schema = KeyedSchema();
  schema["indexes"][0]["name"] = "pk_people";
  const ToolResult named = Run({"create", db_.path(), "named", "--schema", WriteSchema(schema)});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.err,
            "quiramtool: the schema names the primary index 'pk_people'; the table format keeps "
            "no name for the primary index, so the name is dropped (commands use the primary "
            "index when --index is not given)\n");
  const json back = json::parse(Run({"schema", db_.path(), "named"}).out);
  EXPECT_FALSE(back["indexes"][0].contains("name"));
  EXPECT_EQ(back["indexes"][0]["primary"], true);
  EXPECT_EQ(back["indexes"][1]["name"], "by_email");
}

// A CSV file that begins with a UTF-8 byte-order mark (as spreadsheet
// programs write it) reads as the same file without it.
TEST_F(QuiramtoolTest, ACsvByteOrderMarkIsSkipped) {
  Create("people", KeyedSchema());
  // The second input also quotes the first header name right after the byte-order mark.
  for (const char* input : {"\xEF\xBB\xBFid,email\n1,a@x\n", "\xEF\xBB\xBF\"id\",email\n2,b@x\n"}) {
    SCOPED_TRACE(input);
    const ToolResult r = Run({"insert", db_.path(), "people", "--format", "csv"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "1 row inserted\n");
  }
  EXPECT_EQ(Column(Dump("people"), "id"), std::vector<int>({1, 2}));
  // Only before the header: in a value it is a character like any other, one
  // that this table's code page cannot hold.
  const ToolResult inside = Run({"insert", db_.path(), "people", "--format", "csv"},
                                "email,id\n\xEF\xBB\xBF"
                                "c@x,3\n");
  EXPECT_EQ(inside.exit_code, 1);
  EXPECT_NE(inside.err.find("field 'email': the text has characters"), std::string::npos)
      << inside.err;
}

TEST_F(QuiramtoolTest, CreateNeverReplacesATable) {
  // One row goes in before the second create.
  Create("people", KeyedSchema());
  ASSERT_EQ(Run({"insert", db_.path(), "people"}, "{\"id\":1}\n").exit_code, 0);
  // A name that differs only in letter case is refused, and the existing row stays.
  const ToolResult r =
      Run({"create", db_.path(), "PEOPLE", "--schema", WriteSchema(KeyedSchema())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("QUIRAM Engine Error # 13060 "), std::string::npos) << r.err;
  EXPECT_EQ(Dump("people").size(), 1u);
}

// ---- info, delete-table, usage ---------------------------------------------------------------

TEST_F(QuiramtoolTest, InfoDescribesHeaderFieldsAndIndexes) {
  // The table gets two rows, so the header counts can be checked.
  Create("people", KeyedSchema());
  ASSERT_EQ(Run({"insert", db_.path(), "people"},
                "{\"id\":1,\"email\":\"a@x\"}\n{\"id\":2,\"email\":\"b@x\"}\n")
                .exit_code,
            0);
  // The JSON form is checked field by field, and the text form for two phrases.
  const ToolResult r = Run({"info", db_.path(), "people", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json info = json::parse(r.out);
  EXPECT_EQ(info["version_name"], "4.00");
  EXPECT_EQ(info["current"], true);
  EXPECT_EQ(info["header"]["record_count"], 2);
  EXPECT_EQ(info["header"]["last_record_id"], 2);
  // KeyedSchema yields three fields: id, email and born.
  EXPECT_EQ(info["header"]["field_count"], 3);
  ASSERT_EQ(info["fields"].size(), 3u);
  EXPECT_EQ(info["fields"][1]["name"], "email");
  EXPECT_EQ(info["fields"][1]["type"], "varchar");
  EXPECT_EQ(info["fields"][1]["size"], 30);
  EXPECT_EQ(info["fields"][0]["required"], true);
  ASSERT_EQ(info["indexes"].size(), 2u);
  EXPECT_EQ(info["indexes"][0]["primary"], true);
  EXPECT_EQ(info["indexes"][0]["fields"], json({"id"}));
  EXPECT_EQ(info["indexes"][1]["name"], "by_email");
  EXPECT_EQ(info["indexes"][1]["unique"], true);

  const ToolResult text = Run({"info", db_.path(), "people"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("version 4.00"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("by_email (email) unique"), std::string::npos) << text.out;
}

TEST_F(QuiramtoolTest, InfoReportsWhatAnEarlierVersionHeaderSays) {
  // A 1.08 data file header (127 bytes) and nothing else.
  std::string header(127, '\0');
  // Only the bytes set here are non-zero; info must read each one back by the name the comments
  // give it.
  header[8] = 3;    // version byte: "1.08"
  header[13] = 5;   // next record number
  header[21] = 40;  // record size
  header[23] = 2;   // field count
  header[35] = 3;   // description length
  // The three description bytes follow the length byte.
  header.replace(36, 3, "old");
  header[107] = 9;  // user major version
  WriteFileBytes(db_.File("legacy.dat"), header);
  const ToolResult r = Run({"info", db_.path(), "legacy", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json info = json::parse(r.out);
  EXPECT_EQ(info["version"], 3);
  EXPECT_EQ(info["version_name"], "1.08");
  EXPECT_EQ(info["current"], false);
  EXPECT_EQ(info["header"]["next_record_number"], 5);
  EXPECT_EQ(info["header"]["record_size"], 40);
  EXPECT_EQ(info["header"]["field_count"], 2);
  EXPECT_EQ(info["header"]["description"], "old");
  EXPECT_EQ(info["header"]["user_major"], 9);
  // An earlier-version header is reported without a field list.
  EXPECT_FALSE(info.contains("fields"));

  const ToolResult text = Run({"info", db_.path(), "legacy"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("an earlier table version"), std::string::npos) << text.out;

  // The same header with version byte 7 is refused with an engine error.
  header[8] = 7;  // no version the engine knows
  WriteFileBytes(db_.File("alien.dat"), header);
  const ToolResult alien = Run({"info", db_.path(), "alien"});
  EXPECT_EQ(alien.exit_code, 1);
  EXPECT_NE(alien.err.find("QUIRAM Engine Error # 12036 "), std::string::npos) << alien.err;

  // A 20-byte file is too short to hold a header.
  WriteFileBytes(db_.File("stub.dat"), std::string(20, '\0'));
  const ToolResult stub = Run({"info", db_.path(), "stub"});
  EXPECT_EQ(stub.exit_code, 1);
  EXPECT_NE(stub.err.find("QUIRAM Engine Error # 9217 "), std::string::npos) << stub.err;

  // A table with no files gives yet another engine error.
  const ToolResult none = Run({"info", db_.path(), "nothing"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("QUIRAM Engine Error # 11010 "), std::string::npos) << none.err;
}

TEST_F(QuiramtoolTest, InfoOfAnEncryptedTableShowsTheHeaderThenAsksForThePassword) {
  Create("vault", KeyedSchema(), {"--password", "right"});
  // The header is printed to stdout before the password is asked for. That is why stdout holds
  // "encrypted true" even though the run exits with 1.
  const ToolResult r = Run({"info", db_.path(), "vault"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("encrypted true"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "QUIRAM Engine Error # 10498 Insufficient rights to the table 'vault', a password is "
            "required\nquiramtool: the table is encrypted; give --password, --password-file or "
            "QUIRAM_PASSWORD\n");
  EXPECT_EQ(Run({"info", db_.path(), "vault", "--password", "right"}).exit_code, 0);
}

TEST_F(QuiramtoolTest, DeleteTableRemovesItsFiles) {
  // The schema has BLOB fields, so the table has a .blb file to remove.
  Create("gone", EveryTypeSchema());
  ASSERT_TRUE(quiram::testing::PathExists(db_.File("gone.blb")));
  const ToolResult r = Run({"delete-table", db_.path(), "gone"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* ext : {".dat", ".idx", ".blb"})
    EXPECT_FALSE(quiram::testing::PathExists(db_.File(std::string("gone") + ext))) << ext;
  // A second delete of the same table fails with an engine error.
  const ToolResult again = Run({"delete-table", db_.path(), "gone"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("QUIRAM Engine Error # "), std::string::npos) << again.err;
}

TEST_F(QuiramtoolTest, UsageErrorsExitWithTwoAndTheUsageLine) {
  // Each case must exit with 2, start stderr with "quiramtool: " and contain the given text. The
  // cases are: no arguments, an unknown command (also after an option), a missing table name,
  // create without --schema, --index with --physical, an unknown option, an unknown format,
  // --atomic with --continue, and --range with only one value.
  const struct {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{}, "usage: quiramtool COMMAND"},
      {{"frobnicate"},
       "quiramtool: 'frobnicate' is not a command; the commands are create, "
       "insert, update, delete, dump, get, count, info, schema, list, "
       "delete-table, upgrade, verify, repair\nusage: quiramtool COMMAND"},
      {{"--quiet", "frobnicate", db_.path()}, "'frobnicate' is not a command"},
      {{"dump", db_.path()}, "usage: quiramtool dump DIR TABLE [options]"},
      {{"create", db_.path(), "t"}, "usage: quiramtool create DIR TABLE [options]"},
      {{"dump", db_.path(), "t", "--index", "x", "--physical"}, "usage: quiramtool dump"},
      {{"dump", db_.path(), "t", "--bogus"}, "usage: quiramtool dump"},
      {{"dump", db_.path(), "t", "--format", "xml"}, "usage: quiramtool dump"},
      {{"insert", db_.path(), "t", "--atomic", "--continue"}, "usage: quiramtool insert"},
      {{"get", db_.path(), "t", "--range", "1"}, "usage: quiramtool get"},
  };
  for (const auto& c : cases) {
    const ToolResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("quiramtool: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << r.err;
  }
  // Help goes to stdout with exit code 0, and names commands, type sizes, compression kinds and
  // exit codes.
  const ToolResult help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text :
       {"insert", "delete-table", "schema", "widechar(N)", "2 x N bytes",
        "duplicate, trailing or full", "Exit codes: 0 success", "3 verify found damage"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  // The version text must match exactly, both lines included.
  const ToolResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("quiramtool 4.08\nQUIRAM engine 4.08 (table version 4.00)"),
            std::string::npos)
      << version.out;

  // Options may come before the command's name.
  Create("people", KeyedSchema());
  // --quiet given before the command still silences the summary.
  ASSERT_EQ(Run({"--quiet", "insert", db_.path(), "people"}, "{\"id\":1}\n").err, "");
  // --index before the command is applied to dump.
  const ToolResult before = Run({"--index", "by_email", "dump", db_.path(), "people"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(ParseLines(before.out).size(), 1u);
}

TEST_F(QuiramtoolTest, DumpOfAMissingIndexOrDirectoryFails) {
  Create("people", KeyedSchema());
  // An index name the table does not have is an error, not an empty dump.
  const ToolResult index = Run({"dump", db_.path(), "people", "--index", "by_nothing"});
  EXPECT_EQ(index.exit_code, 1);
  EXPECT_NE(index.err.find("no index 'by_nothing'"), std::string::npos) << index.err;
  // A database path that does not exist is reported as not a directory.
  const ToolResult dir = Run({"dump", db_.File("missing"), "people"});
  EXPECT_EQ(dir.exit_code, 1);
  EXPECT_NE(dir.err.find("is not a directory"), std::string::npos) << dir.err;
}

}  // namespace
}  // namespace quiram::tool
