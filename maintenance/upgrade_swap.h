// Putting the converted files in place, safely against crashes.
//
// Each new file is flushed to disk and closed, then swapped in: the old file
// is renamed to its backup name (NAME.dup, NAME.iup, NAME.bup), the new file
// (under its temporary name) to the old file's name, and the directory is
// synced after each rename.
//
// While the conversions, the swaps and the final repair run, a marker file
// NAME.uip lies beside the table. Before it is written, backups left by an
// earlier upgrade are removed, so that every backup present while the marker
// exists is an original file of this upgrade. The marker is removed only
// when the upgraded table is complete and on disk. It names each file's
// plan, so an upgrade that finds it puts the originals back from those
// backups, removes a file that the table did not have before, and then
// starts afresh.
//
// Temporary files: each converted file is written under a temporary name
// (in the session's private directory, which may hold other tables, some of
// them with number names). The marker names each one, durably, before the
// file is made, and again once it has been swapped in and its name is free.
// Undoing removes exactly the files the marker names and has not seen
// swapped in; nothing is ever removed because its name looks like a
// temporary one. (A named file is removed only when it is a plain file with
// a name as the upgrade makes them, so that a marker written by anyone else
// cannot make it remove anything else.)
//
// Names: a backup is the table's own when its name before the extension is
// the table's (as named, or as its file lies on disk); a file that differs
// from a backup name in case only and is not the table's belongs to another
// table, and an upgrade that would need its place is refused before any of
// the table's files is replaced, that file untouched.
//
// Owners (file_owner.h): every file the upgrade puts in place (each new
// file, the marker) gets the owner, group and permission bits of the
// table's original file before anyone can see it under its name, and the
// completed upgrade hands every file it wrote to the owner of the original
// data file.
#pragma once

#include <string>
#include <vector>

#include "maintenance/file_owner.h"
#include "maintenance/upgrade_context.h"

namespace quiram {

// The marker's extension (beside NAME.dat: NAME.uip).
inline constexpr const char* kUpgradeMarkerExtension = ".uip";

// One of the table's files: its name, the kind and backup extensions, and
// what the upgrade does with it.
struct TUpgradedFile {
  enum class TPlan {
    kSwap,    // converted and swapped: the backup holds the original
    kAbsent,  // the table had none; one found later was made by this upgrade
    kKeep,    // left as it is
  };
  std::string name;        // the table file, e.g. /db/NAME.dat
  std::string kind_ext;    // ".dat", ".idx", ".blb"
  std::string backup_ext;  // ".dup", ".iup", ".bup"
  TPlan plan = TPlan::kSwap;
  std::string BackupName() const;
};

// Swaps `new_name` (closed, flushed) in for file.name, keeping the old file
// under the backup name. The new file takes the old file's owner and mode
// first.
void SwapUpgradedFile(const TUpgradeContext& context, const TUpgradedFile& file,
                      const std::string& new_name);

// While an upgrade runs, it holds the marker open with an exclusive lock, so
// that another process never takes a running upgrade for one cut off.
class TUpgradeMarker {
 public:
  TUpgradeMarker(const TUpgradeContext& context, const std::string& data_file_name);
  ~TUpgradeMarker();
  TUpgradeMarker(const TUpgradeMarker&) = delete;
  TUpgradeMarker& operator=(const TUpgradeMarker&) = delete;

  bool Exists() const;
  // Removes the backups of `files` left by an earlier upgrade, then writes
  // the marker durably.
  void Begin(const std::vector<TUpgradedFile>& files);
  // Names the temporary file `name` in the held marker, durably; called
  // before the file is made.
  void AddTemporary(const std::string& name);
  // The temporary file `name` has been swapped in: its name is no longer
  // this upgrade's.
  void TemporaryPlaced(const std::string& name);
  // The temporary files that the last RestoreOriginals or Undo removed.
  const std::vector<std::string>& RemovedTemporaries() const { return removed_temporaries_; }
  // Removes the marker durably (the upgrade is complete).
  void End();
  // When the marker exists: removes the temporary files it names, puts
  // every original of `files` back from its backup as the marker's plans
  // say, then removes the marker. True when it
  // did so. A marker that another upgrade holds is an error (the table is in
  // use).
  bool RestoreOriginals(const std::vector<TUpgradedFile>& files);
  // Where the originals of `files` lie as the marker's plans say, without
  // moving anything: a backup name, the file's own name, or empty for a
  // file the table did not have. Without a marker, the files' own names.
  std::vector<std::string> OriginalNames(const std::vector<TUpgradedFile>& files);
  // The same for the upgrade that holds the marker (after Begin), when it
  // fails: the table is left as it was. False when there is nothing to undo.
  bool Undo(const std::vector<TUpgradedFile>& files);

 private:
  std::vector<TUpgradedFile::TPlan> ReadPlans(int fd,
                                              const std::vector<TUpgradedFile>& files) const;
  // Appends one line to the held marker, durably.
  void Append(const std::string& line);
  // Removes the temporary files the held marker names and has not seen
  // swapped in, then puts the originals back as its plans say.
  void PutBackOriginals(const std::vector<TUpgradedFile>& files);

  const TUpgradeContext& context_;
  std::string data_file_name_;
  std::string name_;
  std::string directory_;
  int fd_ = -1;       // the marker while this upgrade holds it
  int64_t size_ = 0;  // of the held marker, where the next line goes
  std::vector<std::string> removed_temporaries_;
};

// What the marker beside a table's data file tells.
enum class TUpgradeMarkerState {
  kNone,         // no upgrade is running or was cut off
  kRunning,      // an upgrade holds it
  kInterrupted,  // an upgrade was cut off: the table is half converted
};
TUpgradeMarkerState UpgradeMarkerStateOf(const std::string& data_file_name);

// What a program says of a table whose upgrade was cut off.
inline constexpr const char* kUpgradeInterrupted =
    "an upgrade of this table was interrupted; run `brannoch-convert` or `quiramtool upgrade` to "
    "finish it";

// The owner of the table file `name` (not known for a database in memory
// or a file that is not there).
TTableOwner TableOwnerOf(const TUpgradeContext& context, const std::string& name);

// After a completed upgrade: the table's files (also one that the final
// repair made) and its backups take `owner`; the lost-and-found file takes
// its owner and group and keeps its own mode (it may hold what nobody else
// should read). Best effort, as for the swaps.
void HandOverToOwner(const TUpgradeContext& context, const TTableOwner& owner,
                     const std::vector<std::string>& files, const std::string& lost_file);

// Makes the named files' contents durable (they are closed).
void SyncFiles(const TUpgradeContext& context, const std::vector<std::string>& names);

}  // namespace quiram
