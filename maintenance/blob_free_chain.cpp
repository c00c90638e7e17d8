/*
 * Walks, checks, rebuilds and counts the BLOB file's free chain against the claimed blocks that
 * the record scan built. WalkBlobFreeChain is the one routine that follows the chain.
 * CheckBlobFreeChain logs its fault into the repair state. RebuildBlobFreeChain uses the blocks
 * that the walk reached to decide which free blocks need no saving. LeakedBlobBlocks counts the
 * blocks that neither the walk nor the values reach. Every pass bounds block numbers by
 * BlocksInFile rather than by the header's count alone.
 */
#include "maintenance/blob_free_chain.h"

#include <algorithm>

#include "maintenance/repair_run.h"
#include "storage/blob_file.h"

namespace quiram {

namespace {

// The blocks the file holds: those the header counts, but no more than its
// length allows (a verification leaves a count that runs past a cut file).
uint32_t BlocksInFile(TBlobFile& file) {
  const int64_t block = file.ElementSize();
  // With an element size of 0 the division below would fail, so such a file counts as holding no
  // blocks.
  if (block == 0) return 0;
  const int64_t bytes = file.GetSize() - kBlobHeaderSize;
  const int64_t held = bytes > 0 ? bytes / block : 0;
  // A header count of 50 in a file with room for 40 whole blocks gives 40.
  return static_cast<uint32_t>(std::min<int64_t>(file.BlockCount(), held));
}

bool Claimed(const std::vector<bool>& claimed, uint32_t n) {
  // Block numbers beyond the vector's size were never claimed by any chain.
  return n < claimed.size() && claimed[n];
}

}  // namespace

TBlobFreeChainWalk WalkBlobFreeChain(const TRepairRun& run, const std::vector<bool>& claimed) {
  TBlobFile& file = run.BlobFile();
  const uint32_t blocks = BlocksInFile(file);
  TBlobFreeChainWalk walk;
  // Indexed by block number, so slot 0 stays unused.
  std::vector<bool> met(size_t{blocks} + 1, false);
  uint32_t holder = 0;  // the block whose link is followed; 0 for the header
  auto where = [&] {
    return holder == 0 ? std::string(" in header") : " for BLOB block # " + std::to_string(holder);
  };
  // A first free block of 0 is an empty chain; otherwise the walk ends at the first link of 0 or
  // at the first fault.
  for (int64_t n = file.FirstFreeBlock(); n != 0;) {
    if (n < 1 || n > blocks) {
      walk.fault = "Invalid free BLOB block pointer" + where();
      break;
    }
    const auto number = static_cast<uint32_t>(n);
    if (met[number]) {
      walk.fault = "Recursive free BLOB block pointer" + where();
      break;
    }
    if (Claimed(claimed, number)) {
      walk.fault = "Invalid free BLOB block pointer to used BLOB block" + where();
      break;
    }
    // A block is pinned only after all three tests pass, so no faulty link is read.
    PinnedElement block = file.PinElement(nullptr, 0, kDirectionNone, false, number);
    if (!block) file.RaiseCorrupt();
    met[number] = true;
    walk.blocks.push_back(number);
    holder = number;
    n = block.As<TBlock>()->NextBlock();
  }
  return walk;
}

bool CheckBlobFreeChain(const TRepairRun& run, TRepairState& state) {
  // A closed BLOB file has no chain, and a head that the header check already flagged is not
  // reported twice; both count as sound here.
  if (!run.BlobFile().IsOpen || state.blob_free_head_invalid) return true;
  const TBlobFreeChainWalk walk = WalkBlobFreeChain(run, state.claimed_blocks);
  if (walk.fault.empty()) return true;
  state.blob_free_chain_finding = run.Finding(walk.fault);
  // Clears the run's overall result as well as this check's own.
  state.result = false;
  return false;
}

void RebuildBlobFreeChain(const TRepairRun& run, TRepairState& state, const std::string& reason) {
  TBlobFile& file = run.BlobFile();
  if (!file.IsOpen) return;
  const uint32_t blocks = BlocksInFile(file);
  const std::vector<bool>& claimed = state.claimed_blocks;
  // What the old chain reached before its fault was free, and what values
  // lost is saved already.
  std::vector<bool> known(size_t{blocks} + 1, false);
  for (const uint32_t n : WalkBlobFreeChain(run, claimed).blocks) known[n] = true;
  // Loose block numbers outside the file are skipped rather than indexed.
  for (const uint32_t n : state.loose_blocks)
    if (n >= 1 && n <= blocks) known[n] = true;
  std::vector<uint32_t> unsaved;
  std::vector<int32_t> prev(size_t{blocks} + 1, 0);
  for (uint32_t n = 1; n <= blocks; ++n) {
    if (Claimed(claimed, n)) continue;
    if (!known[n]) unsaved.push_back(n);
    // Each unclaimed block is read for its PrevBlock, which orders the rebuilt chain below.
    PinnedElement block = file.PinElement(nullptr, 0, kDirectionNone, false, n);
    if (!block) file.RaiseCorrupt();
    prev[n] = block.As<TBlock>()->PrevBlock();
  }
  // Only blocks neither reached by the old chain nor saved as loose go out here, so no bytes are
  // saved twice.
  run.SaveBlocks(reason, {}, unsaved);

  // Each block after the free blocks its PrevBlock leads back to.
  std::vector<bool> placed(size_t{blocks} + 1, false);
  std::vector<uint32_t> order;
  std::vector<uint32_t> path;
  for (uint32_t n = 1; n <= blocks; ++n) {
    path.clear();
    // Follows PrevBlock back from n until the link leaves the file or meets a placed or claimed
    // block, then reverses the path so earlier blocks come first. With prev[5]=3 and prev[3]=0,
    // n=3 places 3, and n=5 then adds only 5, giving 3 then 5.
    for (int64_t m = n;
         m >= 1 && m <= blocks && !placed[m] && !Claimed(claimed, static_cast<uint32_t>(m));
         m = prev[m]) {
      placed[m] = true;
      path.push_back(static_cast<uint32_t>(m));
    }
    order.insert(order.end(), path.rbegin(), path.rend());
  }
  // Emptied first, so ReleaseBlock rebuilds the chain solely from the order computed above.
  file.SetFirstFreeBlock(0);
  for (const uint32_t n : order) {
    PinnedElement block = file.PinElement(nullptr, 0, kDirectionNone, false, n);
    if (!block) file.RaiseCorrupt();
    file.ReleaseBlock(*block.As<TBlock>());
  }
}

uint32_t LeakedBlobBlocks(const TRepairRun& run, const TRepairState& state) {
  TBlobFile& file = run.BlobFile();
  if (!file.IsOpen) return 0;
  const uint32_t blocks = BlocksInFile(file);
  std::vector<bool> held(size_t{blocks} + 1, false);
  // Claimed blocks and free-chain blocks count as held; the result counts the rest, with slot 0
  // excluded.
  for (uint32_t n = 1; n <= blocks; ++n) held[n] = Claimed(state.claimed_blocks, n);
  for (const uint32_t n : WalkBlobFreeChain(run, state.claimed_blocks).blocks) held[n] = true;
  return static_cast<uint32_t>(std::count(held.begin() + 1, held.end(), false));
}

}  // namespace quiram
