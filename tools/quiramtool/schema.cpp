/*
 * Reads a JSON table schema into a TTableDefinition and writes one back from an open table.
 * ReadSchema checks the top level, then hands each field and index to ReadField and ReadIndex,
 * which report every fault through a TPlace that names where in the schema it sits. Names and
 * texts are converted into the table's code page with the schema's locale, so the locale is read
 * before any field. Counts, sizes, encryption and the order of each field's minimum, default and
 * maximum are checked after all definitions are read. SchemaOfTable goes the other way and leaves
 * out values that are at their defaults, and the keyword table serves both directions.
 */
#include "tools/quiramtool/schema.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/data_engine.h"
#include "storage/data_file.h"
#include "storage/field_literals.h"
#include "storage/field_value.h"
#include "support/charcase.h"
#include "table/cursor.h"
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

// The positions 0 to 3 are the TIndexCompression values, which IndexCompressionOfName casts from
// the position.
constexpr const char* kIndexCompressionNames[] = {"none", "duplicate", "trailing", "full"};

// Where in the schema a value sits, for messages: "field 'price'", "index 2".
class TPlace {
 public:
  explicit TPlace(std::string where) : where_(std::move(where)) {}
  // Every message carries the prefix and the place, for example "schema: field 'price': "size" is
  // missing".
  [[noreturn]] void Fail(const std::string& why) const {
    throw TToolError("schema: " + where_ + ": " + why);
  }
  const std::string& Where() const { return where_; }

  // Any member not in `known` fails, so a misspelt member is refused instead of being ignored.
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
    // Accepts signed and unsigned JSON integers; floats and strings fail.
    if (!v.is_number_integer() && !v.is_number_unsigned())
      Fail(std::string("\"") + member + "\" must be an integer");
    // An unsigned value above `max` is not read as int64, which could overflow; for example
    // 18446744073709551615 sets `above` and fails with the range message.
    const bool above = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(max);
    const int64_t n = above ? max : v.get<int64_t>();
    if (above || n < min || n > max)
      Fail(std::string("\"") + member + "\" must be from " + std::to_string(min) + " to " +
           std::to_string(max));
    return n;
  }
  // Each item must be a string, and the message for a bad item names the list member.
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
  // Numbers keep their JSON text (1.5 becomes "1.5"), and truth values become TRUE or FALSE.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  if (v.is_number()) return v.dump();
  // Fail never returns, so no value is needed after it.
  place.Fail(std::string("\"") + member + "\" must be a string, a number or true/false");
}

// A text that the table's code page cannot hold is reported at this place in the schema.
std::string ToTable(const TPlace& place, const std::string& utf8, uint32_t locale_id) {
  try {
    return TextToCodePage(utf8, locale_id);
  } catch (const TToolError& e) {
    place.Fail(e.what());
  }
}

uint32_t ReadLocale(const json& v) {
  const TPlace place("\"locale\"");
  // A number is taken as the LCID as it is (0 to UINT32_MAX); a string must be a locale name that
  // the engine knows.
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
  // From here on, messages name the field by its name instead of its number.
  place = TPlace("field '" + name + "'");
  if (!f.contains("type")) place.Fail("\"type\" is missing");
  const std::string keyword = place.Text(f["type"], "type");
  const auto type = TypeOfKeyword(keyword);
  if (!type) place.Fail("unknown type \"" + keyword + "\"");

  uint16_t size = 0;
  // Sized types, except guid, need a size from 1 to the type's maximum; an unsized type may still
  // give one from 0 to 65535, which is passed on as it is.
  if (TypeHasSize(type->data_type) && type->sub_type != kSubTypeGuid) {
    const auto most = static_cast<int64_t>(MaxSizeOf(type->data_type, type->sub_type));
    if (!f.contains("size")) place.Fail("\"size\" is missing (1 to " + std::to_string(most) + ")");
    size = static_cast<uint16_t>(place.Integer(f["size"], "size", 1, most));
  } else if (f.contains("size")) {
    size = static_cast<uint16_t>(place.Integer(f["size"], "size", 0, 65535));
  }
  // A guid always has kGuidStringSize, and a different size that is given is refused.
  if (type->data_type == kFieldTypeString && type->sub_type == kSubTypeGuid) {
    if (f.contains("size") && size != kGuidStringSize)
      place.Fail("a guid field has the size " + std::to_string(kGuidStringSize));
    size = kGuidStringSize;
  }
  uint8_t scale = 0;
  // A scale from 0 to 32 is accepted for any type, not only for decimals.
  if (f.contains("scale")) scale = static_cast<uint8_t>(place.Integer(f["scale"], "scale", 0, 32));

  // Only the name is converted to the code page here; the type and sizes go to MakeFieldDescriptor
  // unchanged.
  TFieldDescriptor d = MakeFieldDescriptor(number, ToTable(place, name, locale_id), type->data_type,
                                           type->sub_type, size, scale);
  if (f.contains("required")) d.SetRequired(place.Bool(f["required"], "required"));
  if (f.contains("charcase")) {
    const std::string c = place.Text(f["charcase"], "charcase");
    // The three words are matched without regard to case.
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
    // An absent member gives an empty text, which the setters receive like any other;
    // SchemaOfTable leaves empty texts out.
    if (!f.contains(member)) return {};
    std::string text = ToTable(place, LiteralText(place, f[member], member), locale_id);
    // The limit is measured on the converted text, in the table's code page, not on the UTF-8 that
    // was given.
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
    // The string "none" stands for 0; any other value must be an integer from 0 to 9.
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
  // The name is optional; an index without one keeps the TIndexDefinition default.
  TIndexDefinition index;
  if (x.contains("name")) {
    const std::string name = place.Text(x["name"], "name");
    place = TPlace("index '" + name + "'");
    index.Name = ToTable(place, name, locale_id);
  }
  if (!x.contains("fields")) place.Fail("\"fields\" is missing");
  // Field names are only converted here, not matched against the schema's fields.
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

// A minimum above the maximum, or a default outside them, would make every
// row (or every row that takes the default) fail; refused at creation. Words
// that take their value when a row is written (CURRENT_DATE, ...) are left
// to the engine.
void CheckLimitsInOrder(const TFieldDescriptor& field, uint32_t locale_id) {
  // Blob fields have no limits that are compared here.
  if (field.IsBlob()) return;
  // Empty texts and words that take their value at write time give nullopt and are not compared; a
  // parsed literal is padded with zeros to the field's physical size, so every compared buffer has
  // the full size.
  auto value = [&](const std::string& text) -> std::optional<std::vector<uint8_t>> {
    if (text.empty() || CurrentWordOf(text) != TCurrentWord::kNone) return std::nullopt;
    auto bytes = LiteralValue(field, text);
    if (bytes) bytes->resize(field.PhysicalSize(), 0);
    return bytes;
  };
  const auto min = value(field.MinValue());
  const auto max = value(field.MaxValue());
  const auto fallback = value(field.DefaultValue());
  const TPlace place("field '" + TextFromCodePage(field.FieldName(), locale_id) + "'");
  auto quoted = [&](const std::string& text) {
    // Not `"\"" + std::string&&`: g++ 12 at -O3 reports a false -Wrestrict
    // overlap for that form.
    return std::string("\"").append(TextFromCodePage(text, locale_id)).append("\"");
  };
  // For example min "10" and max "5" on an integer field fail here.
  if (min && max && CompareFieldValues(field, min->data(), max->data(), locale_id) > 0)
    place.Fail("\"min\" " + quoted(field.MinValue()) + " is above \"max\" " +
               quoted(field.MaxValue()));
  if (fallback && min && CompareFieldValues(field, fallback->data(), min->data(), locale_id) < 0)
    place.Fail("\"default\" " + quoted(field.DefaultValue()) + " is below \"min\" " +
               quoted(field.MinValue()));
  if (fallback && max && CompareFieldValues(field, fallback->data(), max->data(), locale_id) > 0)
    place.Fail("\"default\" " + quoted(field.DefaultValue()) + " is above \"max\" " +
               quoted(field.MaxValue()));
}

}  // namespace

// The first entry that matches without regard to case wins: "INT" gives an integer.
std::optional<TTypeKeyword> TypeOfKeyword(std::string_view keyword) {
  for (const TKeywordEntry& e : kKeywords)
    if (SameTextNoCase(e.keyword, keyword)) return e.type;
  return std::nullopt;
}

std::string KeywordOfType(uint8_t data_type, uint8_t sub_type) {
  // For each type and subtype pair the first entry in the table gives the keyword, so a fixed-char
  // string comes back as "char", not "character".
  for (const TKeywordEntry& e : kKeywords)
    if (e.type.data_type == data_type && e.type.sub_type == sub_type) return e.keyword;
  // VarBytes has no entry in the keyword table, so it gets its own text; any other unknown pair is
  // written as "type 7/0", the two codes as numbers.
  if (data_type == kFieldTypeVarBytes && sub_type == kSubTypeNone) return "varbytes (15)";
  return "type " + std::to_string(data_type) + "/" + std::to_string(sub_type);
}

std::optional<TIndexCompression> IndexCompressionOfName(std::string_view name) {
  for (uint8_t i = 0; i < 4; ++i)
    if (SameTextNoCase(kIndexCompressionNames[i], name)) return static_cast<TIndexCompression>(i);
  return std::nullopt;
}

std::string NameOfIndexCompression(uint8_t compression) {
  // Codes past the four names are written as numbers.
  if (compression < 4) return kIndexCompressionNames[compression];
  return std::to_string(compression);
}

TTableDefinition ReadSchema(const json& schema, const std::optional<std::string>& password,
                            std::vector<std::string>* warnings, bool plain_copy) {
  const TPlace top("top level");
  if (!schema.is_object()) top.Fail("the schema must be a JSON object");
  top.CheckMembers(schema, {"fields", "indexes", "locale", "index_page_size", "blob_block_size",
                            "description", "user_major", "user_minor", "text_fields", "encrypted"});
  TTableDefinition def;
  // Read before the fields, because every name and text is converted with it; without it LocaleID
  // keeps its default.
  if (schema.contains("locale")) def.LocaleID = ReadLocale(schema["locale"]);
  if (!schema.contains("fields") || !schema["fields"].is_array())
    top.Fail("\"fields\" must be an array of field definitions");
  int number = 0;
  // Fields are numbered from 1 in the order of the array, and messages before a field's name is
  // read use that number.
  for (const json& f : schema["fields"]) def.Fields.push_back(ReadField(f, ++number, def.LocaleID));
  if (schema.contains("indexes")) {
    if (!schema["indexes"].is_array()) top.Fail("\"indexes\" must be an array");
    number = 0;
    for (const json& x : schema["indexes"]) {
      TIndexDefinition index = ReadIndex(x, ++number, def.LocaleID);
      // A table stores no name for its primary index; schemas written for
      // other tools often give one. It is dropped with a warning, so that
      // no later "--index NAME" looks for it unwarned.
      if (index.Primary && !index.Name.empty()) {
        // The warning quotes the name as the schema gave it in UTF-8, not the converted one.
        if (warnings != nullptr)
          warnings->push_back("the schema names the primary index '" +
                              x["name"].get<std::string>() +
                              "'; the table format keeps no name for the primary index, so the "
                              "name is dropped (commands use the primary index when --index is "
                              "not given)");
        index.Name.clear();
      }
      def.Indexes.push_back(std::move(index));
    }
  }
  // Counts are checked only after every definition has been read, so a fault inside a field or an
  // index is reported first.
  if (def.Fields.size() > kMaxFieldCount)
    top.Fail("a table has at most " + std::to_string(kMaxFieldCount) + " fields");
  size_t secondary = 0;
  // Only the non-primary indexes count against the limit.
  for (const TIndexDefinition& index : def.Indexes) secondary += index.Primary ? 0 : 1;
  if (secondary > kMaxIndexCount)
    top.Fail("a table has at most " + std::to_string(kMaxIndexCount) + " secondary indexes");
  if (schema.contains("index_page_size"))
    def.IndexPageSize = static_cast<int32_t>(top.Integer(
        schema["index_page_size"], "index_page_size", kMinIndexPageSize, kMaxIndexPageSize));
  if (schema.contains("blob_block_size"))
    def.BlobBlockSize = static_cast<int32_t>(top.Integer(
        schema["blob_block_size"], "blob_block_size", kMinBlobBlockSize, kMaxBlobBlockSize));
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
  // A schema of an encrypted table makes an encrypted table, under the
  // password given: a copy is never deciphered unasked.
  const bool encrypted = schema.contains("encrypted") && top.Bool(schema["encrypted"], "encrypted");
  // An encrypted schema needs a password unless a plain copy is asked for; a password that is
  // given makes the table encrypted even when the schema is not, again unless it is a plain copy.
  if (encrypted && !password && !plain_copy)
    throw TToolError(
        "the schema is of an encrypted table: give the new table's password (--password, "
        "--password-file or QUIRAM_PASSWORD), or --no-encryption for a copy that is not "
        "encrypted");
  if (password && !plain_copy) {
    def.Encrypted = true;
    def.Password = *password;
  }
  // Done last, with the fields as they were fully read.
  for (const TFieldDescriptor& field : def.Fields) CheckLimitsInOrder(field, def.LocaleID);
  return def;
}

TTableDefinition ReadSchemaFile(const std::string& path, const std::optional<std::string>& password,
                                std::vector<std::string>* warnings, bool plain_copy) {
  std::error_code ec;
  // The error code keeps a failed check from raising; a path that cannot be read fails at the open
  // below instead.
  if (std::filesystem::is_directory(path, ec))
    throw TToolError("'" + path + "' is a directory; --schema names a schema file (JSON)");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TToolError("cannot read the schema file '" + path + "'");
  json schema;
  try {
    schema = json::parse(in);
  } catch (const json::parse_error& e) {
    throw TToolError("the schema file '" + path + "' is not valid JSON: " + e.what());
  }
  return ReadSchema(schema, password, warnings, plain_copy);
}

// ordered_json keeps the members in the order they are set, so the schema reads fields first.
nlohmann::ordered_json SchemaOfTable(const TDataCursor& cursor) {
  using nlohmann::ordered_json;
  const uint32_t locale = cursor.LocaleID();
  auto text = [&](const std::string& t) { return TextFromCodePage(t, locale); };
  ordered_json schema;
  ordered_json fields = ordered_json::array();
  for (const TFieldDescriptor& d : cursor.Fields()) {
    ordered_json f;
    f["name"] = text(d.FieldName());
    f["type"] = KeywordOfType(d.DataType(), d.SubType());
    // A size is written only where ReadField requires one, so the schema reads back unchanged.
    if (TypeHasSize(d.DataType()) && d.SubType() != kSubTypeGuid) f["size"] = d.FieldSize();
    if (d.DataType() == kFieldTypeBCD) f["scale"] = d.Scale();
    if (d.Required()) f["required"] = true;
    if (d.DataType() == kFieldTypeString && d.CharCase() != kCharCaseKeep)
      f["charcase"] = d.CharCase() == kCharCaseLower ? "lower" : "upper";
    if (!d.DefaultValue().empty()) f["default"] = text(d.DefaultValue());
    if (!d.MinValue().empty()) f["min"] = text(d.MinValue());
    if (!d.MaxValue().empty()) f["max"] = text(d.MaxValue());
    if (d.Compression() != 0) f["compression"] = d.Compression();
    if (!d.FieldDescription().empty()) f["description"] = text(d.FieldDescription());
    fields.push_back(f);
  }
  schema["fields"] = fields;

  ordered_json indexes = ordered_json::array();
  // Slot 0 is the primary index and slots 1 to SecondaryIndexCount are the secondary ones, hence
  // the inclusive bound.
  for (int slot = 0; slot <= cursor.SecondaryIndexCount(); ++slot) {
    const TIndexInfo info = cursor.IndexInfo(slot);
    // An unnamed primary index on the record ID field alone is left out of the schema.
    const bool default_primary = slot == 0 && info.Name.empty() && info.FieldNumbers.size() == 1 &&
                                 info.FieldNumbers[0] == kRecordIDFieldNumber;
    if (default_primary) continue;
    ordered_json x;
    if (!info.Name.empty()) x["name"] = text(info.Name);
    ordered_json names = ordered_json::array();
    ordered_json descending = ordered_json::array();
    // Starts true only when there are fields; if every field is descending, one "descending": true
    // replaces the list.
    bool all_descending = !info.FieldNumbers.empty();
    for (size_t i = 0; i < info.FieldNumbers.size(); ++i) {
      const std::string name = text(cursor.Field(info.FieldNumbers[i]).FieldName());
      names.push_back(name);
      const bool down = i < info.DescendingFields.size() && info.DescendingFields[i];
      if (down) descending.push_back(name);
      all_descending = all_descending && down;
    }
    x["fields"] = names;
    if (all_descending)
      x["descending"] = true;
    else if (!descending.empty())
      x["descending_fields"] = descending;
    if (slot == 0) x["primary"] = true;
    // Unique is written only for secondary indexes.
    if (slot != 0 && info.Unique) x["unique"] = true;
    if (info.CaseInsensitive) x["case_insensitive"] = true;
    if (info.Compression != 0) x["compression"] = NameOfIndexCompression(info.Compression);
    indexes.push_back(x);
  }
  if (!indexes.empty()) schema["indexes"] = indexes;

  const TDataFile& data = cursor.Table()->DataFile();
  // Locale 0 is left out, and blob_block_size is written only for a table with blob fields.
  if (locale != 0) schema["locale"] = locale;
  schema["index_page_size"] = data.IndexPageSize();
  if (cursor.HasBlobFields()) schema["blob_block_size"] = data.BlobBlockSize();
  if (!data.Description().empty()) schema["description"] = text(data.Description());
  schema["user_major"] = data.UserMajorVersion();
  schema["user_minor"] = data.UserMinorVersion();
  // Only the flag is written, never the password, so ReadSchema then asks for a password or a
  // plain copy.
  if (data.Encrypted()) schema["encrypted"] = true;
  return schema;
}

}  // namespace quiram::tool
