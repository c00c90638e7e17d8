// What `quiramtool info` reports about a table: the data file header as it
// is on disk, then (for a table of the current version) the field
// descriptors and index definitions as the engine reads them.
//
// The header is read straight from the data file, so that a table of an
// earlier version can be described too: for one of those the report is what
// its header says, and nothing is converted. The header of a current table is
// never enciphered; its descriptors are, for an encrypted table, and need
// the password in the session.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quiram {
class TDataDirectory;
}

namespace quiram::tool {

// Fills `report` as a JSON object: "table", "version", "version_name",
// "current", "header", and for a current table "fields" and "indexes". On
// failure `report` keeps what was read before it.
void BuildTableReport(TDataDirectory& directory, const std::string& table,
                      nlohmann::ordered_json& report);

// The report as readable text.
std::string FormatTableReport(const nlohmann::ordered_json& report);

// Writes the report (JSON or text) to `out`; when the definitions cannot
// be read, the header part is written before the error passes on.
void DescribeTable(TDataDirectory& directory, const std::string& table, bool as_json,
                   std::ostream& out);

// The tables of a directory, each with its version (an earlier one marked),
// its record count (current tables) and the size of its files.
void ListTables(TDataDirectory& directory, bool as_json, std::ostream& out);

// Raises 10498 when the table is encrypted and none of `passwords` is its
// password. Reads only the data file header, so that a damaged
// table can be checked too; a table of an earlier version needs a password
// given, which only the upgrade can check.
void CheckTablePassword(TDataDirectory& directory, const std::string& table,
                        const std::vector<std::string>& passwords);

}  // namespace quiram::tool
