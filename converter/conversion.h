// The conversion of one project: its settings file NAME.brx says which
// table version the project's table NAME (beside it) has; a table of
// version "1.01" is upgraded to the current table format through a table
// component and the settings file is stamped "2.0". The window's Convert
// command and brannoch-convert both convert through ConvertProject, which
// works on full paths only and so does not depend on the process's working
// directory.
//
// Backups: the upgrade keeps the original files as NAME.dup, NAME.iup and
// NAME.bup. They are deleted (NAME.dup, NAME.iup, and the rebuild backups
// NAME.ibk, NAME.dbk) only when this very run converted the table and the
// upgrade's final repair mended nothing: the originals of a table that was
// damaged, or of one that an earlier run upgraded (a run cut off between the
// upgrade and the stamp), stay. NAME.bup always stays. Only files of the
// project's exact names are deleted.
//
// Owners: every file the conversion replaces or creates (the table's files,
// the settings file, the directory's lock file when the conversion made it)
// gets the owner, group and mode of the table's original data file, so that
// a conversion run by an administrator leaves the project to its user.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "converter/project.h"
#include "maintenance/upgrade_result.h"

namespace quiram {
class TQUIRAMSession;
class TQUIRAMTable;
}  // namespace quiram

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
  kConverted,       // this run upgraded the table; the settings file is stamped
  kAlreadyCurrent,  // the table was current already: stamped, every backup kept
  kNotConvertible   // TableVersion is not "1.01": nothing was touched
};

// What one conversion did.
struct TConversion {
  TConvertOutcome outcome = TConvertOutcome::kNotConvertible;
  std::string table_version;  // TableVersion as the settings file said it
  // The upgrade's own account (empty unless the upgrade ran).
  TUpgradeResult upgrade;
  // The project had no index file: the upgrade made only the default
  // primary index.
  bool index_was_missing = false;
  // Backups beside the table afterwards (full names, as they are on disk).
  std::vector<std::string> kept_backups;
  // The findings the final repair mended.
  size_t Mended() const { return upgrade.repair_findings.size(); }
};

// A conversion that cannot be made for want of room or of a directory that
// takes new files. Its text says so in the user's words.
class EConversionError : public std::runtime_error {
 public:
  enum class TKind { kDiskFull, kReadOnlyDirectory };
  EConversionError(TKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  TKind Kind() const { return kind_; }

 private:
  TKind kind_;
};

// Converts `project` with `table` (closed): reads TableVersion; when it is
// "1.01", upgrades the project's table (DatabaseName the project's
// directory, TableName NAME.dat), stamps "2.0" and deletes the backups as
// the header says. While the upgrade runs, the private directory of the
// table's session is the project's directory, so that the upgrade's
// temporary files are made on the table's own file system and renamed into
// place; its earlier value is restored afterwards (a directory too long for
// a private directory leaves it as it was). Any failure raises, and no
// later step runs: the settings file is stamped only after the upgrade
// returned, the backups are deleted only after the stamp was written.
TConversion ConvertProjectFully(const TProject& project, TQUIRAMTable& table);
// The same, for callers that need only the outcome.
TConvertOutcome ConvertProject(const TProject& project, TQUIRAMTable& table);

// What a conversion of the project would do, found without writing
// anything.
struct TConversionCheck {
  TConvertOutcome outcome = TConvertOutcome::kNotConvertible;
  std::string table_version;
  // The data file's version byte (valid when `table_read`).
  bool table_read = false;
  uint8_t from_version = 0;
  int64_t records = -1;  // active records; -1 unknown
  bool index_missing = false;
  // Bytes the conversion writes beside the table at most, and the bytes
  // free there.
  uint64_t space_needed = 0;
  uint64_t space_available = 0;
};

// Looks at the project as its conversion will, through the session the
// conversion's table uses: the settings file, the data file opened for
// exclusive use as the upgrade opens it, the table's header, its password
// (through the session and its password event), the definitions and every
// file the upgrade reads, the project's directory taking a new file, and
// the disk space. Raises what the conversion would raise (the same engine
// errors; EConversionError for a read-only directory); otherwise says what
// it would do. Writes nothing that stays.
TConversionCheck CheckProject(const TProject& project, TQUIRAMSession& session);
// Raises EConversionError when the check found less space free than the
// conversion needs.
void RequireSpace(const TProject& project, const TConversionCheck& check);

// "not enough disk space in DIR (needs N, has M)".
std::string NotEnoughSpaceText(const std::string& directory, uint64_t needs, uint64_t has);
// True when `error` is an engine error of a write that found the disk full.
bool IsDiskFull(const std::exception& error);

// "1.5 MiB", "2.0 GiB", "812 bytes".
std::string FormatBytes(uint64_t bytes);

}  // namespace quiram::converter
