// The BLOB phase of the upgrade: the old BLOB file is rewritten block by
// block. Byte offsets of versions before 3.00 (in the header and in the
// blocks' links) become block numbers, and each block grows from S to S
// rounded up to a multiple of 8 bytes. Block numbers do not change, so every
// reference in the records stays valid.
#pragma once

#include <cstdint>

#include "maintenance/upgrade_context.h"

namespace quiram {

class TEngineFile;

// Converts the open old BLOB file into the open, empty new one; returns the
// number of blocks: every whole block after the old header, whatever the
// header counts (it is converted as it is, and the final repair mends it).
uint32_t ConvertBlobFile(const TUpgradeContext& context, TEngineFile& old_file,
                         TEngineFile& new_file);

// A reference of an old BLOB header or block as a block number: byte offsets
// of versions before 3.00 that are greater than 0 are turned (one that is
// not where a block begins becomes -1, no block), everything else is kept.
int32_t OldBlobReference(const TUpgradeContext& context, int32_t value);

}  // namespace quiram
