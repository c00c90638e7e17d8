// The keyed byte scrambling that protected the contents of encrypted tables
// of the earlier versions. It is its own inverse: the same call scrambles
// and restores. Byte i (from 0) of a unit is combined with (k1 + i) mod 256
// and (k2 - i) mod 256. A count whose low 16 bits are 0 leaves the buffer as
// it is (the old versions passed the count through a 16-bit loop), so 65536
// bytes stay unchanged and 65537 are scrambled entirely.
#pragma once

#include <cstdint>

namespace quiram {

void LegacyScramble(uint8_t* data, uint32_t count, uint8_t k1, uint8_t k2);

}  // namespace quiram
