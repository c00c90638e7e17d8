// The versions of this engine: its own, which the components publish as
// EngineVersion, and the table version it writes, the version byte at
// offset 8 of every current data, index and BLOB file header (the text
// "4.00", TDataEngine::VersionName). A lower byte is an earlier table
// version, which only the upgrade reads.
#pragma once

#include <cstdint>

namespace quiram {

inline constexpr const char* kEngineVersion = "4.08";
inline constexpr uint8_t kCurrentTableVersion = 6;

}  // namespace quiram
