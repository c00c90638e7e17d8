// The check of one BLOB value's chain of blocks, referenced by an active
// record: the first block's stamp, the stored length, each block's used
// length, the links and the stamps along the chain. A verification reports
// the first fault; a repair also mends it, which always leaves a chain that
// reads back whole: a chain that cannot be followed is cut where it breaks
// and its length set to what it holds, a first block that is not the
// value's, or a chain that holds nothing, makes the reference empty.
//
// After an upgrade from a BLOB block size that is not a multiple of 8 (the
// run's old block size), each chain is checked with the old blocks' payload
// and a repair then repacks it into blocks of the current size, in place:
// every block but the last full, the first block unchanged, the blocks no
// longer needed given to the free chain.
#pragma once

#include <cstdint>
#include <vector>

#include "maintenance/lost_and_found.h"

namespace quiram {

struct TRepairRun;

// Checks the chain that starts at `first_block` (within the file) for the
// record's `stamp`; `record_number` is the physical record number of the
// messages. A repair may set `first_block` to 0. True when the chain is
// sound. `claimed` holds the blocks of the chains checked before (indexed by
// block number) and gains this chain's: a chain that runs into another
// value's block is cut there, and one that starts in it loses its reference.
// A repair first saves the blocks the value loses (the rest of a chain it
// cuts, the chain of a value it empties) for `owner`, the record and field
// that held the value; blocks of another value or stamp are not the value's
// and stay out of it.
bool CheckBlobChain(const TRepairRun& run, int32_t& first_block, uint32_t stamp,
                    uint32_t record_number, std::vector<bool>& claimed,
                    const TLostOrigin& owner = {});

// The blocks of a chain (sound by now) from `first_block`, in order.
std::vector<uint32_t> ChainBlocks(const TRepairRun& run, int32_t first_block);

// The blocks a value still reaches from `start` when it is cut or emptied:
// along the links, while a block lies in the file, is met once, carries the
// value's `stamp` (any stamp when the run adopts stamps) and no chain
// checked before holds it (`claimed`).
std::vector<uint32_t> LooseBlocks(const TRepairRun& run, int32_t start, uint32_t stamp,
                                  const std::vector<bool>& claimed);

// Reads the stored bytes of the chain (sound by now) that starts at
// `first_block`, as the reader does, and decompresses them: true when they
// decompress, as a value of a field with compression must.
bool StoredValueDecompresses(const TRepairRun& run, int32_t first_block);

}  // namespace quiram
