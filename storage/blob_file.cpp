/*
 * Stores variable-length values as chains of fixed-size blocks behind a file header that keeps the
 * block count, the head of a free chain and a change counter. TBlock reads and writes one block's
 * header fields and payload inside a cached buffer, enciphering whole images as they go to or from
 * disk. TBlobFile walks chains through GetChainBlock, which checks each link's range and pin
 * state, and reuses blocks through a free chain threaded by NextBlock. TChangePlan replays a
 * post's WriteValue and RemoveValue steps on copied headers, so that CheckChanges can refuse a
 * damaged chain before the real calls touch any block. The header's change counter is bumped on
 * every header write, which lets HeaderChanged notice writes by other users.
 */
#include "storage/blob_file.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/data_file_format.h"
#include "support/coding.h"

namespace quiram {

namespace {

// A read that keeps finding the table changed by others gives up after this
// many fresh starts.
constexpr int kMaxReadAttempts = 64;

// The changes of one post, made on copies of the block headers they touch:
// every step of WriteValue and RemoveValue with its checks, and with the
// checks that only the whole post can make.
class TChangePlan {
 public:
  // head_ and blocks_ start as the file's free-chain head and block count and then move as the
  // plan allocates and releases. stored_blocks_ stays fixed, so At knows which headers exist on
  // disk.
  explicit TChangePlan(TBlobFile& file)
      : file_(file),
        head_(file.FirstFreeBlock()),
        blocks_(file.BlockCount()),
        stored_blocks_(file.BlockCount()) {}

  // Marks every block reachable from `first`, stopping at a link outside the stored blocks or at a
  // block already held, so a looping chain ends. Example: 3 -> 7 -> 3 holds {3, 7} and stops.
  void HoldRecordValue(int32_t first) {
    for (int64_t n = first; n >= 1 && n <= stored_blocks_;) {
      if (!record_.insert(static_cast<uint32_t>(n)).second) break;
      n = At(static_cast<uint32_t>(n)).next;
    }
  }

  // Follows WriteValue step by step. Example: payload 100 and length 250: the first block covers
  // 100, then the loop adds a block at done 100 and another at done 200, reaching 250 with three
  // blocks.
  void Make(const TBlobFile::TValueChange& change) {
    if (change.length == 0) {
      if (change.first_block != 0) RemoveChain(change.first_block, change.stamp);
      return;
    }
    // The first block stores the total in 32 bits, so a longer value cannot be recorded.
    if (change.length > UINT32_MAX) Raise(QUIRAM_INVALIDBLOBLEN);
    // visited catches a loop inside this one value; taken_ catches a block shared with any earlier
    // change of the post.
    std::unordered_set<uint32_t> visited;
    uint32_t current = change.first_block != 0 ? ChainBlock(change.first_block) : Allocate();
    visited.insert(current);
    taken_.insert(current);
    THeader& first = At(current);
    first.stamp = change.stamp;
    first.prev = 0;
    first.total = static_cast<uint32_t>(change.length);
    const uint64_t payload = file_.PayloadSize();
    for (uint64_t done = std::min(payload, change.length); done < change.length;
         done += std::min(payload, change.length - done)) {
      const int32_t next = At(current).next;
      uint32_t following = 0;
      if (next != 0) {
        // A negative link, or one back into this value, would make WriteValue loop or overwrite
        // its own blocks.
        if (next < 0 || visited.count(static_cast<uint32_t>(next)) != 0) Corrupt();
        following = ChainBlock(next);
      } else {
        following = Allocate();
      }
      visited.insert(following);
      taken_.insert(following);
      At(current).next = static_cast<int32_t>(following);
      THeader& block = At(following);
      block.prev = static_cast<int32_t>(current);
      block.stamp = change.stamp;
      block.total = 0;
      current = following;
    }
    // Blocks left over from a longer old value go to the simulated free chain, as WriteValue's
    // tail removal does.
    const int32_t rest = At(current).next;
    if (rest != 0) {
      if (rest < 0 || visited.count(static_cast<uint32_t>(rest)) != 0) Corrupt();
      RemoveChain(rest, change.stamp);
      At(current).next = 0;
    }
  }

 private:
  // The four header fields a write or removal can change, held apart from the cached blocks.
  struct THeader {
    int32_t prev = 0;
    int32_t next = 0;
    uint32_t stamp = 0;
    uint32_t total = 0;
  };

  [[noreturn]] void Raise(uint16_t code) {
    Engine().RaiseError(code, {.database = file_.DatabaseName(), .table = file_.TableName()});
  }
  [[noreturn]] void Corrupt() { Raise(QUIRAM_MEMOCORRUPT); }

  // The header as the changes so far left it.
  THeader& At(uint32_t n) {
    auto found = headers_.find(n);
    if (found != headers_.end()) return found->second;
    THeader header;
    // Blocks appended by this plan have no image on disk and start zeroed; only stored blocks are
    // read through the cache.
    if (n <= stored_blocks_) {
      PinnedElement pin = file_.PinElement(nullptr, 0, kDirectionNone, false, n);
      // A stored block that cannot be pinned counts as a damaged file.
      if (!pin) Corrupt();
      const TBlock& block = *pin.As<TBlock>();
      header = {block.PrevBlock(), block.NextBlock(), block.BlobStamp(), block.TotalLength()};
    }
    return headers_.emplace(n, header).first->second;
  }

  // A block of a value's chain, to be rewritten in place.
  uint32_t ChainBlock(int64_t n) {
    // A block already taken by an earlier step of this post would end up in two values.
    if (n < 1 || n > blocks_) Corrupt();
    const auto number = static_cast<uint32_t>(n);
    if (taken_.count(number) != 0) Corrupt();
    return number;
  }

  // With an empty free chain this appends, checking the file's end against its limit; otherwise it
  // pops the head with AllocateBlock's checks, plus the record check below.
  uint32_t Allocate() {
    if (head_ == 0) {
      // Example: block size 1024 and 10 blocks give an end of the header size plus 10240 bytes,
      // before the new block is added.
      const uint64_t end = kBlobHeaderSize + uint64_t{file_.BlockSize()} * blocks_;
      if (end > Engine().Layout().MaxFileSize) Raise(QUIRAM_TABLEFULL);
      ++blocks_;
      headers_[blocks_] = THeader{};
      return blocks_;
    }
    if (head_ < 1 || static_cast<uint32_t>(head_) > blocks_) Corrupt();
    const auto n = static_cast<uint32_t>(head_);
    if (taken_.count(n) != 0) Corrupt();
    // A block of the record's own values may be reused only after this same post released it.
    if (record_.count(n) != 0 && released_.count(n) == 0) Corrupt();
    THeader& block = At(n);
    // A free block that names itself as next would make the free chain loop.
    if (block.next < 0 || block.next > static_cast<int64_t>(blocks_) || block.next == head_)
      Corrupt();
    if (LinkedIntoChain(n)) Corrupt();
    // The head moves on and the popped header is reset, as Clear does in AllocateBlock; it now
    // belongs to a value, so it is no longer counted as released.
    head_ = block.next;
    block = THeader{};
    released_.erase(n);
    return n;
  }

  // As TBlobFile::LinkedIntoChain, on the headers as the changes left them.
  bool LinkedIntoChain(uint32_t n) {
    // Same two tests as TBlobFile::LinkedIntoChain, but the neighbours are read through At, so
    // links changed earlier in this post count.
    const THeader block = At(n);
    auto neighbour_links = [&](int32_t other, auto&& links) {
      if (other < 1 || static_cast<uint32_t>(other) > blocks_ || static_cast<uint32_t>(other) == n)
        return false;
      const THeader& neighbour = At(static_cast<uint32_t>(other));
      return neighbour.stamp == block.stamp && links(neighbour);
    };
    if (neighbour_links(block.prev,
                        [&](const THeader& prev) { return prev.next == static_cast<int32_t>(n); }))
      return true;
    return block.prev == 0 && block.total != 0 &&
           neighbour_links(block.next, [&](const THeader& next) {
             return next.prev == static_cast<int32_t>(n);
           });
  }

  // First walks the whole chain, checking range, revisits and blocks taken by this post, and only
  // then pushes each block onto the simulated free chain in chain order, so the chain's last block
  // ends up as the head.
  void RemoveChain(int64_t n, uint32_t stamp) {
    std::vector<uint32_t> chain;
    std::unordered_set<uint32_t> visited;
    for (int64_t next = n; next != 0;) {
      if (next < 1 || next > blocks_) Corrupt();
      const auto number = static_cast<uint32_t>(next);
      if (!visited.insert(number).second || taken_.count(number) != 0) Corrupt();
      chain.push_back(number);
      next = At(number).next;
    }
    for (const uint32_t number : chain) {
      THeader& block = At(number);
      block.stamp = stamp;
      // A negative head is stored as 0, as ReleaseBlock does.
      block.next = std::max(0, head_);
      head_ = static_cast<int32_t>(number);
      released_.insert(number);
    }
  }

  // head_ is the simulated first free block; blocks_ counts stored plus appended blocks; headers_
  // holds every header the plan has read or changed.
  TBlobFile& file_;
  int32_t head_;
  uint32_t blocks_;
  uint32_t stored_blocks_;
  std::unordered_map<uint32_t, THeader> headers_;
  // Blocks this write took from the free chain or rewrites in place.
  std::unordered_set<uint32_t> taken_;
  // Blocks of the record's values, and those of them this write released.
  std::unordered_set<uint32_t> record_;
  std::unordered_set<uint32_t> released_;
};

}  // namespace

// ---- TBlock ------------------------------------------------------------------------

TBlock::TBlock(TBlobFile& file) : TBuffer(file) {}

// Every TBlock is made by NewBuffer for this file, so its owner is always a TBlobFile.
TBlobFile& TBlock::BlobFile() const {
  return static_cast<TBlobFile&>(Owner());
}

void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
}

void TBlock::Clear(int32_t kind) {
  TBuffer::Clear(kind);
}

// The buffer is kept plain in memory: the disk image is deciphered in place after the copy, and
// the block is marked unmodified because it now matches the disk.
void TBlock::LoadImage(const uint8_t* image) {
  std::memcpy(Data(), image, DataSize());
  if (uint8_t* context = BlobFile().CipherContext()) {
    Engine().DecryptBuffer(context, Data(), DataSize());
  }
  SetModified(false);
}

// Only the outgoing copy is enciphered, so Data() stays plain for later reads.
void TBlock::StoreImage(uint8_t* image) {
  std::memcpy(image, Data(), DataSize());
  if (uint8_t* context = BlobFile().CipherContext()) {
    Engine().EncryptBuffer(context, image, DataSize());
  }
  SetModified(false);
}

// An unchanged value is not written, so setting a field to its current value does not mark the
// block for writing.
void TBlock::SetField32(uint32_t offset, uint32_t value) {
  if (DecodeFixed32LE(Data() + offset) == value) return;
  EncodeFixed32LE(Data() + offset, value);
  SetModified(true);
}

// Header fields are little-endian at fixed offsets, and links are signed.
int32_t TBlock::PrevBlock() const {
  return DecodeInt32LE(Data() + kBlkPrevBlock);
}
void TBlock::SetPrevBlock(int32_t n) {
  SetField32(kBlkPrevBlock, static_cast<uint32_t>(n));
}
int32_t TBlock::NextBlock() const {
  return DecodeInt32LE(Data() + kBlkNextBlock);
}
void TBlock::SetNextBlock(int32_t n) {
  SetField32(kBlkNextBlock, static_cast<uint32_t>(n));
}
uint16_t TBlock::UsedLength() const {
  return DecodeFixed16LE(Data() + kBlkUsedLength);
}
uint32_t TBlock::BlobStamp() const {
  return DecodeFixed32LE(Data() + kBlkBlobStamp);
}
void TBlock::SetBlobStamp(uint32_t stamp) {
  SetField32(kBlkBlobStamp, stamp);
}
uint32_t TBlock::TotalLength() const {
  return DecodeFixed32LE(Data() + kBlkTotalLength);
}
void TBlock::SetTotalLength(uint32_t length) {
  SetField32(kBlkTotalLength, length);
}

// Returns the bytes actually held. Example: payload 1000, count 400, UsedLength 250, offset 0
// gives 250; an offset past the payload gives 0.
uint32_t TBlock::ReadPayload(uint32_t offset, uint32_t count, uint8_t* target) const {
  const uint32_t payload = PayloadSize();
  if (count > payload) {
    Engine().RaiseError(QUIRAM_INVALIDBLOBLEN,
                        {.database = BlobFile().DatabaseName(), .table = BlobFile().GetFileName()});
  }
  uint32_t n = std::min<uint32_t>(count, UsedLength());
  // A used length from a damaged block never reads past the payload.
  if (offset > payload) n = 0;
  // Clamps to the room left after `offset`, so a damaged used length never copies past the block.
  n = std::min(n, payload - std::min(offset, payload));
  if (n > 0) std::memcpy(target, Data() + kBlockHeaderSize + offset, n);
  return n;
}

void TBlock::WritePayload(uint32_t offset, uint32_t count, const uint8_t* source) {
  const uint32_t payload = PayloadSize();
  // offset > payload - count tests the end without computing offset + count, which could wrap.
  if (count > payload || offset > payload - count) {
    Engine().RaiseError(QUIRAM_INVALIDBLOBLEN,
                        {.database = BlobFile().DatabaseName(), .table = BlobFile().GetFileName()});
  }
  // UsedLength becomes the end of this write, so a shorter rewrite also shortens what ReadPayload
  // returns.
  EncodeFixed16LE(Data() + kBlkUsedLength, static_cast<uint16_t>(offset + count));
  std::memcpy(Data() + kBlockHeaderSize + offset, source, count);
  SetModified(true);
}

// ---- TBlobFile: file and header -----------------------------------------------------

TBlobFile::TBlobFile(TBufferedFileOwner* table) : TBufferedFile(table) {}

// Closes the file if the owner has not.
TBlobFile::~TBlobFile() {
  Close();
}

// Uses the table's name when a table owns the file; otherwise the file's base name without the
// BLOB extension.
std::string TBlobFile::GetFileName() const {
  if (Table() != nullptr) return Table()->TableName();
  const size_t slash = FileName.find_last_of('/');
  const std::string base = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  return TDataEngine::StripTableExtension(base, Engine().BlobExtension());
}

// The header is zeroed first so that no field from an earlier open survives a failed read. Any
// failed check closes the file before rethrowing, so it is never left half open.
void TBlobFile::Open() {
  header_.fill(0);
  TBufferedFile::Open();
  try {
    ReadHeader();
    const uint8_t version = header_[kBhVersion];
    // A version the engine knows but does not write is reported as old; any other is a bad
    // signature.
    if (version != kCurrentTableVersion) {
      RaiseTableError(TDataEngine::IsValidVersion(version) ? QUIRAM_OLDVERSION
                                                           : QUIRAM_BADSIGNATURE);
    }
    const uint8_t* digest = header_.data() + kBhSignatureDigest;
    // Either the engine's own digest or the default digest is accepted.
    if (std::memcmp(digest, Engine().SignatureDigest().data(), 16) != 0 &&
        std::memcmp(digest, TDataEngine::DefaultSignatureDigest().data(), 16) != 0) {
      RaiseTableError(QUIRAM_BADSIGNATURE);
    }
    ResetStatistics();
  } catch (...) {
    Close();
    throw;
  }
}

// Next block number 1 means no blocks. The header is marked modified, so the first WriteHeader
// stores it.
void TBlobFile::CreateNew() {
  header_.fill(0);
  TBufferedFile::CreateNew();
  header_[kBhVersion] = kCurrentTableVersion;
  std::memcpy(header_.data() + kBhSignatureDigest, Engine().SignatureDigest().data(), 16);
  SetHeader32(kBhNextBlockNumber, 1);
  header_[kBhHeaderModified] = 1;
}

std::unique_ptr<TBuffer> TBlobFile::NewBuffer() {
  return std::make_unique<TBlock>(*this);
}

void TBlobFile::RaiseCorrupt() {
  RaiseTableError(QUIRAM_MEMOCORRUPT);
}

void TBlobFile::CheckCanGrow() {
  // The end of the file before the next block is added; growth is refused once it passes the
  // engine's limit.
  const uint64_t end = kBlobHeaderSize + uint64_t{ElementSize()} * ElementCount();
  if (end > Engine().Layout().MaxFileSize) RaiseTableError(QUIRAM_TABLEFULL);
}

// Called after the cache appends one block, so BlockCount stays in step with the file.
void TBlobFile::ElementAppended() {
  SetHeader32(kBhNextBlockNumber, NextBlockNumber() + 1);
  header_[kBhHeaderModified] = 1;
}

uint32_t TBlobFile::MaxBuffers() {
  return CacheLimitFor(Engine().MaxTableBlobBufferSize(), Engine().MaxTableBlobBufferCount(),
                       ElementSize());
}

uint32_t TBlobFile::ElementSize() {
  // An out-of-range block size gives 0, which Verify treats as a damaged file.
  if (block_size_ < 64 || block_size_ > 65536) return 0;
  return block_size_;
}

uint32_t TBlobFile::ElementCount() {
  return BlockCount();
}

uint32_t TBlobFile::BlockCount() const {
  // The header keeps the next number to hand out. Example: next 5 means blocks 1 to 4; a next of 1
  // or less means none.
  const int32_t next = NextBlockNumber();
  return next > 1 ? static_cast<uint32_t>(next - 1) : 0;
}

int32_t TBlobFile::ChangeCount() {
  return DecodeInt32LE(header_.data() + kBhChangeCount);
}

int32_t TBlobFile::FirstFreeBlock() const {
  return DecodeInt32LE(header_.data() + kBhFirstFreeBlock);
}

int32_t TBlobFile::NextBlockNumber() const {
  return DecodeInt32LE(header_.data() + kBhNextBlockNumber);
}

void TBlobFile::SetHeader32(uint32_t offset, int32_t value) {
  EncodeInt32LE(header_.data() + offset, value);
}

void TBlobFile::SetFirstFreeBlock(int32_t n) {
  if (FirstFreeBlock() == n) return;
  SetHeader32(kBhFirstFreeBlock, n);
  header_[kBhHeaderModified] = 1;
}

uint32_t TBlobFile::FreeHead() const {
  const int32_t head = FirstFreeBlock();
  // Where the next allocation lands: the free head, or one past the last block when the free chain
  // is empty.
  return head != 0 ? static_cast<uint32_t>(head) : static_cast<uint32_t>(NextBlockNumber());
}

bool TBlobFile::FirstFreeBlockValid() const {
  const int32_t head = FirstFreeBlock();
  if (head == 0) return true;
  // Example: next block number 5 accepts a head of 1 to 4; with no blocks only 0 is valid.
  return NextBlockNumber() > 1 && head >= 1 && head <= NextBlockNumber() - 1;
}

// Reads under the engine file lock, then deciphers. The modified flag is cleared because the
// header now matches the disk.
void TBlobFile::ReadHeader() {
  std::array<uint8_t, kBlobHeaderSize> image;
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseTableError(QUIRAM_READERR);
    Read(image.data(), kBlobHeaderSize);
  }
  if (cipher_ != nullptr) Engine().DecryptBuffer(cipher_, image.data(), image.size());
  header_ = image;
  header_[kBhHeaderModified] = 0;
}

bool TBlobFile::WriteHeader(bool force) {
  if (!force && !HeaderModified()) return false;
  // The change count is bumped before writing, so other users' HeaderChanged sees a new value.
  // Only a copy is enciphered.
  SetHeader32(kBhChangeCount, NextCounterValue(ChangeCount()));
  std::array<uint8_t, kBlobHeaderSize> image = header_;
  if (cipher_ != nullptr) Engine().EncryptBuffer(cipher_, image.data(), image.size());
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseTableError(QUIRAM_WRITEERR);
    Write(image.data(), kBlobHeaderSize);
  }
  MarkTableChanged();
  header_[kBhHeaderModified] = 0;
  return true;
}

void TBlobFile::MarkHeaderChanged() {
  // Bumps the counter now and leaves the disk write to WriteHeader.
  SetHeader32(kBhChangeCount, NextCounterValue(ChangeCount()));
  header_[kBhHeaderModified] = 1;
  MarkTableChanged();
}

// Reads the disk header and compares only the change count; when it differs, the disk header
// replaces the one in memory.
bool TBlobFile::HeaderChanged() {
  std::array<uint8_t, kBlobHeaderSize> image;
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseTableError(QUIRAM_READERR);
    Read(image.data(), kBlobHeaderSize);
  }
  if (cipher_ != nullptr) Engine().DecryptBuffer(cipher_, image.data(), image.size());
  if (DecodeInt32LE(image.data() + kBhChangeCount) == ChangeCount()) return false;
  header_ = image;
  header_[kBhHeaderModified] = 0;
  return true;
}

// Resets to an empty file: no blocks and no free chain.
void TBlobFile::Empty() {
  TBufferedFile::Empty();
  header_[kBhVersion] = kCurrentTableVersion;
  SetHeader32(kBhNextBlockNumber, 1);
  SetHeader32(kBhFirstFreeBlock, 0);
  header_[kBhHeaderModified] = 1;
}

void TBlobFile::CheckStructure() {
  if (!FirstFreeBlockValid()) RaiseTableError(QUIRAM_HEADERCORRUPT);
}

bool TBlobFile::VerifyElements(TCacheCursor* /*cursor*/, bool verify_only) {
  return Verify(log_, verify_only);
}

// The checks run in order because each mend feeds the next. Example: block 512 and a size of the
// header plus 1300: 1300 % 512 = 276 is trimmed, leaving 2 blocks, so next block number becomes 3,
// and then the free head is checked against those 2 blocks.
bool TBlobFile::Verify(const TLogSink& log, bool verify_only, bool* free_head_invalid) {
  auto report = [&](const std::string& finding) {
    if (log) log(verify_only ? finding : finding + ", error fixed");
  };
  const int64_t block = ElementSize();
  if (block == 0) RaiseCorrupt();
  bool clean = true;
  int64_t size = GetSize();
  if (size > kBlobHeaderSize && (size - kBlobHeaderSize) % block != 0) {
    clean = false;
    report("BLOB blocks not aligned on even block size boundaries");
    if (!verify_only) {
      size -= (size - kBlobHeaderSize) % block;
      {
        TEngineFileLock lock(*this);
        if (Seek(kSeekBegin, size) != size) RaiseTableError(QUIRAM_WRITEERR);
        // Writing zero bytes at the new position truncates the file there.
        Write(nullptr, 0);
      }
      if (ForceBufferFlush()) Flush();
    }
  }
  const int64_t blocks = size > kBlobHeaderSize ? (size - kBlobHeaderSize) / block : 0;
  if (blocks != int64_t{NextBlockNumber()} - 1) {
    clean = false;
    report("Physical BLOB block count not correct");
    if (!verify_only) {
      SetHeader32(kBhNextBlockNumber, static_cast<int32_t>(blocks + 1));
      header_[kBhHeaderModified] = 1;
    }
  }
  const bool head_invalid = !FirstFreeBlockValid();
  if (free_head_invalid != nullptr) *free_head_invalid = head_invalid;
  if (head_invalid) {
    clean = false;
    report("Invalid free BLOB block pointer in header");
    if (!verify_only) SetFirstFreeBlock(0);
  }
  // Mending always rewrites the version and marks the header for writing.
  if (!verify_only) {
    header_[kBhVersion] = kCurrentTableVersion;
    header_[kBhHeaderModified] = 1;
  }
  return clean;
}

// ---- Blocks and chains ----------------------------------------------------------------

PinnedElement TBlobFile::GetChainBlock(int64_t n, TCacheCursor* cursor, bool* start_over) {
  // The range check comes before pinning, so a damaged link never reaches the cache.
  if (n < 1 || n > BlockCount()) RaiseCorrupt();
  PinnedElement pin = PinElement(cursor, 0, kDirectionNone, false, static_cast<uint32_t>(n));
  // A failed pin during a read with a cursor means others changed the file, so the caller starts
  // over; without a cursor it is damage.
  if (!pin) {
    if (start_over == nullptr) RaiseCorrupt();
    *start_over = true;
    return pin;
  }
  // A block pinned by another holder can only be met again through a damaged chain.
  if (pin->PinCount() > 1) RaiseCorrupt();
  return pin;
}

// head is read before the validity check; with an empty free chain FreeHead names NextBlockNumber,
// one past the last block.
PinnedElement TBlobFile::AllocateBlock() {
  const int32_t head = FirstFreeBlock();
  if (!FirstFreeBlockValid()) RaiseCorrupt();
  const uint32_t n = FreeHead();
  PinnedElement pin = PinElement(nullptr, 0, kDirectionNone, false, n);
  if (!pin) RaiseCorrupt();
  if (pin->PinCount() > 1) RaiseCorrupt();
  TBlock* block = pin.As<TBlock>();
  if (head != 0) {
    const int32_t next = block->NextBlock();
    // A next of 0 ends the free chain; naming itself would loop it.
    if (next < 0 || static_cast<uint32_t>(next) > BlockCount() || next == head) RaiseCorrupt();
    if (LinkedIntoChain(*block)) RaiseCorrupt();
    SetFirstFreeBlock(next);
  }
  // The block is cleared whether it was reused or appended.
  block->Clear(0);
  return pin;
}

bool TBlobFile::LinkedIntoChain(const TBlock& block) {
  const uint32_t n = block.Number();
  // Looks at a neighbour named by the block; a neighbour pinned by this
  // file's own walk is only read.
  auto neighbour_links = [&](int32_t other, auto&& links) {
    if (other < 1 || static_cast<uint32_t>(other) > BlockCount() ||
        static_cast<uint32_t>(other) == n)
      return false;
    PinnedElement pin = PinElement(nullptr, 0, kDirectionNone, false, static_cast<uint32_t>(other));
    // A neighbour that cannot be pinned does not count as a link.
    if (!pin) return false;
    const TBlock& neighbour = *pin.As<TBlock>();
    return neighbour.BlobStamp() == block.BlobStamp() && links(neighbour);
  };
  // A free block keeps the PrevBlock of its last value, but the block before
  // it was given a new NextBlock when it was released or reused: a block of
  // the same value that still points here means this block is in use.
  if (neighbour_links(block.PrevBlock(), [&](const TBlock& prev) {
        return prev.NextBlock() == static_cast<int32_t>(n);
      }))
    return true;
  // A first block in use is pointed back at by its second block; in the free
  // chain its NextBlock names the free block released before it instead.
  return block.PrevBlock() == 0 && block.TotalLength() != 0 &&
         neighbour_links(block.NextBlock(), [&](const TBlock& next) {
           return next.PrevBlock() == static_cast<int32_t>(n);
         });
}

void TBlobFile::ReleaseBlock(TBlock& block) {
  // The free chain is a stack: the released block becomes the head and links to the old head. Its
  // stamp and PrevBlock stay, which LinkedIntoChain relies on.
  block.SetNextBlock(std::max(0, FirstFreeBlock()));
  SetFirstFreeBlock(static_cast<int32_t>(block.Number()));
}

std::vector<uint8_t> TBlobFile::ReadValue(int32_t first_block, uint32_t stamp, uint8_t compression,
                                          TCacheCursor* cursor) {
  const uint32_t payload = PayloadSize();
  // Each start over re-reads from the first block; after every attempt fails, the value counts as
  // deleted.
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    bool start_over = false;
    PinnedElement current = GetChainBlock(first_block, cursor, &start_over);
    if (start_over) continue;
    TBlock* block = current.As<TBlock>();
    // A first block with another stamp means the value was replaced or removed, not damaged.
    if (block->BlobStamp() != stamp) RaiseTableError(QUIRAM_KEYORRECDELETED);
    const uint64_t size = block->TotalLength();
    // A referenced chain holds at least one byte: empty values have no block.
    if (size == 0) RaiseCorrupt();
    // No chain in this file can hold more than all of its blocks.
    if (size > uint64_t{BlockCount()} * payload) RaiseTableError(QUIRAM_ENDOFBLOB);
    std::vector<uint8_t> value(size);
    std::set<uint32_t> visited = {static_cast<uint32_t>(first_block)};
    uint64_t done = 0;
    while (true) {
      // The first block's stamp matched: a later block of another value
      // means the chain itself is damaged.
      if (block->BlobStamp() != stamp) RaiseCorrupt();
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(payload, size - done));
      const uint32_t got = block->ReadPayload(0, want, value.data() + done);
      done += got;
      // A short read means the block's used length ended the chain early, which the size check
      // below reports; got == 0 also stops an empty payload from looping.
      if (got < want || got == 0) break;
      if (done == size) {
        // The chain holds more than the stored length.
        if (block->UsedLength() != got || block->NextBlock() != 0) RaiseCorrupt();
        break;
      }
      // A chain that ends before `size` bytes falls through to the size check.
      if (block->NextBlock() == 0) break;
      const int32_t next = block->NextBlock();
      if (next < 0 || static_cast<uint32_t>(next) > BlockCount()) RaiseCorrupt();
      if (!visited.insert(static_cast<uint32_t>(next)).second) RaiseCorrupt();
      PinnedElement following = GetChainBlock(next, cursor, &start_over);
      if (start_over) break;
      current = std::move(following);
      block = current.As<TBlock>();
    }
    if (start_over) continue;
    if (done != size) RaiseTableError(QUIRAM_ENDOFBLOB);
    // Decompression runs only on the full stored bytes.
    if (compression != 0 && size > 0) return Engine().Decompress(value.data(), value.size());
    return value;
  }
  RaiseTableError(QUIRAM_KEYORRECDELETED);
}

// A zero length removes the value. Otherwise the stored bytes (compressed when asked) are written
// over the old chain's blocks in order, blocks are allocated when that chain runs out, and any
// leftover tail is released.
int32_t TBlobFile::WriteValue(int32_t first_block, const uint8_t* value, size_t length,
                              uint32_t stamp, uint8_t compression) {
  if (length == 0) {
    RemoveValue(first_block, stamp);
    return 0;
  }
  std::vector<uint8_t> compressed;
  const uint8_t* data = value;
  uint64_t total = length;
  if (compression != 0) {
    compressed = Engine().Compress(value, length, compression);
    data = compressed.data();
    total = compressed.size();
  }
  if (total > UINT32_MAX) RaiseTableError(QUIRAM_INVALIDBLOBLEN);
  const uint32_t payload = PayloadSize();

  PinnedElement current;
  if (first_block != 0) {
    current = GetChainBlock(first_block, nullptr);
  } else {
    current = AllocateBlock();
    first_block = static_cast<int32_t>(current->Number());
  }
  TBlock* block = current.As<TBlock>();
  block->SetBlobStamp(stamp);
  block->SetPrevBlock(0);
  // Only the first block carries the total; later blocks get 0, which LinkedIntoChain uses to tell
  // first blocks apart.
  block->SetTotalLength(static_cast<uint32_t>(total));
  std::set<uint32_t> visited = {static_cast<uint32_t>(first_block)};
  uint64_t done = 0;
  while (true) {
    // Example: payload 1000 and total 2500 write 1000, 1000 and 500 across three blocks.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(payload, total - done));
    block->WritePayload(0, n, data + done);
    done += n;
    if (done == total) break;
    PinnedElement following;
    if (block->NextBlock() != 0) {
      const int32_t next = block->NextBlock();
      // Revisiting a block would overwrite bytes already written for this value.
      if (next < 0 || !visited.insert(static_cast<uint32_t>(next)).second) RaiseCorrupt();
      following = GetChainBlock(next, nullptr);
    } else {
      following = AllocateBlock();
      visited.insert(following->Number());
    }
    TBlock* next_block = following.As<TBlock>();
    // Both links are set at each step, so the chain can be walked either way.
    block->SetNextBlock(static_cast<int32_t>(next_block->Number()));
    next_block->SetPrevBlock(static_cast<int32_t>(block->Number()));
    next_block->SetBlobStamp(stamp);
    next_block->SetTotalLength(0);
    current = std::move(following);
    block = next_block;
  }
  if (block->NextBlock() != 0) {
    // The old value was longer: the rest of its chain goes to the free chain.
    const int32_t rest = block->NextBlock();
    if (rest < 0 || visited.count(static_cast<uint32_t>(rest)) != 0) RaiseCorrupt();
    RemoveChain(rest, stamp);
    block->SetNextBlock(0);
  }
  return first_block;
}

// The record's blocks are held before any change is made, so an allocation cannot hand out a block
// a value still uses. The plan raises on the first refusal and leaves the file unchanged; the real
// calls must then follow in the same order.
void TBlobFile::CheckChanges(std::span<const TValueChange> changes,
                             std::span<const int32_t> record_values) {
  TChangePlan plan(*this);
  for (const int32_t first : record_values) plan.HoldRecordValue(first);
  for (const TValueChange& change : changes) plan.Make(change);
}

void TBlobFile::RemoveValue(int32_t first_block, uint32_t stamp) {
  // 0 means the value has no chain.
  if (first_block == 0) return;
  RemoveChain(first_block, stamp);
}

void TBlobFile::RemoveChain(int32_t n, uint32_t stamp) {
  // The whole chain is checked before the first block is released, so that
  // a damaged chain leaves the free chain as it was.
  std::vector<uint32_t> chain;
  std::set<uint32_t> visited;
  for (int64_t next = n; next != 0;) {
    // visited stops a looping chain; GetChainBlock checks the upper bound.
    if (next < 1 || !visited.insert(static_cast<uint32_t>(next)).second) RaiseCorrupt();
    PinnedElement block = GetChainBlock(next, nullptr);
    chain.push_back(static_cast<uint32_t>(next));
    next = block.As<TBlock>()->NextBlock();
  }
  for (uint32_t number : chain) {
    // Each block is pinned again for the second pass, and its stamp is set before release so the
    // free block carries the stamp given.
    PinnedElement block = GetChainBlock(number, nullptr);
    block.As<TBlock>()->SetBlobStamp(stamp);
    ReleaseBlock(*block.As<TBlock>());
  }
}

}  // namespace quiram
