// The JSON writer of the command-line reports: every text comes out as
// UTF-8, and a text that was not UTF-8 comes out exactly beside it.
#include "tools/common/json_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/base64.h"

namespace quiram::cli {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Bytes(const std::string& base64) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeBase64(base64, out)) << base64;
  return {out.begin(), out.end()};
}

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
    EXPECT_EQ(IsUtf8(c.text), c.text == c.replaced);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.replaced);
    EXPECT_TRUE(IsUtf8(ReplaceInvalidUtf8(c.text)));
  }
}

TEST(JsonReportTest, TextThatIsNotUtf8IsWrittenShownAndExact) {
  const std::string name = "/srv/lat\xE9n1/SHOP.brx";
  ordered_json report;
  report["project"] = name;
  report["table"] = "SHOP";
  report["kept_backups"] = {"SHOP.dup", "lat\xE9n1.iup"};
  report["error"] = {{"message", "Unable to write to " + name}, {"code", nullptr}};
  report["nested"] = ordered_json::array({ordered_json{{"name", "\xFF"}}});
  report["\xFFkey"] = 1;

  const json read = json::parse(JsonText(report, 2));
  EXPECT_EQ(read["project"], "/srv/lat\xEF\xBF\xBDn1/SHOP.brx");
  EXPECT_EQ(Bytes(read["project_bytes"]), name);
  EXPECT_EQ(read["table"], "SHOP");
  EXPECT_FALSE(read.contains("table_bytes"));
  EXPECT_EQ(read["kept_backups"], json({"SHOP.dup", "lat\xEF\xBF\xBDn1.iup"}));
  ASSERT_EQ(read["kept_backups_bytes"].size(), 2u);
  EXPECT_TRUE(read["kept_backups_bytes"][0].is_null());
  EXPECT_EQ(Bytes(read["kept_backups_bytes"][1]), "lat\xE9n1.iup");
  EXPECT_EQ(Bytes(read["error"]["message_bytes"]), "Unable to write to " + name);
  EXPECT_EQ(Bytes(read["nested"][0]["name_bytes"]), "\xFF");
  EXPECT_EQ(read["\xEF\xBF\xBDkey"], 1);

  // "_bytes" follows its text in the written order.
  const std::string text = JsonText(report);
  EXPECT_LT(text.find("\"project\""), text.find("\"project_bytes\""));
  EXPECT_LT(text.find("\"project_bytes\""), text.find("\"table\""));
}

TEST(JsonReportTest, ReportsOfValidTextsAreWrittenAsDumpWritesThem) {
  const json report = {{"a", {1, 2.5, "x", nullptr, true}}, {"b", {{"c", "\xC3\xA9"}}}};
  EXPECT_EQ(JsonText(report), report.dump());
  EXPECT_EQ(JsonText(report, 2), report.dump(2));
  // A bare text or list without a member name has nowhere to put its bytes.
  EXPECT_EQ(JsonText(json("\xE9")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quiram::cli
