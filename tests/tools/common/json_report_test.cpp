// The JSON writer of the command-line reports: every text comes out as
// UTF-8, and a text that was not UTF-8 comes out exactly beside it.
#include "tools/common/json_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/data_file_format.h"
#include "support/base64.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decodes a base64 "_bytes" member back into the raw bytes it keeps; a string that fails to decode
// fails the test and shows the input.
std::string Bytes(const std::string& base64) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeBase64(base64, out)) << base64;
  return {out.begin(), out.end()};
}

// Counting the U+FFFD marks shows how invalid input is split into pieces: "\xE2\x82" at the end is
// one cut-off character and gets one mark, while each byte of the overlong "\xC0\xAF", the
// surrogate and the form beyond U+10FFFF gets its own mark.
TEST(JsonReportTest, ReplacesEachInvalidPieceWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string text;
    std::string replaced;  // == text: valid
  } cases[] = {
      {"ascii", "plain/path", "plain/path"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a Latin-1 byte", "lat\xE9n1", "lat" + fffd + "n1"},
      {"a character cut off at the end", "ab\xE2\x82", "ab" + fffd},
      {"a character cut off by ASCII", "\xF0\x9F\x98x", fffd + "x"},
      {"a stray continuation byte", "a\x80\x80z", "a" + fffd + fffd + "z"},
      {"an overlong slash", "\xC0\xAF", fffd + fffd},
      {"an overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a byte that never begins one", "\xFF", fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A text counts as UTF-8 exactly when replacing changes nothing, so IsUtf8 and
    // ReplaceInvalidUtf8 must agree on every case.
    EXPECT_EQ(IsUtf8(c.text), c.text == c.replaced);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.replaced);
    // Whatever the input, the replaced text must itself pass IsUtf8.
    EXPECT_TRUE(IsUtf8(ReplaceInvalidUtf8(c.text)));
  }
}

// Bad bytes are placed in a top-level value, a list element, a member of a nested object, an
// object inside an array and a member name, so each place JsonText walks is covered.
TEST(JsonReportTest, TextThatIsNotUtf8IsWrittenShownAndExact) {
  const std::string name = "/srv/lat\xE9n1/SHOP.brx";
  ordered_json report;
  report["project"] = name;
  report["table"] = "SHOP";
  report["kept_backups"] = {"SHOP.dup", "lat\xE9n1.iup"};
  // The null "code" beside the rewritten message checks that values other than text pass through
  // unchanged.
  report["error"] = {{"message", "Unable to write to " + name}, {"code", nullptr}};
  report["nested"] = ordered_json::array({ordered_json{{"name", "\xFF"}}});
  // A member name that is not UTF-8 is written with U+FFFD in place of the bad byte; it is read
  // back under "\xEF\xBF\xBDkey".
  report["\xFFkey"] = 1;

  // nlohmann's parser rejects invalid UTF-8 inside strings, so getting past this line already
  // shows the written text is valid.
  const json read = json::parse(JsonText(report, 2));
  EXPECT_EQ(read["project"], "/srv/lat\xEF\xBF\xBDn1/SHOP.brx");
  EXPECT_EQ(Bytes(read["project_bytes"]), name);
  EXPECT_EQ(read["table"], "SHOP");
  // A text that is valid gets no "_bytes" companion, so reports of plain names keep their usual
  // shape.
  EXPECT_FALSE(read.contains("table_bytes"));
  EXPECT_EQ(read["kept_backups"], json({"SHOP.dup", "lat\xEF\xBF\xBDn1.iup"}));
  // For a list, "_bytes" is a list of the same length: null where the element was already valid,
  // base64 where it was not.
  ASSERT_EQ(read["kept_backups_bytes"].size(), 2u);
  EXPECT_TRUE(read["kept_backups_bytes"][0].is_null());
  EXPECT_EQ(Bytes(read["kept_backups_bytes"][1]), "lat\xE9n1.iup");
  // A companion member is also added inside nested objects, here beside "message" within "error".
  EXPECT_EQ(Bytes(read["error"]["message_bytes"]), "Unable to write to " + name);
  EXPECT_EQ(Bytes(read["nested"][0]["name_bytes"]), "\xFF");
  EXPECT_EQ(read["\xEF\xBF\xBDkey"], 1);

  // "_bytes" follows its text in the written order.
  const std::string text = JsonText(report);
  // Uses the compact form; "project_bytes" lying between "project" and "table" shows the companion
  // is written right after its text rather than at the end of the object.
  EXPECT_LT(text.find("\"project\""), text.find("\"project_bytes\""));
  EXPECT_LT(text.find("\"project_bytes\""), text.find("\"table\""));
}

// With only valid text, the output must equal nlohmann's own dump, both compact and indented, so
// the rewriting changes nothing else.
TEST(JsonReportTest, ReportsOfValidTextsAreWrittenAsDumpWritesThem) {
  const json report = {{"a", {1, 2.5, "x", nullptr, true}}, {"b", {{"c", "\xC3\xA9"}}}};
  EXPECT_EQ(JsonText(report), report.dump());
  EXPECT_EQ(JsonText(report, 2), report.dump(2));
  // A bare text or list without a member name has nowhere to put its bytes.
  EXPECT_EQ(JsonText(json("\xE9")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quiram::cli

// The programs themselves: every --json report (and quiramtool's schema) of
// a site whose directory and table names are not UTF-8 parses as JSON, keeps
// the names exactly in "_bytes" members, and the exit status is the work's.
namespace quiram {
namespace {

using nlohmann::json;
using testing::OldField;
using testing::OldI32;
using testing::OldTable;
using testing::OldText;

// quiramtool's exit status for a verification with findings.
constexpr int kExitFindings = 3;

// Whether a "_bytes" member anywhere in `value` holds `name` exactly.
bool KeepsName(const json& value, const std::string& name) {
  // Arrays are searched element by element, so names kept inside lists of entries are found too.
  if (value.is_array()) {
    for (const json& item : value)
      if (KeepsName(item, name)) return true;
    return false;
  }
  // A scalar has no members, so it cannot hold a "_bytes" member.
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Any member ending in "_bytes" is decoded, whether it holds one text or a parallel list; null
    // entries and strings that do not decode are passed over.
    if (it.key().ends_with("_bytes")) {
      for (const json& text : it.value().is_array() ? it.value() : json::array({it.value()})) {
        std::vector<uint8_t> bytes;
        // A substring match is used because the name usually sits inside a longer path or message,
        // e.g. "lat\xE9n1" inside the site's full directory path.
        if (text.is_string() && DecodeBase64(text.get<std::string>(), bytes) &&
            std::string(bytes.begin(), bytes.end()).find(name) != std::string::npos)
          return true;
      }
    }
    // The recursion also searches nested objects and lists, wherever the member sits in the
    // report.
    if (KeepsName(it.value(), name)) return true;
  }
  return false;
}

// Five records, each with a 700-byte third value; a non-empty password is set on the table.
OldTable SmallTable(const std::string& password = {}) {
  OldTable t;
  t.version = 2;
  t.password = password;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 20}, OldField{"Notes", 3, 22}};
  for (int i = 1; i <= 5; ++i)
    t.records.push_back({{OldI32(i), OldText("name " + std::to_string(i)), std::string(700, 'n')}});
  t.indexes = {testing::OldIndex{"", {1}, true}};
  return t;
}

// A project is a directory holding a NAME.brx settings file beside the table files written under
// dir/name.
void MakeProject(const std::string& dir, const std::string& name, const OldTable& table) {
  std::filesystem::create_directories(dir);
  testing::WriteFileBytes(dir + "/" + name + ".brx", "[Program]\r\nTableVersion=1.01\r\n");
  testing::WriteOldTable(dir + "/" + name, table);
}

// All cases run in order on one shared site, so the files each case leaves behind are what the
// next case sees.
TEST(JsonReportProgramsTest, NamesThatAreNotUtf8NeverBreakAReport) {
  const std::string dir_name = "lat\xE9n1";
  const std::string table = "T\xE9";
  testing::TempDir site;
  const std::string dir = site.File(dir_name);
  MakeProject(dir, table, SmallTable());
  MakeProject(site.File("vault"), "V\xE9", SmallTable("pw"));
  // A table of an earlier version that quiramtool upgrades itself.
  testing::WriteOldTable(dir + "/OLD\xE9", SmallTable());

  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    bool names_kept;  // false: the report holds no name of the disk
    std::function<void()> before = nullptr;
  } cases[] = {
      {"dry run",
       BRANNOCH_CONVERT_PATH,
       {"--check", "--json", "-r", "--password", "pw", site.path()},
       0,
       true},
      {"dry run, a password missing",
       BRANNOCH_CONVERT_PATH,
       {"--check", "--json", "-r", site.path()},
       1,
       true},
      {"conversion, one failing", BRANNOCH_CONVERT_PATH, {"--json", "-r", site.path()}, 1, true},
      {"conversion",
       BRANNOCH_CONVERT_PATH,
       {"--json", "-r", "--password", "pw", site.path()},
       0,
       true},
      {"list", QUIRAMTOOL_PATH, {"list", dir, "--json"}, 0, true},
      {"info", QUIRAMTOOL_PATH, {"info", dir, table, "--json"}, 0, true},
      {"info without the password",
       QUIRAMTOOL_PATH,
       {"info", site.File("vault"), "V\xE9", "--json"},
       1,
       true},
      {"verify", QUIRAMTOOL_PATH, {"verify", dir, table, "--json"}, 0, true},
      {"repair", QUIRAMTOOL_PATH, {"repair", dir, table, "--json"}, 0, true},
      {"verify with findings",
       QUIRAMTOOL_PATH,
       {"verify", dir, table, "--json"},
       kExitFindings,
       true,
       [&] {
         // The header's record count, wrong.
         std::string data = testing::ReadFileBytes(dir + "/" + table + ".dat");
         data[kDhRecordCount] = 99;
         testing::WriteFileBytes(dir + "/" + table + ".dat", data);
       }},
      {"repair of them", QUIRAMTOOL_PATH, {"repair", dir, table, "--json"}, 0, true},
      {"upgrade", QUIRAMTOOL_PATH, {"upgrade", dir, "OLD\xE9", "--json"}, 0, true},
      {"upgrade of a current table", QUIRAMTOOL_PATH, {"upgrade", dir, table, "--json"}, 0, true},
      {"schema", QUIRAMTOOL_PATH, {"schema", dir, table}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook changes files just before its run, so the damage made for "verify with findings" is
    // still there for "repair of them", the case after it.
    if (c.before) c.before();
    const testing::ProgramRun run = testing::RunProgram(c.program, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    json report;
    // ASSERT_NO_THROW returns from the whole test, so an output that does not parse ends the
    // remaining cases as well.
    ASSERT_NO_THROW(report = json::parse(run.out)) << run.out;
    EXPECT_TRUE(cli::IsUtf8(run.out));
    // A list report must keep the table name; the other quiramtool reports need only hold the byte
    // \xE9 found in both names; brannoch-convert reports must keep the directory name.
    if (c.names_kept) {
      EXPECT_TRUE(KeepsName(report, c.program == QUIRAMTOOL_PATH && c.args[0] == "list" ? table
                                    : c.program == QUIRAMTOOL_PATH                      ? "\xE9"
                                                                                        : dir_name))
          << run.out;
    }
  }
  // The report's texts show the names with U+FFFD.
  const json listed =
      json::parse(testing::RunProgram(QUIRAMTOOL_PATH, {"list", dir, "--json"}).out);
  bool shown = false;
  // The listed name appears with U+FFFD in place of the byte \xE9.
  for (const json& entry : listed) shown = shown || entry["table"] == "T\xEF\xBF\xBD";
  EXPECT_TRUE(shown) << listed.dump();
}

}  // namespace
}  // namespace quiram
