/*
 * XORs each byte with a key byte made from two counters that step in opposite directions.
 */
#include "maintenance/legacy_scrambling.h"

namespace quiram {

void LegacyScramble(uint8_t* data, uint32_t count, uint8_t k1, uint8_t k2) {
  if ((count & 0xFFFFu) == 0) return;
  uint8_t up = k1;
  uint8_t down = k2;
  for (uint32_t i = 0; i < count; ++i) {
    data[i] ^= static_cast<uint8_t>(up ^ down);
    // Both counters wrap modulo 256 through uint8_t arithmetic.
    ++up;
    --down;
  }
}

}  // namespace quiram
