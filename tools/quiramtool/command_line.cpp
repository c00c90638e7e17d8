#include "tools/quiramtool/command_line.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/data_engine.h"
#include "storage/data_file_format.h"
#include "tools/quiramtool/tool_error.h"

namespace quiram::tool {

namespace {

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
Passwords: --password TEXT, --password-file FILE (its first line) or the
  environment variable QUIRAM_PASSWORD.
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
  for (const CLI::Option* option : command->get_options())
    if (option->get_positional()) line += " " + option->get_name();
  return line + " [options] (quiramtool " + command->get_name() + " --help)";
}

// Moves the command's name to the front, so that options given before it
// reach the command.
std::vector<std::string> CommandFirst(const CLI::App& app, int argc, char** argv,
                                      const CLI::App** named) {
  std::vector<std::string> args(argv + 1, argv + argc);
  *named = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() != args[i]) continue;
      *named = command;
      std::rotate(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i),
                  args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return args;
    }
  }
  return args;
}

// The first argument that is not an option, when it names no command: the
// command the user meant. Nothing when the arguments name a command or give
// none (--help, --version).
std::optional<std::string> UnknownCommand(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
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
  TTableArgs args{directory_, table_, std::nullopt};
  if (password_option_ != nullptr && password_option_->count() > 0) {
    args.password = password_;
  } else if (password_file_option_ != nullptr && password_file_option_->count() > 0) {
    std::ifstream in(password_file_, std::ios::binary);
    if (!in) throw TToolError("cannot read the password file '" + password_file_ + "'");
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    args.password = line;
  } else if (const char* value = std::getenv(kPasswordVariable)) {
    args.password = value;
  }
  return args;
}

std::shared_ptr<TTableOptions> AddTableArguments(CLI::App* command, bool with_table) {
  auto options = std::make_shared<TTableOptions>();
  command->add_option("DIR", options->directory_, "Database directory")->required();
  if (with_table) command->add_option("TABLE", options->table_, "Table name")->required();
  options->password_option_ =
      command->add_option("--password", options->password_, "Table password");
  options->password_file_option_ = command->add_option(
      "--password-file", options->password_file_, "File whose first line is the table password");
  options->password_option_->excludes(options->password_file_option_);
  return options;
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
  if (named == nullptr) {
    if (const std::optional<std::string> unknown = UnknownCommand(args)) {
      std::cerr << "quiramtool: '" << *unknown << "' is not a command; the commands are "
                << CommandNames(app) << '\n'
                << UsageLine(nullptr) << '\n';
      return kExitUsage;
    }
  }
  std::vector<char*> reordered = {argv[0]};
  for (std::string& a : args) reordered.push_back(a.data());
  try {
    app.parse(static_cast<int>(reordered.size()), reordered.data());
  } catch (const CLI::ParseError& e) {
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

  const CLI::App* chosen = app.get_subcommands().front();
  Engine().Start();
  int rc = kExitFailure;
  for (const TCommand& command : commands) {
    if (command.command != chosen) continue;
    try {
      rc = command.run();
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
  Engine().Stop();
  return rc;
}

}  // namespace quiram::tool
