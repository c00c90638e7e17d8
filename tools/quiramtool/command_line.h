// quiramtool's command line: the commands register themselves with the
// parser and a function that runs them; RunCommandLine parses, starts the
// engine, runs the chosen command and checks that its output was written.
//
// A command registers like this (see RegisterTableCommands in registration.h):
//
//   CLI::App* verify = app.add_subcommand("verify", "Verify a table");
//   auto table = AddTableArguments(verify);          // DIR TABLE, passwords
//   commands.push_back({verify, [table] { return RunVerify(table->Args()); }});
//
// Options may come before or after the command's name. Usage errors print
// the parser's message and the command's usage line and exit with
// kExitUsage (2); --help and --version exit with 0.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/quiramtool/tool_session.h"

namespace quiram::tool {

// A registered command and what runs it; the function returns the exit code.
struct TCommand {
  CLI::App* command;
  std::function<int()> run;
};
using TCommandList = std::vector<TCommand>;

// The arguments DIR TABLE and the password options of a command, filled by
// the parser.
class TTableOptions {
 public:
  // The arguments as given, with the passwords of --password (repeatable)
  // and --password-file (repeatable; each line a password), or else the
  // one of the environment variable QUIRAM_PASSWORD. An empty password is
  // no password. TUsageError when a password file cannot be read.
  TTableArgs Args() const;

 private:
  friend std::shared_ptr<TTableOptions> AddTableArguments(CLI::App* command, bool with_table);
  friend void AddSyncOption(CLI::App* command, TTableOptions& options);
  std::string directory_;
  std::string table_;
  std::vector<std::string> passwords_;
  std::vector<std::string> password_files_;
  bool writes_ = false;
  bool no_sync_ = false;
};

// Adds DIR, TABLE (unless with_table is false), --password and
// --password-file to a command.
std::shared_ptr<TTableOptions> AddTableArguments(CLI::App* command, bool with_table = true);

// For a command that writes a table: its session asks for durability, so
// that every change it reports done is on the disk when it exits, unless
// --no-sync (added here) is given.
void AddSyncOption(CLI::App* command, TTableOptions& options);

// The version text of `quiramtool --version`.
std::string VersionText();

// Parses argv, runs the chosen command and returns the process's exit code.
int RunCommandLine(CLI::App& app, const TCommandList& commands, int argc, char** argv);

}  // namespace quiram::tool
