// The index phase of the upgrade: the index definitions of an old index
// file become a current index file with a header and the 32 definition
// slots but no index pages (every root 0: the upgrade's repair rebuilds all
// indexes). Versions 1.08 to 3.00 also get the default primary index when
// the old header says so and the text index "Sys Text" in slot 31; for 3.00
// the pages of the text index's page chain are copied after the
// definitions, in chain order.
#pragma once

#include "maintenance/upgrade_context.h"

namespace quiram {

class TEngineFile;

// Converts the open old index file into the open, empty new one.
void ConvertIndexFile(const TUpgradeContext& context, TEngineFile& old_file, TEngineFile& new_file);

// Pages the chain walk may visit in an old index file of `file_size` bytes:
// a chain longer than that returns to a page already visited.
inline uint64_t OldIndexPageLimit(int64_t file_size) {
  return file_size <= 0 ? 0 : static_cast<uint64_t>(file_size) / 4096;
}

}  // namespace quiram
