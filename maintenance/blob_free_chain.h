// The free chain of the BLOB file as a verification and a repair see it,
// after the record scan has claimed the blocks that the values hold.
//
// The walk starts at the header's first free block and follows the links
// while each names a block that the file holds, that the walk has not met
// and that no value holds. The first link that breaks one of these is a
// finding, named after the block whose link it is ("in header" for the
// header's first free block):
//   "Invalid free BLOB block pointer for BLOB block # N"      outside the file
//   "Recursive free BLOB block pointer for BLOB block # N"    a block met before
//   "Invalid free BLOB block pointer to used BLOB block for BLOB block # N"
//   "Invalid free BLOB block pointer to used BLOB block in header"
// (a first free block outside the file is the header check's own finding,
// "Invalid free BLOB block pointer in header").
//
// Blocks that neither a value nor the free chain holds harm no write: they
// are counted, and a verification reports them in a line of its own, which
// is no finding ("BLOB blocks held by neither a value nor the free chain: "
// + N).
//
// A repair that found the chain damaged (here, or the header's first free
// block) builds it anew at the end of the run, from every block that no
// value holds once the values are checked. The bytes of those that held
// data (neither reached by the chain before its fault nor saved already as
// blocks a value lost) go to NAME.lost first. Without such a finding the
// chain stays as it is, and only the blocks that values lost join it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quiram {

struct TRepairRun;
struct TRepairState;

// The free chain as far as it is sound: the blocks met, in chain order, and
// the finding of the link that ended the walk (empty when none did).
struct TBlobFreeChainWalk {
  std::vector<uint32_t> blocks;
  std::string fault;
};

// Walks the chain from the header's first free block, counting as held the
// blocks in `claimed` (indexed by block number). Logs nothing.
TBlobFreeChainWalk WalkBlobFreeChain(const TRepairRun& run, const std::vector<bool>& claimed);

// Walks the chain after the record scan and logs its fault as a finding.
// A first free block that the header check found invalid already is not
// walked (nor found again). True when the chain is sound.
bool CheckBlobFreeChain(const TRepairRun& run, TRepairState& state);

// Repair: empties the free chain and puts every block that no value holds
// (`state.claimed_blocks`) onto it, after saving the bytes of those that
// held data, with `reason` (the finding's line). A block goes on after the
// block its PrevBlock names, so that no free block links to the block that
// followed it in its value (which the allocator takes for a value in use).
void RebuildBlobFreeChain(const TRepairRun& run, TRepairState& state, const std::string& reason);

// The blocks of the file that neither a value (`state.claimed_blocks`) nor
// the free chain holds.
uint32_t LeakedBlobBlocks(const TRepairRun& run, const TRepairState& state);

}  // namespace quiram
