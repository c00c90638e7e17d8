// The versions of this engine: its own, which the components publish as
// EngineVersion, and the table version it writes, the version byte at
// offset 8 of every current data, index and BLOB file header (the text
// "4.00", TDataEngine::VersionName). A lower byte is an earlier table
// version, which only the upgrade reads.
//
// The programs ship with the engine in one package and carry its version;
// the build reads kEngineVersion from this file for the package's version,
// so this is the one place to change it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiram {

inline constexpr const char* kEngineVersion = "4.08";
inline constexpr uint8_t kCurrentTableVersion = 6;

// What every program prints for --version: its name and version, then the
// engine's version and the table version it writes.
//   quiramtool 4.08
//   QUIRAM engine 4.08 (table version 4.00)
std::string ProgramVersionText(std::string_view program);

}  // namespace quiram
