// What every quiramtool command that works on a table shares: the table
// arguments, the one way a table name is resolved, the engine session with
// the database directory open, the guard for a missing index file, the
// report of a failure and the check that the output reached its destination.
//
// Exit codes: 0 success, 1 failure (printed on stderr: an engine error as
// "QUIRAM Engine Error # <code> <message>", a failure of the tool's own input
// as "quiramtool: <text>"), 2 a usage error (see command_line.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quiram {
class TDataDirectory;
class TDataSession;
}  // namespace quiram

namespace quiram::tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A command shows its progress line only for long runs: more rows than
// this, known in advance or counted so far.
inline constexpr uint64_t kLongRun = 5000;

struct TTableArgs {
  std::string directory;
  std::string table;
  // The passwords given, each tried in turn: the first (the one create
  // encrypts a new table with) and the others in the order given.
  std::optional<std::string> password;
  std::vector<std::string> more_passwords;
  // The session asks for durability (the engine's ForceBufferFlush): each
  // change is synced to the disk before it is reported done. Writing
  // commands set it unless given --no-sync (see AddSyncOption).
  bool durable = false;
};

// Every password of `args`, the first first.
std::vector<std::string> AllPasswords(const TTableArgs& args);

// The engine's name of the table a command-line name stands for ("people"
// and "people.dat" name the table "people"). A name that would touch another
// directory or be changed silently by the engine (empty, ".", "..", a folder
// part, a drive letter, blanks around it, control characters, more than
// the engine's kMaxTableNameLength characters) raises a TToolError that says why, before
// any file is touched.
std::string ResolveTableName(const std::string& name);

// For read-only commands: raises a TToolError naming the index file and
// pointing to `quiramtool repair` when a table's data file is there but its
// index file is missing (opening the table would make a new index file with
// only the default primary index, losing every index definition).
void RequireIndexFile(TDataDirectory& directory, const std::string& table);
bool IndexFileMissing(TDataDirectory& directory, const std::string& table);
// Says on stderr that the engine made a new index file and what was lost.
void WarnIndexFileRecreated(const std::string& table);

// Whether an upgrade of the table was cut off (its marker is there and no
// upgrade holds it): the table is half converted until an upgrade undoes it.
bool UpgradeInterrupted(TDataDirectory& directory, const std::string& table);

// One engine session with the database directory open, for one command.
// The table name of `args` is resolved on construction (unless with_table
// is false, for commands on a whole directory); the password (when given)
// is in the session, and so is the durability `args` asks for. A table
// whose upgrade was interrupted is refused with a TToolError that says so
// and how to finish it.
class TToolSession {
 public:
  explicit TToolSession(const TTableArgs& args, bool with_table = true);
  ~TToolSession();
  TToolSession(const TToolSession&) = delete;
  TToolSession& operator=(const TToolSession&) = delete;

  TDataDirectory& Directory() { return *directory_; }
  // The resolved table name.
  const std::string& Table() const { return table_; }

  // The free functions above for this session's table. A command that
  // writes lets the engine recreate a missing index file: it asks
  // IndexFileMissing before opening and calls WarnIndexFileRecreated after.
  void RequireIndexFile() const { tool::RequireIndexFile(*directory_, table_); }
  bool IndexFileMissing() const { return tool::IndexFileMissing(*directory_, table_); }
  void WarnIndexFileRecreated() const { tool::WarnIndexFileRecreated(table_); }

 private:
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::string table_;
};

// Prints a failure as described above and returns kExitFailure. With `args`
// a missing or wrong password gets a second line that says which; a table
// of an earlier version (QUIRAM_OLDVERSION) one that says how to convert it.
int ReportFailure(const std::exception& error, const TTableArgs* args = nullptr);

// The one failure wrapper of the commands: runs `work` and returns its exit
// code. A failure it raises (an engine error, a TToolError, any
// std::exception) is printed by ReportFailure with `args`, then
// `after_failure` (when given) adds what the command knows of it, and the
// exit code is kExitFailure.
int RunReportingFailure(const TTableArgs& args, const std::function<int()>& work,
                        const std::function<void()>& after_failure = nullptr);

// Flushes `out` and raises a TToolError when anything written to it did not
// reach its destination (a full disk, a closed pipe).
void CheckOutput(std::ostream& out);
// The same for a write that has just failed with `error` (errno).
[[noreturn]] void RaiseOutputError(int error);

}  // namespace quiram::tool
