// The conversion of one project: its settings file NAME.brx says which
// table version the project's table NAME (beside it) has; a table of
// version "1.01" is upgraded to the current table format through a table
// component, the settings file is stamped "2.0" and the upgrade's data and
// index backups and any rebuild backups are deleted. The window's Convert
// command and brannoch-convert both convert through ConvertProject.
#pragma once

#include <array>
#include <string>
#include <string_view>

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
// Deleted after a conversion, in this order; the BLOB file's backups stay.
inline constexpr std::array<const char*, 4> kDeletedBackupExtensions = {"dup", "iup", "ibk", "dbk"};

// The bare name of a companion file of the project whose settings file is
// `settings_path`: the path without its last three characters, `extension`
// (three letters, no dot) appended, then only the part after the last
// separator. "/proj/NAME.brx" with "dat" gives "NAME.dat".
std::string CompanionFileName(std::string_view settings_path, std::string_view extension);

// TableVersion of section Program; empty when the file, section or key is
// missing.
std::string ReadTableVersion(const std::string& settings_path);
void WriteTableVersion(const std::string& settings_path, std::string_view version);

enum class TConvertOutcome {
  kConverted,      // upgraded (or already current), stamped, backups deleted
  kNotConvertible  // TableVersion is not "1.01": nothing was touched
};

// Converts the project whose settings file is `settings_path` with `table`
// (closed): reads TableVersion; when it is "1.01", upgrades the table of
// `project_directory` named by the settings file, stamps "2.0" and deletes
// the backups NAME.dup, NAME.iup, NAME.ibk and NAME.dbk by their bare names,
// that is in the current working directory, which the caller keeps on the
// project directory. Any failure raises, and no later step runs: the
// settings file is stamped only after the upgrade returned, the backups are
// deleted only after the stamp was written.
TConvertOutcome ConvertProject(const std::string& settings_path,
                               const std::string& project_directory, TQUIRAMTable& table);

}  // namespace quiram::converter
