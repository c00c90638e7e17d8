// The engine code of the error a piece of test code raises, for checks like
//   EXPECT_EQ(CodeOf([&] { file.Open(); }), QUIRAM_OSENOENT);
#pragma once

#include <cstdint>

#include "engine/engine_error.h"

namespace quiram::testing {

// The ErrorCode of the EQUIRAMEngineError `action` raises; 0 when it raises
// none. Any other exception passes through.
template <class F>
uint16_t CodeOf(F&& action) {
  try {
    action();
  } catch (const EQUIRAMEngineError& e) {
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace quiram::testing
