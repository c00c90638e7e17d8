#include "tools/quiramtool/schema.h"

#include <fstream>
#include <set>
#include <sstream>

#include "engine/data_engine.h"
#include "support/charcase.h"
#include "tools/quiramtool/tool_error.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::json;

namespace {

struct TKeywordEntry {
  const char* keyword;
  TTypeKeyword type;
};

// The first entry of each type code and subtype is its canonical keyword.
constexpr TKeywordEntry kKeywords[] = {
    {"varchar", {kFieldTypeString, kSubTypeNone}},
    {"char", {kFieldTypeString, kSubTypeFixedChar}},
    {"character", {kFieldTypeString, kSubTypeFixedChar}},
    {"widechar", {kFieldTypeString, kSubTypeWideString}},
    {"guid", {kFieldTypeString, kSubTypeGuid}},
    {"date", {kFieldTypeDate, kSubTypeNone}},
    {"blob", {kFieldTypeBlob, kSubTypeNone}},
    {"longvarbinary", {kFieldTypeBlob, kSubTypeNone}},
    {"memo", {kFieldTypeBlob, kSubTypeMemo}},
    {"longvarchar", {kFieldTypeBlob, kSubTypeMemo}},
    {"graphic", {kFieldTypeBlob, kSubTypeGraphic}},
    {"boolean", {kFieldTypeBoolean, kSubTypeNone}},
    {"bool", {kFieldTypeBoolean, kSubTypeNone}},
    {"bit", {kFieldTypeBoolean, kSubTypeNone}},
    {"smallint", {kFieldTypeSmallInt, kSubTypeNone}},
    {"integer", {kFieldTypeInteger, kSubTypeNone}},
    {"int", {kFieldTypeInteger, kSubTypeNone}},
    {"autoinc", {kFieldTypeInteger, kSubTypeAutoInc}},
    {"float", {kFieldTypeFloat, kSubTypeNone}},
    {"money", {kFieldTypeFloat, kSubTypeMoney}},
    {"decimal", {kFieldTypeBCD, kSubTypeNone}},
    {"numeric", {kFieldTypeBCD, kSubTypeNone}},
    {"bytes", {kFieldTypeBytes, kSubTypeNone}},
    {"varbytes", {kFieldTypeBytes, kSubTypeNone}},
    {"binary", {kFieldTypeBytes, kSubTypeNone}},
    {"varbinary", {kFieldTypeBytes, kSubTypeNone}},
    {"time", {kFieldTypeTime, kSubTypeNone}},
    {"timestamp", {kFieldTypeTimestamp, kSubTypeNone}},
    {"word", {kFieldTypeWord, kSubTypeNone}},
    {"largeint", {kFieldTypeLargeInt, kSubTypeNone}},
};

constexpr const char* kIndexCompressionNames[] = {"none", "duplicate", "trailing", "full"};

// Where in the schema a value sits, for messages: "field 'price'", "index 2".
class TPlace {
 public:
  explicit TPlace(std::string where) : where_(std::move(where)) {}
  [[noreturn]] void Fail(const std::string& why) const {
    throw TToolError("schema: " + where_ + ": " + why);
  }
  const std::string& Where() const { return where_; }

  void CheckMembers(const json& object, std::initializer_list<const char*> known) const {
    for (const auto& [key, value] : object.items()) {
      bool found = false;
      for (const char* k : known) found = found || key == k;
      if (!found) Fail("unknown member \"" + key + "\"");
    }
  }
  std::string Text(const json& v, const char* member) const {
    if (!v.is_string()) Fail(std::string("\"") + member + "\" must be a string");
    return v.get<std::string>();
  }
  bool Bool(const json& v, const char* member) const {
    if (!v.is_boolean()) Fail(std::string("\"") + member + "\" must be true or false");
    return v.get<bool>();
  }
  int64_t Integer(const json& v, const char* member, int64_t min, int64_t max) const {
    if (!v.is_number_integer() && !v.is_number_unsigned())
      Fail(std::string("\"") + member + "\" must be an integer");
    const bool above = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(max);
    const int64_t n = above ? max : v.get<int64_t>();
    if (above || n < min || n > max)
      Fail(std::string("\"") + member + "\" must be from " + std::to_string(min) + " to " +
           std::to_string(max));
    return n;
  }
  std::vector<std::string> TextList(const json& v, const char* member) const {
    if (!v.is_array()) Fail(std::string("\"") + member + "\" must be an array of names");
    std::vector<std::string> out;
    for (const json& item : v) out.push_back(Text(item, member));
    return out;
  }

 private:
  std::string where_;
};

// A literal of a definition (default, minimum, maximum): a string as it is,
// a number or a truth value as the engine's literal text.
std::string LiteralText(const TPlace& place, const json& v, const char* member) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  if (v.is_number()) return v.dump();
  place.Fail(std::string("\"") + member + "\" must be a string, a number or true/false");
}

std::string ToTable(const TPlace& place, const std::string& utf8, uint32_t locale_id) {
  try {
    return TextToCodePage(utf8, locale_id);
  } catch (const TToolError& e) {
    place.Fail(e.what());
  }
}

uint32_t ReadLocale(const json& v) {
  const TPlace place("\"locale\"");
  if (v.is_number_integer() || v.is_number_unsigned())
    return static_cast<uint32_t>(place.Integer(v, "locale", 0, UINT32_MAX));
  if (!v.is_string()) place.Fail("must be an LCID number or a locale name");
  const std::string name = v.get<std::string>();
  if (!Engine().LocaleExists(name)) place.Fail("unknown locale \"" + name + "\"");
  return Engine().LocaleIdOf(name);
}

TFieldDescriptor ReadField(const json& f, int number, uint32_t locale_id) {
  TPlace place("field " + std::to_string(number));
  if (!f.is_object()) place.Fail("must be an object");
  place.CheckMembers(f, {"name", "type", "size", "scale", "required", "charcase", "default", "min",
                         "max", "compression", "description"});
  if (!f.contains("name")) place.Fail("\"name\" is missing");
  const std::string name = place.Text(f["name"], "name");
  place = TPlace("field '" + name + "'");
  if (!f.contains("type")) place.Fail("\"type\" is missing");
  const std::string keyword = place.Text(f["type"], "type");
  const auto type = TypeOfKeyword(keyword);
  if (!type) place.Fail("unknown type \"" + keyword + "\"");

  uint16_t size = 0;
  if (f.contains("size")) size = static_cast<uint16_t>(place.Integer(f["size"], "size", 0, 65535));
  if (type->data_type == kFieldTypeString && type->sub_type == kSubTypeGuid) {
    if (f.contains("size") && size != kGuidStringSize)
      place.Fail("a guid field has the size " + std::to_string(kGuidStringSize));
    size = kGuidStringSize;
  }
  uint8_t scale = 0;
  if (f.contains("scale")) scale = static_cast<uint8_t>(place.Integer(f["scale"], "scale", 0, 32));

  TFieldDescriptor d = MakeFieldDescriptor(number, ToTable(place, name, locale_id), type->data_type,
                                           type->sub_type, size, scale);
  if (f.contains("required")) d.SetRequired(place.Bool(f["required"], "required"));
  if (f.contains("charcase")) {
    const std::string c = place.Text(f["charcase"], "charcase");
    if (SameTextNoCase(c, "keep"))
      d.SetCharCase(kCharCaseKeep);
    else if (SameTextNoCase(c, "lower"))
      d.SetCharCase(kCharCaseLower);
    else if (SameTextNoCase(c, "upper"))
      d.SetCharCase(kCharCaseUpper);
    else
      place.Fail("\"charcase\" must be \"keep\", \"lower\" or \"upper\"");
  }
  // Texts of the descriptor hold at most 100 characters; a longer one is an
  // error here rather than a silently shortened definition.
  auto literal = [&](const char* member) -> std::string {
    if (!f.contains(member)) return {};
    std::string text = ToTable(place, LiteralText(place, f[member], member), locale_id);
    if (text.size() > kMaxValueTextLength)
      place.Fail(std::string("\"") + member + "\" is longer than " +
                 std::to_string(kMaxValueTextLength) + " characters");
    return text;
  };
  d.SetDefaultValue(literal("default"));
  d.SetMinValue(literal("min"));
  d.SetMaxValue(literal("max"));
  if (f.contains("description")) {
    const std::string text = ToTable(place, place.Text(f["description"], "description"), locale_id);
    if (text.size() > kMaxDescriptionLength)
      place.Fail("\"description\" is longer than " + std::to_string(kMaxDescriptionLength) +
                 " characters");
    d.SetFieldDescription(text);
  }
  if (f.contains("compression")) {
    const json& c = f["compression"];
    if (c.is_string() && c == "none")
      d.SetCompression(0);
    else
      d.SetCompression(static_cast<uint8_t>(place.Integer(c, "compression", 0, 9)));
  }
  return d;
}

TIndexDefinition ReadIndex(const json& x, int number, uint32_t locale_id) {
  TPlace place("index " + std::to_string(number));
  if (!x.is_object()) place.Fail("must be an object");
  place.CheckMembers(x, {"name", "fields", "descending_fields", "descending", "unique",
                         "case_insensitive", "compression", "primary"});
  TIndexDefinition index;
  if (x.contains("name")) {
    const std::string name = place.Text(x["name"], "name");
    place = TPlace("index '" + name + "'");
    index.Name = ToTable(place, name, locale_id);
  }
  if (!x.contains("fields")) place.Fail("\"fields\" is missing");
  for (const std::string& f : place.TextList(x["fields"], "fields"))
    index.Fields.push_back(ToTable(place, f, locale_id));
  if (x.contains("descending_fields"))
    for (const std::string& f : place.TextList(x["descending_fields"], "descending_fields"))
      index.DescendingFields.push_back(ToTable(place, f, locale_id));
  if (x.contains("descending")) index.Descending = place.Bool(x["descending"], "descending");
  if (x.contains("unique")) index.Unique = place.Bool(x["unique"], "unique");
  if (x.contains("case_insensitive"))
    index.CaseInsensitive = place.Bool(x["case_insensitive"], "case_insensitive");
  if (x.contains("primary")) index.Primary = place.Bool(x["primary"], "primary");
  if (x.contains("compression")) {
    const std::string name = place.Text(x["compression"], "compression");
    const auto c = IndexCompressionOfName(name);
    if (!c) place.Fail("\"compression\" must be \"none\", \"duplicate\", \"trailing\" or \"full\"");
    index.Compression = *c;
  }
  return index;
}

}  // namespace

std::optional<TTypeKeyword> TypeOfKeyword(std::string_view keyword) {
  for (const TKeywordEntry& e : kKeywords)
    if (SameTextNoCase(e.keyword, keyword)) return e.type;
  return std::nullopt;
}

std::string KeywordOfType(uint8_t data_type, uint8_t sub_type) {
  for (const TKeywordEntry& e : kKeywords)
    if (e.type.data_type == data_type && e.type.sub_type == sub_type) return e.keyword;
  if (data_type == kFieldTypeVarBytes && sub_type == kSubTypeNone) return "varbytes (15)";
  return "type " + std::to_string(data_type) + "/" + std::to_string(sub_type);
}

std::optional<TIndexCompression> IndexCompressionOfName(std::string_view name) {
  for (uint8_t i = 0; i < 4; ++i)
    if (SameTextNoCase(kIndexCompressionNames[i], name)) return static_cast<TIndexCompression>(i);
  return std::nullopt;
}

std::string NameOfIndexCompression(uint8_t compression) {
  if (compression < 4) return kIndexCompressionNames[compression];
  return std::to_string(compression);
}

TTableDefinition ReadSchema(const json& schema, const std::optional<std::string>& password) {
  const TPlace top("top level");
  if (!schema.is_object()) top.Fail("the schema must be a JSON object");
  top.CheckMembers(schema, {"fields", "indexes", "locale", "index_page_size", "blob_block_size",
                            "description", "user_major", "user_minor", "text_fields"});
  TTableDefinition def;
  if (schema.contains("locale")) def.LocaleID = ReadLocale(schema["locale"]);
  if (!schema.contains("fields") || !schema["fields"].is_array())
    top.Fail("\"fields\" must be an array of field definitions");
  int number = 0;
  for (const json& f : schema["fields"]) def.Fields.push_back(ReadField(f, ++number, def.LocaleID));
  if (schema.contains("indexes")) {
    if (!schema["indexes"].is_array()) top.Fail("\"indexes\" must be an array");
    number = 0;
    for (const json& x : schema["indexes"])
      def.Indexes.push_back(ReadIndex(x, ++number, def.LocaleID));
  }
  if (schema.contains("index_page_size"))
    def.IndexPageSize = static_cast<int32_t>(
        top.Integer(schema["index_page_size"], "index_page_size", 0, INT32_MAX));
  if (schema.contains("blob_block_size"))
    def.BlobBlockSize = static_cast<int32_t>(
        top.Integer(schema["blob_block_size"], "blob_block_size", 0, INT32_MAX));
  if (schema.contains("description")) {
    def.Description = ToTable(top, top.Text(schema["description"], "description"), def.LocaleID);
    if (def.Description.size() > kMaxDescriptionLength)
      top.Fail("\"description\" is longer than " + std::to_string(kMaxDescriptionLength) +
               " characters");
  }
  if (schema.contains("user_major"))
    def.UserMajorVersion =
        static_cast<uint16_t>(top.Integer(schema["user_major"], "user_major", 0, 65535));
  if (schema.contains("user_minor"))
    def.UserMinorVersion =
        static_cast<uint16_t>(top.Integer(schema["user_minor"], "user_minor", 0, 65535));
  if (schema.contains("text_fields"))
    for (const std::string& f : top.TextList(schema["text_fields"], "text_fields"))
      def.TextFields.push_back(ToTable(top, f, def.LocaleID));
  if (password) {
    def.Encrypted = true;
    def.Password = *password;
  }
  return def;
}

TTableDefinition ReadSchemaFile(const std::string& path,
                                const std::optional<std::string>& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TToolError("cannot read the schema file '" + path + "'");
  json schema;
  try {
    schema = json::parse(in);
  } catch (const json::parse_error& e) {
    throw TToolError("the schema file '" + path + "' is not valid JSON: " + e.what());
  }
  return ReadSchema(schema, password);
}

}  // namespace quiram::tool
