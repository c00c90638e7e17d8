// The conversion of one project: its settings file NAME.brx says which
// table version the project's table NAME (beside it) has; a table of
// version "1.01" is upgraded to the current table format through a table
// component, the settings file is stamped "2.0" and the upgrade's data and
// index backups and any rebuild backups are deleted. The window's Convert
// command and brannoch-convert both convert through ConvertProject, which
// works on full paths only and so does not depend on the process's working
// directory.
#pragma once

#include <string>
#include <string_view>

#include "converter/project.h"

namespace quiram {
class TQUIRAMTable;
}

namespace quiram::converter {

inline constexpr const char* kProgramSection = "Program";
inline constexpr const char* kTableVersionKey = "TableVersion";
// The one settings value that allows a conversion, and the stamp after it.
inline constexpr const char* kConvertibleVersion = "1.01";
inline constexpr const char* kConvertedVersion = "2.0";
inline constexpr const char* kSettingsMask = "*.brx";
inline constexpr const char* kNotInCorrectFormat =
    "I can not convert tables, because they are not in correct format!";
// TableVersion of section Program; empty when the file, section or key is
// missing.
std::string ReadTableVersion(const std::string& settings_path);
void WriteTableVersion(const std::string& settings_path, std::string_view version);

enum class TConvertOutcome {
  kConverted,      // upgraded (or already current), stamped, backups deleted
  kNotConvertible  // TableVersion is not "1.01": nothing was touched
};

// Converts `project` with `table` (closed): reads TableVersion; when it is
// "1.01", upgrades the project's table (DatabaseName the project's
// directory, TableName NAME.dat), stamps "2.0" and deletes the backups
// NAME.dup, NAME.iup, NAME.ibk and NAME.dbk by their full paths. While the
// upgrade runs, the private directory of the table's session is the
// project's directory, so that the upgrade's temporary files are made on
// the table's own file system and renamed into place; its earlier value is
// restored afterwards (a directory too long for a private directory leaves
// it as it was). Any failure raises, and no later step runs: the settings
// file is stamped only after the upgrade returned, the backups are deleted
// only after the stamp was written.
TConvertOutcome ConvertProject(const TProject& project, TQUIRAMTable& table);

}  // namespace quiram::converter
