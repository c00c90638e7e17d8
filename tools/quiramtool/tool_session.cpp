/*
 * Resolves and checks table names, opens the engine session and database directory that a command
 * works in, guards against a missing index file or an interrupted upgrade, and turns failures into
 * stderr text and an exit code. A TToolSession resolves the table name first, then checks the
 * directory, creates the session, adds every password and opens the directory. The destructor
 * closes the directory and then frees the session. RunReportingFailure catches what a command
 * raises and hands it to ReportFailure, which tells engine errors from the tool's own errors by
 * their type.
 */
#include "tools/quiramtool/tool_session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "maintenance/upgrade_swap.h"
#include "storage/data_file_format.h"
#include "storage/index_file_format.h"
#include "support/platform_file.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {

namespace {

// Characters that a table name must not hold: folder separators, the drive
// and stream separator, wildcards, and the characters other file systems
// reserve, so that a table name means one file name everywhere.
constexpr std::string_view kForbiddenNameCharacters = "/\\:*?\"<>|";

// The path is resolved against the names that exist before it is stat'd, and only the result's
// exists flag is used.
bool FileExists(const std::string& path) {
  return platform::StatPath(platform::ResolveExistingName(path)).exists;
}

// The limits behind the engine's limit errors, whose texts do not state them.
std::string LimitOf(uint16_t code) {
  // Codes without a listed limit give an empty text, which ReportFailure takes as nothing to add.
  const auto n = [](auto v) { return std::to_string(v); };
  switch (code) {
    case QUIRAM_RECTOOBIG:
      return "a record holds at most " + n(kMaxRecordSize) + " bytes";
    case QUIRAM_FLDLIMIT:
      return "a table has 1 to " + n(kMaxFieldCount) + " fields";
    case QUIRAM_INDEXLIMIT:
      return "an index page holds " + n(kMinIndexPageSize) + " to " + n(kMaxIndexPageSize) +
             " bytes and at least three keys (a key takes each key field's size + 1 bytes, "
             "at most " +
             n(kMaxKeySum) + "); a table has at most " + n(kMaxIndexCount) +
             " secondary indexes, an index at most " + n(kMaxKeyFields) + " key fields";
    case QUIRAM_INVALIDKEY:
      return "a key holds at most " + n(kMaxKeySum) +
             " bytes and a third of the index page size less 13 (each key field takes its "
             "size + 1 bytes)";
    case QUIRAM_BLOBLIMIT:
      return "a table has at most " + n(kMaxBlobFieldCount) + " BLOB fields, and a BLOB block " +
             n(kMinBlobBlockSize) + " to " + n(kMaxBlobBlockSize) + " bytes";
    default:
      return {};
  }
}

}  // namespace

std::string ResolveTableName(const std::string& name) {
  auto refuse = [&](const std::string& why) -> void {
    throw TToolError("the table name '" + name + "' " + why);
  };
  // This must come first: front() and back() below are undefined on an empty string.
  if (name.empty()) throw TToolError("the table name is empty");
  for (const char c : name) {
    // The cast keeps bytes of 0x80 and above (such as UTF-8 letters) from being taken as negative
    // values below 0x20, so they pass.
    const auto byte = static_cast<unsigned char>(c);
    if (kForbiddenNameCharacters.find(c) != std::string_view::npos)
      refuse(std::string("contains '") + c + "'; a table name names a table in DIR, not a path");
    if (byte < 0x20 || byte == 0x7F) refuse("contains a control character");
  }
  if (name.front() == ' ' || name.back() == ' ') refuse("begins or ends with a blank");
  // The engine would cut a longer name, so that two names meet in one table.
  const std::string stripped = TDataEngine::StripTableExtension(name, Engine().DataExtension());
  // The length is measured without the data extension, so "people.dat" counts as the six
  // characters of "people".
  if (stripped.size() > kMaxTableNameLength)
    refuse("is longer than " + std::to_string(kMaxTableNameLength) + " characters");
  const std::string table = Engine().TableNameOf(name);
  if (table.empty() || table == "." || table == ".." || table.find("..") != std::string::npos)
    refuse("is not a name of a table");
  return table;
}

// Passwords are kept in order, which is the order the session tries them in: the single password
// first, then more_passwords as given.
std::vector<std::string> AllPasswords(const TTableArgs& args) {
  std::vector<std::string> passwords;
  if (args.password) passwords.push_back(*args.password);
  passwords.insert(passwords.end(), args.more_passwords.begin(), args.more_passwords.end());
  return passwords;
}

TToolSession::TToolSession(const TTableArgs& args, bool with_table)
    : table_(with_table ? ResolveTableName(args.table) : std::string()) {
  const std::filesystem::path dir(args.directory);
  std::error_code ec;
  // The error_code overload makes a directory that cannot be stat'd come out false, with the same
  // TToolError as one that is not there.
  if (!std::filesystem::is_directory(dir, ec))
    throw TToolError("'" + args.directory + "' is not a directory");
  const std::string path = std::filesystem::absolute(dir, ec).lexically_normal().string();
  session_ = Engine().CreateSession();
  session_->SetForceBufferFlush(args.durable);
  // The destructor does not run for a constructor that throws, so this block frees the session
  // itself before rethrowing.
  try {
    for (const std::string& password : AllPasswords(args)) session_->AddPassword(password);
    directory_ = session_->OpenDirectory(path, path);
    // A table half converted is neither old nor new: nothing reads or
    // changes it until an upgrade has put it right.
    if (with_table && UpgradeInterrupted(*directory_, table_))
      throw TToolError("the table '" + table_ + "': " + kUpgradeInterrupted);
  } catch (...) {
    Engine().FreeSession(session_);
    throw;
  }
}

bool UpgradeInterrupted(TDataDirectory& directory, const std::string& table) {
  // A memory directory has no files and thus no upgrade marker, so it is never reported as
  // interrupted.
  return !directory.IsMemory() &&
         UpgradeMarkerStateOf(directory.TableFileName(table, Engine().DataExtension())) ==
             TUpgradeMarkerState::kInterrupted;
}

TToolSession::~TToolSession() {
  session_->CloseDirectory(directory_);
  Engine().FreeSession(session_);
}

bool IndexFileMissing(TDataDirectory& directory, const std::string& table) {
  // True only when the data file exists and the index file does not; with no data file at all
  // nothing is reported here.
  return FileExists(directory.TableFileName(table, Engine().DataExtension())) &&
         !FileExists(directory.TableFileName(table, Engine().IndexExtension()));
}

void RequireIndexFile(TDataDirectory& directory, const std::string& table) {
  if (!IndexFileMissing(directory, table)) return;
  const std::string file = table + Engine().IndexExtension();
  throw TToolError("the index file '" + file + "' of the table '" + table +
                   "' is missing; 'quiramtool repair DIR " + table +
                   "' makes a new one (its index definitions are lost)");
}

void WarnIndexFileRecreated(const std::string& table) {
  std::cerr << "quiramtool: the index file of the table '" << table
            << "' was missing and has been made anew with only the default primary index; "
               "the table's index definitions were lost\n";
}

int ReportFailure(const std::exception& error, const TTableArgs* args) {
  // Standard output is flushed first, so output already written comes before the error text when
  // both reach one terminal.
  std::cout.flush();
  const auto* engine_error = dynamic_cast<const EQUIRAMEngineError*>(&error);
  if (engine_error == nullptr) {
    std::cerr << "quiramtool: " << error.what() << '\n';
    return kExitFailure;
  }
  // Only the single password counts here: with only more_passwords given, the generic hint further
  // down is printed instead.
  if (engine_error->ErrorCode == QUIRAM_NOTSUFFTABLERIGHTS && args != nullptr && args->password) {
    // The engine's text asks for a password; one was given, and it is wrong.
    std::cerr << "quiramtool: wrong password for the table '" << engine_error->ErrorTableName
              << "' (QUIRAM Engine Error # " << engine_error->ErrorCode << ")\n";
    return kExitFailure;
  }
  // An engine error is printed as its own text, without the "quiramtool: " prefix.
  std::cerr << error.what() << '\n';
  if (const std::string limit = LimitOf(engine_error->ErrorCode); !limit.empty())
    std::cerr << "quiramtool: " << limit << '\n';
  // Reached only when no single password was given, because the wrong-password case has already
  // returned.
  if (engine_error->ErrorCode == QUIRAM_NOTSUFFTABLERIGHTS && args != nullptr)
    std::cerr << "quiramtool: the table is encrypted; give --password, --password-file or "
                 "QUIRAM_PASSWORD\n";
  if (engine_error->ErrorCode == QUIRAM_OLDVERSION)
    std::cerr << "quiramtool: a table of an earlier version is converted to the current one "
                 "by brannoch-convert or by 'quiramtool upgrade DIR TABLE'\n";
  return kExitFailure;
}

int RunReportingFailure(const TTableArgs& args, const std::function<int()>& work,
                        const std::function<void()>& after_failure) {
  try {
    return work();
  } catch (const std::exception& e) {
    ReportFailure(e, &args);
    if (after_failure) after_failure();
    return kExitFailure;
  }
}

void RaiseOutputError(int error) {
  // An error of 0 means no cause is known, and the text then has no reason after it.
  throw TToolError(std::string("cannot write the output") +
                   (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

void CheckOutput(std::ostream& out) {
  // errno is cleared so that an earlier failure is not reported as the cause; a stream that fails
  // without setting it gives the text without a reason.
  errno = 0;
  out.flush();
  if (!out) RaiseOutputError(errno);
}

}  // namespace quiram::tool
