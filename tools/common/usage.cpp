/*
 * Builds the usage line from the app's positional options and turns CLI11's parse results into
 * exit statuses for the programs' main functions.
 */
#include "tools/common/usage.h"

#include <cstdio>

namespace quiram::cli {

std::string UsageLine(const CLI::App& app) {
  const std::string program = app.get_name();
  std::string line = "usage: " + program;
  for (const CLI::Option* option : app.get_options())
    if (option->get_positional())
      line += " " + option->get_name() + (option->get_items_expected_max() > 1 ? "..." : "");
  return line + " [options] (" + program + " --help)";
}

int UsageError(const CLI::App& app, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n%s\n", app.get_name().c_str(), what.c_str(),
               UsageLine(app).c_str());
  return kExitUsage;
}

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as a ParseError whose exit code is success. app.exit
    // prints the text, and a failed write to stdout turns the status into 1.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      // --help or --version.
      app.exit(e);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    return UsageError(app, e.what());
  }
  return std::nullopt;
}

}  // namespace quiram::cli
