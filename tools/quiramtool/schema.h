// The schema file of `quiramtool create`: a JSON object that defines a new
// table's fields, indexes and properties.
//
//   {"fields": [{"name", "type", "size", "scale", "required", "charcase",
//                "default", "min", "max", "compression", "description"}],
//    "indexes": [{"name", "fields", "descending_fields", "descending",
//                 "unique", "case_insensitive", "compression", "primary"}],
//    "locale", "index_page_size", "blob_block_size", "description",
//    "user_major", "user_minor", "text_fields"}
//
// Types are the engine's type keywords in lower case (varchar, char,
// widechar, guid, date, blob, memo, graphic, boolean, smallint, integer,
// autoinc, float, money, decimal, bytes, varbytes, time, timestamp, word,
// largeint, and their synonyms). Index compression is "none", "duplicate",
// "trailing" or "full"; a field's compression is a zlib level 0..9 (BLOB
// fields). charcase is "keep", "lower" or "upper". The locale is an LCID
// number or a locale's display name. An index without "primary" is
// secondary; without a primary index the table gets the default one on
// "RecordID". A table keeps no name for its primary index: a "name" given
// to it is dropped with a warning.
//
// Reading turns the JSON into the engine's definitions; it refuses what the
// JSON itself gets wrong (unknown members, types or names, values of the
// wrong kind) with a TToolError that says where. What the engine checks
// (names, sizes, literals, limits) it leaves to the table creation.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/table_definition.h"

namespace quiram {
class TDataCursor;
}

namespace quiram::tool {

// Type code and subtype of a type keyword (any case), or nothing.
struct TTypeKeyword {
  uint8_t data_type;
  uint8_t sub_type;
};
std::optional<TTypeKeyword> TypeOfKeyword(std::string_view keyword);
// The canonical lower-case keyword of a type code and subtype ("varchar",
// "autoinc", ...); "type N/S" for a combination without one.
std::string KeywordOfType(uint8_t data_type, uint8_t sub_type);

std::optional<TIndexCompression> IndexCompressionOfName(std::string_view name);
std::string NameOfIndexCompression(uint8_t compression);

// The table definition of a schema; a password (even an empty one, which the
// table creation refuses) makes the table encrypted under it. A schema that
// says "encrypted": true (written by SchemaOfTable for an encrypted table)
// needs a password, or `plain_copy` for a table that is not encrypted on
// purpose (which also drops a password given). What the reading accepts but
// changes (a name given to the primary index, which a table does not keep)
// is added to `warnings`, one text each.
TTableDefinition ReadSchema(const nlohmann::json& schema,
                            const std::optional<std::string>& password,
                            std::vector<std::string>* warnings = nullptr, bool plain_copy = false);

// Reads and parses a schema file (TToolError when it cannot be read or is
// not JSON), then ReadSchema.
TTableDefinition ReadSchemaFile(const std::string& path, const std::optional<std::string>& password,
                                std::vector<std::string>* warnings = nullptr,
                                bool plain_copy = false);

// The definition of an open table as a schema that ReadSchema accepts and
// that makes a table of the same fields, indexes and properties (the
// password aside: an encrypted table's schema says "encrypted": true). The default primary index on
// "RecordID" is left out, as a table without a primary index gets it.
nlohmann::ordered_json SchemaOfTable(const TDataCursor& cursor);

}  // namespace quiram::tool
