#include "tools/quiramtool/json_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace quiram::tool {
namespace {

using nlohmann::json;

// Same value and, unlike json's ==, the same kind of number everywhere.
bool SameValue(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !SameValue(*it, *jt)) return false;
    return true;
  }
  return a == b || (a.is_number_float() && a.dump() == b.dump());
}

// What the fast reader takes, it reads exactly as the general parser does.
TEST(QuiramtoolJsonLines, PlainRowsReadAsTheGeneralParserReadsThem) {
  const char* lines[] = {
      R"({"id":1,"name":"name 53099267 xyzzy","city":"city 405","amount":2155.90,"born":"1975-03-07"})",
      R"({})",
      R"(  { "a" : -5 , "b":0, "c":-0, "d":true, "e":false, "f":null }  )",
      "{\"cr\":\r1,\r\n\"x\":2}\r",
      R"({"n":1234567890123456789,"m":18446744073709551615,"l":-9223372036854775808})",
      R"({"t":"line\nbreak \"quoted\" back\\slash \/ \b\f\r\t"})",
      R"({"t":"caf)"
      "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"
      R"("})",
      R"({"key \" with escape":1})",
      R"({"big":999999999999999999,"small":-999999999999999999})",
      R"({"f":0.5,"g":-0.0,"h":1e5,"i":1E-3,"j":2.5e+10,"k":123456789.123456789})",
      R"({"same":1,"same":"last wins"})",
      R"({"text":"with 'quotes', commas: and {braces} [brackets] / slashes"})",
      R"({"":"empty key","e":""})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    json fast;
    ASSERT_TRUE(ParsePlainRow(line, fast));
    EXPECT_TRUE(SameValue(fast, json::parse(line))) << fast.dump() << " vs " << json::parse(line);
  }
}

// Both readers give the written text of each top-level number that JSON
// holds as a double; integers are exact and nested values are no row values.
TEST(QuiramtoolJsonLines, BothReadersKeepTheTextOfEachFractionalNumber) {
  const struct {
    const char* line;
    bool plain;
    TNumberTexts texts;
  } cases[] = {
      {R"({"a":-94018297639582.38,"b":7,"c":"1.5"})", true, {{"a", "-94018297639582.38"}}},
      {R"({"a":1.0e3, "b":-0.50})", true, {{"a", "1.0e3"}, {"b", "-0.50"}}},
      {R"({"a":1.5,"a":2.25})", true, {{"a", "2.25"}}},
      {R"({"t":"\n","a":13722279793042.312})", true, {{"a", "13722279793042.312"}}},
      {R"({"a" : 0.25 , "b":1})", true, {{"a", "0.25"}}},
      {R"({"n":123456789012345678901234.5,"b":{"x":0.5},"c":[1.5]})",
       false,
       {{"n", "123456789012345678901234.5"}}},
      {R"({"big":18446744073709551616})", false, {{"big", "18446744073709551616"}}},
      {R"({"t":"\n","i":12})", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    json row;
    TNumberTexts texts = {{"stale", "1.0"}};
    ASSERT_EQ(ParsePlainRow(c.line, row, texts), c.plain);
    if (!c.plain) row = ParseRow(c.line, texts);
    EXPECT_EQ(texts, c.texts);
    for (const auto& [key, text] : c.texts) {
      ASSERT_NE(NumberTextOf(texts, key), nullptr);
      EXPECT_TRUE(row.at(key).is_number_float());
    }
  }
}

// Everything else goes to the general parser, valid or not.
TEST(QuiramtoolJsonLines, EverythingElseIsDeclined) {
  const char* lines[] = {
      R"({"n":18446744073709551616})",  // beyond 64 bits
      R"({"n":-9223372036854775809})",  // beyond 64 bits
      R"({"t":"\u00e9"})",              // a code unit escape
      R"({"t":"\ud800"})",              // half a surrogate pair
      "{\"t\":1,\t\"u\":2}",            // a tab (never inside a string)
      R"({"t":"bad)"
      "\xff"
      R"("})",                  // not UTF-8
      "{\"t\":\"tab\there\"}",  // a control character
      R"({"b":{"hex":"00"}})",  // a nested object
      R"({"a":[1]})",
      R"([1,2])",
      R"("text")",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      R"({"a":01})",
      R"({"a":+1})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":1e999})",
      R"({"a":-})",
      R"({"a":tru})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1)",
      R"({"a":"open)",
      "",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    json row;
    EXPECT_FALSE(ParsePlainRow(line, row));
  }
}

}  // namespace
}  // namespace quiram::tool
