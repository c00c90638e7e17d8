// TToolError: a failure of the tool's own input (a schema file that cannot be
// read or does not describe a table, a row value of the wrong form), as
// opposed to an engine error. main prints it as "quiramtool: <text>" and
// exits with 1, like an engine error.
#pragma once

#include <stdexcept>
#include <string>

namespace quiram::tool {

class TToolError : public std::runtime_error {
 public:
  explicit TToolError(const std::string& text) : std::runtime_error(text) {}
};

// A command line that names what the tool cannot use (a password file
// that cannot be read): a usage error, printed as "quiramtool: <text>" with
// the command's usage line, exit 2.
class TUsageError : public TToolError {
 public:
  using TToolError::TToolError;
};

}  // namespace quiram::tool
