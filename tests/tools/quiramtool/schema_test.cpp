/*
 * Tests the schema reader of quiramtool. TypeOfKeyword and KeywordOfType map type keywords to
 * (data type, sub type) pairs and back. ReadSchema turns a JSON object, plus an optional password,
 * into a TTableDefinition holding fields, indexes and table properties, and it resolves a locale
 * given by display name. Each malformed schema must raise a TToolError whose message names where
 * the mistake is.
 */
#include "tools/quiramtool/schema.h"

#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {
namespace {

using nlohmann::json;

// Several keywords share one pair: "bytes" and "varbytes" both give 9/0, and "memo" and
// "LONGVARCHAR" both give 3/22. "LONGVARCHAR", "Int" and "numeric" are accepted as written, beside
// the plain lowercase keywords.
TEST(QuiramtoolSchema, EveryTypeKeywordMapsToItsTypeCode) {
  const struct {
    const char* keyword;
    uint8_t type, sub;
  } cases[] = {
      {"varchar", 1, 0},   {"char", 1, 31},        {"widechar", 1, 32},  {"guid", 1, 50},
      {"date", 2, 0},      {"blob", 3, 0},         {"memo", 3, 22},      {"graphic", 3, 26},
      {"boolean", 4, 0},   {"smallint", 5, 0},     {"integer", 6, 0},    {"autoinc", 6, 29},
      {"float", 7, 0},     {"money", 7, 21},       {"decimal", 8, 0},    {"bytes", 9, 0},
      {"varbytes", 9, 0},  {"time", 10, 0},        {"timestamp", 11, 0}, {"word", 12, 0},
      {"largeint", 18, 0}, {"LONGVARCHAR", 3, 22}, {"Int", 6, 0},        {"numeric", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    const auto t = TypeOfKeyword(c.keyword);
    // ASSERT returns from the test body, so an unknown keyword stops the test before the empty
    // optional is dereferenced.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->data_type, c.type);
    EXPECT_EQ(t->sub_type, c.sub);
  }
  // An unknown keyword gives an empty optional rather than throwing, so callers choose the error
  // message.
  EXPECT_FALSE(TypeOfKeyword("text").has_value());
  // The reverse lookup gives one keyword per pair: for 9/0, shared by "bytes" and "varbytes", it
  // gives "bytes".
  EXPECT_EQ(KeywordOfType(6, 29), "autoinc");
  EXPECT_EQ(KeywordOfType(9, 0), "bytes");
}

TEST(QuiramtoolSchema, ReadsFieldsIndexesAndProperties) {
  const json schema = json::parse(R"({
    "fields": [
      {"name": "id", "type": "autoinc"},
      {"name": "code", "type": "char", "size": 8, "required": true, "charcase": "upper",
       "min": "A", "description": "Code"},
      {"name": "amount", "type": "decimal", "scale": 2, "default": 0, "max": 1000.5},
      {"name": "flag", "type": "boolean", "default": true},
      {"name": "id2", "type": "guid"},
      {"name": "photo", "type": "graphic", "compression": 6},
      {"name": "notes", "type": "memo"}
    ],
    "indexes": [
      {"fields": ["id"], "primary": true},
      {"name": "by_code", "fields": ["code", "amount"], "descending_fields": ["amount"],
       "unique": true, "case_insensitive": true, "compression": "trailing"}
    ],
    "locale": 1031, "index_page_size": 8192, "blob_block_size": 1024,
    "description": "Orders", "user_major": 3, "user_minor": 7, "text_fields": ["notes"]
  })");
  // With no password the definition is not encrypted; field numbers follow the array order
  // starting at 1, so "code" gets 2.
  const TTableDefinition def = ReadSchema(schema, std::nullopt);
  ASSERT_EQ(def.Fields.size(), 7u);
  EXPECT_EQ(def.Fields[0].FieldNumber(), 1);
  EXPECT_TRUE(def.Fields[0].IsAutoInc());
  const TFieldDescriptor& code = def.Fields[1];
  EXPECT_EQ(code.FieldName(), "code");
  EXPECT_EQ(code.FieldNumber(), 2);
  EXPECT_EQ(code.FieldSize(), 8);
  EXPECT_TRUE(code.Required());
  EXPECT_EQ(code.CharCase(), kCharCaseUpper);
  EXPECT_EQ(code.MinValue(), "A");
  EXPECT_EQ(code.FieldDescription(), "Code");
  EXPECT_EQ(def.Fields[2].Scale(), 2);
  // Defaults and bounds are kept as text: the number 0 becomes "0", 1000.5 becomes "1000.5", and
  // true becomes "TRUE".
  EXPECT_EQ(def.Fields[2].DefaultValue(), "0");
  EXPECT_EQ(def.Fields[2].MaxValue(), "1000.5");
  EXPECT_EQ(def.Fields[3].DefaultValue(), "TRUE");
  EXPECT_EQ(def.Fields[4].FieldSize(), 38);  // a guid has its fixed size
  EXPECT_EQ(def.Fields[5].Compression(), 6);

  // The first index has no "name" and is still read as the primary one; "by_code" shows that
  // unlisted flags default to false.
  ASSERT_EQ(def.Indexes.size(), 2u);
  EXPECT_TRUE(def.Indexes[0].Primary);
  const TIndexDefinition& by_code = def.Indexes[1];
  EXPECT_EQ(by_code.Name, "by_code");
  EXPECT_EQ(by_code.Fields, (std::vector<std::string>{"code", "amount"}));
  EXPECT_EQ(by_code.DescendingFields, (std::vector<std::string>{"amount"}));
  EXPECT_TRUE(by_code.Unique);
  EXPECT_TRUE(by_code.CaseInsensitive);
  EXPECT_FALSE(by_code.Primary);
  EXPECT_EQ(by_code.Compression, icTrailingByte);

  EXPECT_EQ(def.LocaleID, 1031u);
  EXPECT_EQ(def.IndexPageSize, 8192);
  EXPECT_EQ(def.BlobBlockSize, 1024);
  EXPECT_EQ(def.Description, "Orders");
  EXPECT_EQ(def.UserMajorVersion, 3);
  EXPECT_EQ(def.UserMinorVersion, 7);
  EXPECT_EQ(def.TextFields, (std::vector<std::string>{"notes"}));
  EXPECT_FALSE(def.Encrypted);

  // The same schema read with a password comes out marked encrypted and carries that password.
  const TTableDefinition encrypted = ReadSchema(schema, std::string("secret"));
  EXPECT_TRUE(encrypted.Encrypted);
  EXPECT_EQ(encrypted.Password, "secret");
}

TEST(QuiramtoolSchema, LocaleByDisplayName) {
  // Taking the last entry of the engine's own locale list keeps the test free of any particular
  // locale; the schema gives the display name as a string, which must resolve to that entry's Id.
  const TLocaleEntry& some = Engine().Locales().back();
  const json schema = {{"fields", {{{"name", "a"}, {"type", "integer"}}}}, {"locale", some.Name}};
  EXPECT_EQ(ReadSchema(schema, std::nullopt).LocaleID, some.Id);
}

// A field is named by its "name" or, when that is missing, by its 1-based position ("field 1"); an
// index is named by its "name". Misspelt or extra members are refused at every level.
TEST(QuiramtoolSchema, MistakesOfTheJsonAreRefusedWithTheirPlace) {
  const struct {
    const char* schema;
    const char* expected;
  } cases[] = {
      {R"({"fields": [{"name": "a", "type": "text"}]})", "field 'a': unknown type \"text\""},
      {R"({"fields": [{"name": "a"}]})", "field 'a': \"type\" is missing"},
      {R"({"fields": [{"type": "integer"}]})", "field 1: \"name\" is missing"},
      {R"({"fields": [{"name": "a", "type": "integer", "requried": true}]})",
       "unknown member \"requried\""},
      {R"({"fields": [{"name": "a", "type": "varchar", "size": "10"}]})",
       "\"size\" must be an integer"},
      {R"({"fields": [{"name": "a", "type": "guid", "size": 20}]})", "size 38"},
      {R"({"fields": [{"name": "a", "type": "varchar", "size": 5, "charcase": "title"}]})",
       "\"charcase\""},
      {R"({"fields": [{"name": "a", "type": "blob", "compression": 10}]})",
       "\"compression\" must be from 0 to 9"},
      {R"({"fields": [{"name": "a", "type": "integer"}],
           "indexes": [{"name": "x", "fields": ["a"], "compression": "zip"}]})",
       "index 'x': \"compression\""},
      {R"({"fields": [{"name": "a", "type": "integer"}], "indexes": [{"name": "x"}]})",
       "index 'x': \"fields\" is missing"},
      {R"({"fields": [{"name": "a", "type": "integer"}], "locale": "Klingon"})", "unknown locale"},
      {R"({"fields": {}})", "\"fields\" must be an array"},
      {R"({"fields": [], "extra": 1})", "unknown member \"extra\""},
      {R"([1, 2])", "must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    try {
      ReadSchema(json::parse(c.schema), std::nullopt);
      // Reached only when ReadSchema returned; an exception of any other type escapes the handler
      // and fails the test through gtest.
      ADD_FAILURE() << "accepted";
    } catch (const TToolError& e) {
      // Matching is by substring, so the message may carry more context; the full text is printed
      // on a mismatch.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quiram::tool
