// Verification and repair of a whole table (in progress).
#include <stdexcept>

#include "table/cursor.h"

namespace quiram {

bool TDataCursor::VerifyRepairTable(bool, bool, bool, bool, bool) {
  throw std::logic_error("VerifyRepairTable is not built yet");
}

}  // namespace quiram
