// The data-access framework's database error: a plain message and no code.
// Engine errors (EQUIRAMEngineError) derive from it.
#pragma once

#include <stdexcept>
#include <string>

namespace quiram {

class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quiram
