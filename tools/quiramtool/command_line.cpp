/*
 * Parses quiramtool's command line and runs the chosen command. RunCommandLine first uses
 * CommandFirst to move the command's name to the front, so options placed before it reach the
 * command. It reports a word that names no command, then hands the reordered arguments to CLI11.
 * After a successful parse it starts the engine and runs the matching entry of the command list.
 * It maps usage errors to the usage exit code and other exceptions through ReportFailure, checks
 * stdout on success and stops the engine. AddTableArguments and AddSyncOption fill a shared
 * TTableOptions during parsing, and Args turns it into a TTableArgs afterwards.
 */
#include "tools/quiramtool/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/data_engine.h"
#include "storage/data_file_format.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {

namespace {

// Read by Args only when neither --password nor any password-file line gave a password at all.
constexpr const char* kPasswordVariable = "QUIRAM_PASSWORD";

constexpr const char* kHelpFooter = R"(
Type keywords of a schema (JSON values as insert reads and dump writes them):
  varchar(N)      text of up to N characters, trailing blanks dropped  "text"
  char(N)         text of up to N characters, trailing blanks kept      "text"
  widechar(N)     UTF-8 text of up to 2 x N bytes                      "text"
  guid            a GUID text of 38 characters                         "{...}"
  memo            text of any length                                   "text"
  blob, graphic   bytes of any length                  {"base64": "..."}
  bytes(N)        N bytes                              {"hex": "..."}
  boolean         true or false
  smallint, word, integer, autoinc, largeint
                  16-bit, unsigned 16-bit, 32-bit, numbered 32-bit, 64-bit
  float, money    a number (also "NaN", "Infinity", "-Infinity")
  decimal         a decimal number with "scale" digits after the point "12.50"
  date, time, timestamp
                  "YYYY-MM-DD", "HH:MM:SS[.mmm]", "YYYY-MM-DD HH:MM:SS[.mmm]"
  Any value may be null.
Values outside those forms, as dump writes them and insert takes them back:
  date            "+YYYYYY-MM-DD", "-YYYYYY-MM-DD" outside years 1..9999
  time            "+HH:MM:SS[.mmm]", "-HH:MM:SS[.mmm]" outside a day
  timestamp       such a date; else its stored number (a JSON number, "NaN",
                  "Infinity", "-Infinity")
  decimal         {"hex": "..."} of the 34 stored bytes
  texts           {"hex": "..."} of the stored bytes (not UTF-8)
Compressions: a BLOB field's "compression" is 0 (none) to 9 (zlib level);
  an index's "compression" is none, duplicate, trailing or full.
Passwords: --password TEXT and --password-file FILE (one password a line),
  both repeatable, each password tried; without them the environment
  variable QUIRAM_PASSWORD. create takes one password.
JSON reports (--json, schema): a text that is not UTF-8 (a name in Latin-1) is
  written with U+FFFD in its member and exactly, as base64, in a member
  "_bytes" beside it ("table_bytes"); a list of texts gets a list "_bytes"
  (null for the texts that are UTF-8).
Exit codes: 0 success, 1 failure (the message is on stderr), 2 usage error,
  3 verify found damage (repair mends it), 130 or 143 upgrade or repair stopped
  by SIGINT (Ctrl-C) or SIGTERM (an upgrade is undone at its next safe point, a
  repair finishes first).
)";

// The names of the command's positional arguments, for its usage line.
std::string UsageLine(const CLI::App* command) {
  std::string line = "usage: quiramtool";
  if (command == nullptr) return line + " COMMAND ... (quiramtool --help lists the commands)";
  line += " " + command->get_name();
  // Positional options in CLI11's order, so a command with DIR and TABLE yields "usage: quiramtool
  // NAME DIR TABLE [options] (quiramtool NAME --help)".
  for (const CLI::Option* option : command->get_options())
    if (option->get_positional()) line += " " + option->get_name();
  return line + " [options] (quiramtool " + command->get_name() + " --help)";
}

// Moves the command's name to the front, so that options given before it
// reach the command.
std::vector<std::string> CommandFirst(const CLI::App& app, int argc, char** argv,
                                      const CLI::App** named) {
  // argv[0] is left out here; RunCommandLine puts it back before parsing.
  std::vector<std::string> args(argv + 1, argv + argc);
  *named = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    // Everything after "--" is positional, so a word there is never taken as the command.
    if (args[i] == "--") break;
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() != args[i]) continue;
      *named = command;
      // Rotating [0, i+1) brings args[i] to the front and keeps the earlier arguments in order:
      // {"--password","x","dump","d"} becomes {"dump","--password","x","d"}.
      std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i),
                  args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return args;
    }
  }
  // No command named: the arguments come back unchanged and *named stays null.
  return args;
}

// The first argument that is not an option, when it names no command: the
// command the user meant. Nothing when the arguments name a command or give
// none (--help, --version).
std::optional<std::string> UnknownCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    // Options are skipped, so arguments of only "--help" or "--version" give nothing and are left
    // to CLI11.
    if (!arg.empty() && arg.front() == '-') continue;
    return arg;
  }
  return std::nullopt;
}

std::string CommandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* command : app.get_subcommands({}))
    names += (names.empty() ? "" : ", ") + command->get_name();
  return names;
}

}  // namespace

TTableArgs TTableOptions::Args() const {
  // Starts with no password; syncing is requested only when AddSyncOption marked the command as
  // writing and --no-sync was not given.
  TTableArgs args{directory_, table_, std::nullopt, {}, writes_ && !no_sync_};
  std::vector<std::string> passwords = passwords_;
  for (const std::string& file : password_files_) {
    // Cleared so the message reports the open's own error; EIO stands in when the failed open left
    // errno at 0.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      throw TUsageError("cannot read the password file '" + file +
                        "': " + std::strerror(errno != 0 ? errno : EIO));
    }
    for (std::string line; std::getline(in, line);) {
      // Drops a CR so that a file with CRLF line ends gives the same passwords as one with LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      passwords.push_back(line);
    }
  }
  // An explicit --password '' still counts as given here, so it stops the fallback and, being
  // dropped below, supplies no password.
  if (passwords.empty())
    if (const char* value = std::getenv(kPasswordVariable)) passwords.push_back(value);
  // The first non-empty password becomes args.password and the rest follow in order: --password a
  // --password '' --password b gives "a", then more_passwords {"b"}; file lines come after
  // command-line ones.
  for (std::string& password : passwords) {
    if (password.empty()) continue;
    if (!args.password)
      args.password = std::move(password);
    else
      args.more_passwords.push_back(std::move(password));
  }
  return args;
}

std::shared_ptr<TTableOptions> AddTableArguments(CLI::App* command, bool with_table) {
  // Shared so the options outlive this call: CLI11 writes into the members during parse, and the
  // command reads them afterwards.
  auto options = std::make_shared<TTableOptions>();
  command->add_option("DIR", options->directory_, "Database directory")->required();
  if (with_table) command->add_option("TABLE", options->table_, "Table name")->required();
  command
      ->add_option("--password", options->passwords_,
                   "A table password (repeatable; each is tried; '' supplies none)")
      ->allow_extra_args(false);
  command
      ->add_option("--password-file", options->password_files_,
                   "A file of table passwords, one a line, each tried (repeatable)")
      ->allow_extra_args(false);
  return options;
}

void AddSyncOption(CLI::App* command, TTableOptions& options) {
  // Marks the command as one that writes, which is what lets Args request syncing.
  options.writes_ = true;
  command->add_flag("--no-sync", options.no_sync_,
                    "Do not wait for the disk: faster, but a power cut even after the command "
                    "has exited 0 may take changes it reported done. For bulk loads that will "
                    "be verified anyway");
}

std::string VersionText() {
  return ProgramVersionText("quiramtool");
}

int RunCommandLine(CLI::App& app, const TCommandList& commands, int argc, char** argv) {
  app.require_subcommand(1);
  app.set_version_flag("--version", VersionText());
  app.footer(kHelpFooter);
  const CLI::App* named = nullptr;
  std::vector<std::string> args = CommandFirst(app, argc, argv, &named);
  // The unknown-word message is given only when no command was found; otherwise parse errors come
  // from CLI11.
  if (named == nullptr) {
    if (const std::optional<std::string> unknown = UnknownCommand(args)) {
      std::cerr << "quiramtool: '" << *unknown << "' is not a command; the commands are "
                << CommandNames(app) << '\n'
                << UsageLine(nullptr) << '\n';
      return kExitUsage;
    }
  }
  // The rebuilt argv points into the strings of args, which live until this function returns.
  std::vector<char*> reordered = {argv[0]};
  for (std::string& a : args) reordered.push_back(a.data());
  try {
    app.parse(static_cast<int>(reordered.size()), reordered.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 signals --help and --version as a ParseError with the success code; app.exit prints
    // the text.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      // --help or --version: printed on stdout, which must take it.
      app.exit(e);
      try {
        CheckOutput(std::cout);
      } catch (const std::exception& failure) {
        return ReportFailure(failure);
      }
      return kExitSuccess;
    }
    std::cerr << "quiramtool: " << e.what() << '\n' << UsageLine(named) << '\n';
    return kExitUsage;
  }

  // require_subcommand(1) makes a successful parse leave exactly one subcommand.
  const CLI::App* chosen = app.get_subcommands().front();
  // Started only after a successful parse, so help, version and usage errors never start the
  // engine.
  Engine().Start();
  int rc = kExitFailure;
  // If no entry matches the chosen command, rc stays kExitFailure.
  for (const TCommand& command : commands) {
    if (command.command != chosen) continue;
    try {
      rc = command.run();
    } catch (const TUsageError& e) {
      std::cerr << "quiramtool: " << e.what() << '\n' << UsageLine(chosen) << '\n';
      rc = kExitUsage;
    } catch (const std::exception& e) {
      rc = ReportFailure(e);
    }
  }
  // A command that failed has said why; one that succeeded must also have
  // reached its destination with everything it wrote.
  if (rc == kExitSuccess) {
    try {
      CheckOutput(std::cout);
    } catch (const std::exception& e) {
      rc = ReportFailure(e);
    }
  }
  // Exceptions from the command and from CheckOutput are caught above, so Stop runs after every
  // Start here.
  Engine().Stop();
  return rc;
}

}  // namespace quiram::tool
