#include "maintenance/blob_chain_check.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "maintenance/repair_run.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"

namespace quiram {

namespace {

class TChainCheck {
 public:
  TChainCheck(const TRepairRun& run, uint32_t stamp, uint32_t record_number,
              std::vector<bool>& claimed, const TLostOrigin& owner)
      : run_(run),
        file_(run.BlobFile()),
        stamp_(stamp),
        number_(std::to_string(record_number)),
        payload_(PayloadUnderCheck(run)),
        claimed_(claimed),
        owner_(owner) {
    if (claimed_.size() <= file_.BlockCount()) claimed_.resize(file_.BlockCount() + size_t{1});
  }

  bool Run(int32_t& first_block) {
    const bool repair = run_.Repairing();
    // Another value's chain holds this block already (as its first or a
    // later one): the reference is taken as damaged, as one of another stamp.
    if (claimed_[static_cast<uint32_t>(first_block)]) {
      LoseReference(Finding("Invalid BLOB offset in BLOB file for physical record # "),
                    first_block);
      return false;
    }
    PinnedElement first = Pin(static_cast<uint32_t>(first_block));
    TBlock& head = *first.As<TBlock>();
    if (head.BlobStamp() != stamp_) {
      if (!run_.adopt_blob_stamps) {
        LoseReference(Finding("Invalid BLOB offset in BLOB file for physical record # "),
                      first_block);
        return false;
      }
      if (repair) head.SetBlobStamp(stamp_);
    }
    claimed_[head.Number()] = true;
    const int64_t total = static_cast<int32_t>(head.TotalLength());
    if (repair) head.SetPrevBlock(0);
    if (total <= 0) {
      const std::string line = Finding("BLOB size mismatch in BLOB file for physical record # ");
      if (repair) {
        // The value goes: its first block and what it links to.
        std::vector<uint32_t> lost{head.Number()};
        for (const uint32_t n : LooseBlocks(run_, head.NextBlock(), stamp_, claimed_))
          lost.push_back(n);
        run_.SaveBlocks(line, owner_, lost);
        claimed_[head.Number()] = false;
        first_block = 0;
      }
      return false;
    }
    bool sound = true;
    int64_t sum = 0;
    uint32_t previous = 0;  // the block before the current one; 0 at the first
    std::unordered_set<uint32_t> walked{head.Number()};
    std::vector<uint32_t> order{head.Number()};
    // The first block stays pinned: a repair may set its length at the end.
    PinnedElement current = Pin(head.Number());
    const uint32_t blocks = file_.BlockCount();
    while (current.As<TBlock>()->NextBlock() != 0) {
      TBlock& block = *current.As<TBlock>();
      const int64_t expected = std::min<int64_t>(payload_, total - sum);
      if (block.UsedLength() != expected) {
        sound = Cut(block, "Invalid block size in BLOB file for physical record # ");
        break;
      }
      // The value's length is reached here: a link onward (to blocks that
      // hold nothing) is one the reader refuses.
      if (sum + block.UsedLength() >= total) {
        sound = Cut(block, "Invalid intra-block pointer in BLOB file for physical record # ");
        break;
      }
      const int32_t next = block.NextBlock();
      if (next <= 0 || static_cast<uint32_t>(next) > blocks) {
        sound = Cut(block, "Invalid intra-block pointer in BLOB file for physical record # ");
        break;
      }
      // The walk holds this block already: the chain runs in a circle.
      if (walked.count(static_cast<uint32_t>(next)) != 0) {
        sound = Cut(block, "Recursive intra-block pointer in BLOB file for physical record # ");
        break;
      }
      if (claimed_[static_cast<uint32_t>(next)]) {
        sound = Cut(block, "Invalid intra-block pointer in BLOB file for physical record # ");
        break;
      }
      PinnedElement following = Pin(static_cast<uint32_t>(next));
      TBlock& next_block = *following.As<TBlock>();
      if (next_block.BlobStamp() != stamp_) {
        if (!run_.adopt_blob_stamps) {
          sound = Cut(block, "Invalid intra-block pointer in BLOB file for physical record # ");
          break;
        }
        if (repair) next_block.SetBlobStamp(stamp_);
      }
      if (repair) next_block.SetPrevBlock(static_cast<int32_t>(block.Number()));
      walked.insert(next_block.Number());
      order.push_back(next_block.Number());
      claimed_[next_block.Number()] = true;
      sum += block.UsedLength();
      previous = block.Number();
      current = std::move(following);
    }
    // The last block may claim more than a block holds; the reader stops at
    // the payload, so the value would end early. A repair keeps what the
    // block holds and sets the length to it below.
    TBlock& last = *current.As<TBlock>();
    if (last.UsedLength() > payload_) {
      if (sound) Finding("Invalid block size in BLOB file for physical record # ");
      if (repair) KeepPayload(last);
      sound = false;
    }
    const int64_t held = sum + std::min<int64_t>(last.UsedLength(), payload_);
    if (total != held) {
      const std::string line = Finding("BLOB size mismatch in BLOB file for physical record # ");
      // A chain that holds nothing is no value: the reference is emptied, as
      // for a first block without a length.
      if (repair && held == 0) {
        run_.SaveBlocks(line, owner_, order);
        for (const uint32_t n : order) claimed_[n] = false;
        first_block = 0;
      }
      if (repair && held > 0) head.SetTotalLength(static_cast<uint32_t>(held));
      // A last block that holds nothing would follow the new length's end:
      // the chain ends before it.
      if (repair && held > 0 && last.UsedLength() == 0 && previous != 0) {
        run_.SaveBlocks(line, owner_, {last.Number()});
        Pin(previous).As<TBlock>()->SetNextBlock(0);
      }
      sound = false;
    }
    return sound;
  }

 private:
  static int64_t PayloadUnderCheck(const TRepairRun& run) {
    const uint32_t old_size = run.old_blob_block_size;
    if (old_size > kBlockHeaderSize && old_size != run.BlobFile().BlockSize())
      return old_size - kBlockHeaderSize;
    return run.BlobFile().PayloadSize();
  }

  PinnedElement Pin(uint32_t n) {
    PinnedElement element = file_.PinElement(nullptr, 0, kDirectionNone, false, n);
    if (!element) file_.RaiseCorrupt();
    return element;
  }

  std::string Finding(const std::string& text) { return run_.Finding(text + number_); }

  // A repair clears a reference that leads to no block of its value (into
  // another value's chain, or a block of another stamp): what is left of the
  // value is the reference, saved with its record slot as stored.
  void LoseReference(const std::string& line, int32_t& first_block) {
    if (!run_.Repairing()) return;
    if (run_.Saving()) run_.Save({StoredElement(run_.DataFile(), owner_.slot, line, owner_)});
    first_block = 0;
  }

  // Sets a block's used length to the payload under check, keeping those
  // bytes.
  void KeepPayload(TBlock& block) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(payload_));
    const uint32_t count = static_cast<uint32_t>(payload_);
    block.ReadPayload(0, count, bytes.data());
    block.WritePayload(0, count, bytes.data());
  }

  // Logs a fault of the link after `block` and, repairing, ends the chain
  // there, after saving the blocks the value loses with it. Always false
  // (the chain was not sound).
  bool Cut(TBlock& block, const std::string& text) {
    const std::string line = Finding(text);
    if (run_.Repairing()) {
      run_.SaveBlocks(line, owner_, LooseBlocks(run_, block.NextBlock(), stamp_, claimed_));
      block.SetNextBlock(0);
    }
    return false;
  }

  const TRepairRun& run_;
  TBlobFile& file_;
  uint32_t stamp_;
  std::string number_;
  int64_t payload_;
  std::vector<bool>& claimed_;
  const TLostOrigin& owner_;
};

// Rewrites a chain (sound by now) written with smaller blocks into blocks of
// the file's own size: the value keeps its bytes and its first block. The
// blocks it no longer needs go to the free chain and are no longer claimed.
void RepackChain(const TRepairRun& run, int32_t first_block, uint32_t stamp,
                 std::vector<bool>& claimed) {
  TBlobFile& file = run.BlobFile();
  std::vector<uint32_t> chain;
  std::vector<uint8_t> value;
  std::unordered_set<uint32_t> walked;
  uint32_t n = static_cast<uint32_t>(first_block);
  while (n != 0 && n <= file.BlockCount() && walked.insert(n).second) {
    PinnedElement element = file.PinElement(nullptr, 0, kDirectionNone, false, n);
    if (!element) file.RaiseCorrupt();
    const TBlock& block = *element.As<TBlock>();
    const uint32_t used = std::min<uint32_t>(block.UsedLength(), block.PayloadSize());
    const size_t at = value.size();
    value.resize(at + used);
    block.ReadPayload(0, used, value.data() + at);
    chain.push_back(n);
    n = block.NextBlock() > 0 ? static_cast<uint32_t>(block.NextBlock()) : 0;
  }
  const size_t payload = file.PayloadSize();
  const size_t needed = std::max<size_t>(1, (value.size() + payload - 1) / payload);
  if (needed >= chain.size() && chain.size() <= 1) return;
  for (size_t i = 0; i < chain.size(); ++i) {
    PinnedElement element = file.PinElement(nullptr, 0, kDirectionNone, false, chain[i]);
    if (!element) file.RaiseCorrupt();
    TBlock& block = *element.As<TBlock>();
    if (i >= needed) {
      file.ReleaseBlock(block);
      if (chain[i] < claimed.size()) claimed[chain[i]] = false;
      continue;
    }
    const size_t from = i * payload;
    const size_t count = std::min(payload, value.size() - from);
    block.WritePayload(0, static_cast<uint32_t>(count), value.data() + from);
    block.SetPrevBlock(i == 0 ? 0 : static_cast<int32_t>(chain[i - 1]));
    block.SetNextBlock(i + 1 < needed ? static_cast<int32_t>(chain[i + 1]) : 0);
    block.SetBlobStamp(stamp);
    block.SetTotalLength(i == 0 ? static_cast<uint32_t>(value.size()) : 0);
  }
}

}  // namespace

bool StoredValueDecompresses(const TRepairRun& run, int32_t first_block) {
  TBlobFile& file = run.BlobFile();
  std::vector<uint8_t> stored;
  std::unordered_set<uint32_t> walked;
  uint32_t n = static_cast<uint32_t>(first_block);
  size_t total = 0;
  while (n != 0 && n <= file.BlockCount() && walked.insert(n).second) {
    PinnedElement element = file.PinElement(nullptr, 0, kDirectionNone, false, n);
    if (!element) file.RaiseCorrupt();
    const TBlock& block = *element.As<TBlock>();
    if (walked.size() == 1) total = block.TotalLength();
    const size_t at = stored.size();
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(block.PayloadSize(), total - at));
    stored.resize(at + count);
    stored.resize(at + block.ReadPayload(0, count, stored.data() + at));
    if (stored.size() >= total) break;
    n = block.NextBlock() > 0 ? static_cast<uint32_t>(block.NextBlock()) : 0;
  }
  if (stored.size() != total) return false;
  try {
    Engine().Decompress(stored.data(), stored.size());
  } catch (const EQUIRAMEngineError&) {
    return false;
  }
  return true;
}

std::vector<uint32_t> ChainBlocks(const TRepairRun& run, int32_t first_block) {
  TBlobFile& file = run.BlobFile();
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> walked;
  int64_t n = first_block;
  while (n >= 1 && n <= file.BlockCount() && walked.insert(static_cast<uint32_t>(n)).second) {
    PinnedElement element =
        file.PinElement(nullptr, 0, kDirectionNone, false, static_cast<uint32_t>(n));
    if (!element) file.RaiseCorrupt();
    chain.push_back(static_cast<uint32_t>(n));
    n = element.As<TBlock>()->NextBlock();
  }
  return chain;
}

std::vector<uint32_t> LooseBlocks(const TRepairRun& run, int32_t start, uint32_t stamp,
                                  const std::vector<bool>& claimed) {
  TBlobFile& file = run.BlobFile();
  std::vector<uint32_t> blocks;
  std::unordered_set<uint32_t> met;
  int64_t n = start;
  while (n >= 1 && n <= file.BlockCount() && met.insert(static_cast<uint32_t>(n)).second) {
    const auto number = static_cast<uint32_t>(n);
    if (number < claimed.size() && claimed[number]) break;
    PinnedElement element = file.PinElement(nullptr, 0, kDirectionNone, false, number);
    if (!element) file.RaiseCorrupt();
    const TBlock& block = *element.As<TBlock>();
    if (!run.adopt_blob_stamps && block.BlobStamp() != stamp) break;
    blocks.push_back(number);
    n = block.NextBlock();
  }
  return blocks;
}

bool CheckBlobChain(const TRepairRun& run, int32_t& first_block, uint32_t stamp,
                    uint32_t record_number, std::vector<bool>& claimed, const TLostOrigin& owner) {
  const bool sound = TChainCheck(run, stamp, record_number, claimed, owner).Run(first_block);
  const uint32_t old_size = run.old_blob_block_size;
  if (run.Repairing() && first_block != 0 && old_size != 0 &&
      old_size != run.BlobFile().BlockSize()) {
    RepackChain(run, first_block, stamp, claimed);
  }
  return sound;
}

}  // namespace quiram
