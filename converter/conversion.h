// The conversion of one project, and the one door to it: the window's
// Convert command, brannoch-convert and quiramtool upgrade all convert
// through Convert, share its plan, refusals, space check and handling of
// long directories, and differ only in its options (quiramtool upgrade
// neither reads nor stamps a settings file and deletes no backup). A
// project's settings file NAME.brx says which table version the project's
// table NAME (beside it) has; a table of version "1.01" is upgraded to the
// current table format and the settings file is stamped "2.0". Everything
// works on full paths, so nothing depends on the process's working
// directory.
//
// Backups: the upgrade keeps the original files under its backup names
// (NAME.dup, NAME.iup, NAME.bup, the engine's upgrade extensions) and says
// which it left. Those of the data and index files and the rebuild backups
// of the same two files (the engine's backup extensions: NAME.dbk,
// NAME.ibk) are deleted only when this very run converted the table and the
// upgrade's final repair mended nothing: the originals of a table that was
// damaged, or of one that an earlier run upgraded (a run cut off between
// the upgrade and the stamp), stay. The BLOB file's backups always stay.
// Only files of the project's exact names are deleted.
//
// Owners: the upgrade gives every file it writes the owner, group and mode
// of the table's original data file; the conversion does the same for the
// settings file it stamps and the directory's lock file when it made it, so
// that a conversion run by an administrator leaves the project to its user.
#pragma once

#include <cstdint>
#include <functional>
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
  kConverted,       // the table was upgraded (a dry run: would be)
  kAlreadyCurrent,  // the table was current already (a dry run: would be stamped only)
  kNotConvertible   // TableVersion is not "1.01": nothing was touched
};

struct TConversion;

// What differs between the doors that convert.
struct TConvertOptions {
  // The settings file decides (only "1.01" converts) and is stamped "2.0"
  // after the upgrade. Without it the table is upgraded whatever the
  // settings file says, and the file is neither read nor written.
  bool use_settings = true;
  // After a conversion whose final repair mended nothing, the originals
  // (but the BLOB file's) and the rebuild backups are deleted.
  bool delete_backups = true;
  // The plan, its refusal and the space check only: nothing is written.
  bool dry_run = false;
  // The plan counts the active records (reads every record slot).
  bool count_records = false;
  // The table component that upgrades, with its events (it must be on
  // `session`); null: one of the conversion's own.
  TQUIRAMTable* table = nullptr;
  // Called once the plan is known, before anything is written.
  std::function<void(const TConversion&)> planned = nullptr;
};

// What one conversion did (or a dry run would do).
struct TConversion {
  TConvertOutcome outcome = TConvertOutcome::kNotConvertible;
  std::string table_version;  // TableVersion as the settings file said it
  // The plan: the data file's version byte (valid when `version_read`),
  // its active records (-1 unknown), whether the index file is missing,
  // and the bytes the conversion writes at most against those free.
  bool version_read = false;
  uint8_t from_version = 0;
  int64_t records = -1;
  bool index_missing = false;
  uint64_t space_needed = 0;
  uint64_t space_available = 0;
  // The upgrade's own account (empty unless the upgrade ran).
  TUpgradeResult upgrade;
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

// Converts `project` through `session`, in this order: decides (the
// settings file's TableVersion, unless options say otherwise), plans the
// upgrade (upgrade_plan.h: the table opened as the upgrade opens it, its
// password through the session and its password event, the checks, the
// backups and the space), raises what the upgrade would refuse, checks
// that the directory takes new files and has room for them, and then
// (unless a dry run) upgrades the table through a table component
// (DatabaseName the project's directory, TableName NAME.dat), stamps "2.0"
// and deletes the backups as the header says. While the upgrade runs, the
// session's private directory is the project's directory, so that the
// upgrade's temporary files are made on the table's own file system; a
// directory too long for a private directory leaves it as it was. Any
// failure raises and no later step runs.
TConversion Convert(const TProject& project, TQUIRAMSession& session,
                    const TConvertOptions& options = {});

// "not enough disk space in DIR (needs N, has M)".
std::string NotEnoughSpaceText(const std::string& directory, uint64_t needs, uint64_t has);
// True when `error` is an engine error of a write that found the disk full.
bool IsDiskFull(const std::exception& error);

// "1.5 MiB", "2.0 GiB", "812 bytes".
std::string FormatBytes(uint64_t bytes);

}  // namespace quiram::converter
