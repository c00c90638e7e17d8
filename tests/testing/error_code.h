// The engine code of the error a piece of test code raises, for checks like
//   EXPECT_EQ(CodeOf([&] { file.Open(); }), QUIRAM_OSENOENT);
// and the text of a component-level one, for checks like
//   EXPECT_EQ(DatabaseErrorOf([&] { table.Open(); }), "Missing table name");
#pragma once

#include <cstdint>
#include <string>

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

// The text of the EDatabaseError (an engine error included) `action`
// raises; empty when it raises none. Any other exception passes through.
template <class F>
std::string DatabaseErrorOf(F&& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return {};
}

}  // namespace quiram::testing
