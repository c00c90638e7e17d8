// The upgrade of a table of an earlier version (in progress).
#include <stdexcept>

#include "table/cursor.h"

namespace quiram {

void TDataCursor::UpgradeTable() {
  throw std::logic_error("UpgradeTable is not built yet");
}

}  // namespace quiram
