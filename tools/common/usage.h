// How the command-line programs answer their command line: --help and
// --version on stdout with exit status 0; a usage error (an unknown
// option, a missing argument, a value out of range, a path that is not what
// the program takes) as "PROGRAM: what is wrong" and a usage line on
// stderr, exit status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace quiram::cli {

inline constexpr int kExitUsage = 2;

// "usage: PROGRAM ARG... [options] (PROGRAM --help)" of `app`.
std::string UsageLine(const CLI::App& app);

// Writes "PROGRAM: `what`" and the usage line to stderr; returns kExitUsage.
int UsageError(const CLI::App& app, const std::string& what);

// Parses the command line: the exit status when the program is done (0
// after --help or --version, kExitUsage after a usage error), nothing when
// it goes on.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv);

}  // namespace quiram::cli
