/*
 * Builds the two-line --version text, showing the table version byte through
 * TDataEngine::VersionName.
 */
#include "engine/versions.h"

#include "engine/data_engine.h"

namespace quiram {

std::string ProgramVersionText(std::string_view program) {
  return std::string(program) + " " + kEngineVersion + "\nQUIRAM engine " + kEngineVersion +
         " (table version " + TDataEngine::VersionName(kCurrentTableVersion) + ")";
}

}  // namespace quiram
