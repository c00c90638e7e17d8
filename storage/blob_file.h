// TBlobFile and TBlock: a table's BLOB file (layout in blob_file_format.h)
// over the page-buffered file, and the chains of blocks that hold values.
//
// The file serves every cursor of an open table. Its block size comes from
// the data file's header (SetBlockSize before Open or CreateNew) and, for an
// encrypted table, its cipher context from the table's password; the header
// and each block are enciphered units.
//
// Values are read, written and removed whole, one block at a time through
// the cache, by ReadValue, WriteValue and RemoveValue. Every chain pointer
// that comes from the file is checked before it is followed: a pointer
// outside the file, a block met twice in one walk, or a length the file
// cannot hold gives an engine error, never a stray read or an endless walk.
// A post checks all of its changes first (CheckChanges), so that a damaged
// chain or free chain refuses it before any block changes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/buffered_file.h"
#include "storage/blob_file_format.h"

namespace quiram {

class TBlobFile;

class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlobFile& file);

  void Assign(const TBuffer& other) override;
  void Clear(int32_t kind) override;
  void LoadImage(const uint8_t* image) override;
  void StoreImage(uint8_t* image) override;

  int32_t PrevBlock() const;
  void SetPrevBlock(int32_t n);
  int32_t NextBlock() const;
  void SetNextBlock(int32_t n);
  uint16_t UsedLength() const;
  uint32_t BlobStamp() const;
  void SetBlobStamp(uint32_t stamp);
  uint32_t TotalLength() const;
  void SetTotalLength(uint32_t length);

  // B - 18.
  uint32_t PayloadSize() const {
    return DataSize() > kBlockHeaderSize ? DataSize() - kBlockHeaderSize : 0;
  }
  // Copies min(count, UsedLength) bytes from the payload at `offset`; returns
  // that count. Raises 10029 when count exceeds the payload size.
  uint32_t ReadPayload(uint32_t offset, uint32_t count, uint8_t* target) const;
  // UsedLength := offset + count; copies the bytes. Raises 10029 likewise.
  void WritePayload(uint32_t offset, uint32_t count, const uint8_t* source);

 private:
  TBlobFile& BlobFile() const;
  void SetField32(uint32_t offset, uint32_t value);
};

class TBlobFile : public TBufferedFile {
 public:
  using TLogSink = std::function<void(const std::string& message)>;

  explicit TBlobFile(TBufferedFileOwner* table = nullptr);
  ~TBlobFile() override;

  // B, from the data file's BlobBlockSize.
  void SetBlockSize(uint32_t size) { block_size_ = size; }
  uint32_t BlockSize() const { return block_size_; }
  uint32_t PayloadSize() const { return block_size_ - kBlockHeaderSize; }
  // The table's cipher context; null for a table that is not encrypted.
  void SetCipherContext(uint8_t* context) { cipher_ = context; }
  uint8_t* CipherContext() const { return cipher_; }
  // Where VerifyElements logs its findings (the cursor's log callback).
  void SetLogSink(TLogSink sink) { log_ = std::move(sink); }

  // ---- TEngineFile / TBufferedFile operations -------------------------------
  std::string GetFileName() const override;
  void Open() override;
  void CreateNew() override;

  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  void CheckCanGrow() override;
  void ElementAppended() override;
  uint32_t MaxBuffers() override;
  // Chains are followed one block at a time, announcing no direction; the
  // cache still reads ahead when the misses walk the file front to back (a
  // scan of values written one after another).
  uint32_t ReadAheadCap() override { return std::max<uint32_t>(1, MaxBuffers() / 2); }
  uint32_t ElementSize() override;
  uint32_t AllocationGranule() override { return 512; }
  int64_t DataOffset() override { return kBlobHeaderSize; }
  uint32_t ElementCount() override;
  int32_t ChangeCount() override;
  uint32_t PoolCapacity() override { return 32; }
  uint32_t RecentScan() override { return 4; }
  uint32_t GrowStep() override { return 32; }
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void Empty() override;
  void CheckStructure() override;
  bool VerifyElements(TCacheCursor* cursor, bool verify_only) override;
  bool HeaderChanged() override;

  // The three findings of verification, logged to `log`; unless
  // `verify_only` they are mended. True when nothing was found.
  // `free_head_invalid`, when given, tells whether the first free block was
  // one of them.
  bool Verify(const TLogSink& log, bool verify_only, bool* free_head_invalid = nullptr);

  // ---- Header -------------------------------------------------------------------
  int32_t FirstFreeBlock() const;
  void SetFirstFreeBlock(int32_t n);
  int32_t NextBlockNumber() const;
  uint8_t Version() const { return header_[kBhVersion]; }
  bool HeaderModified() const { return header_[kBhHeaderModified] != 0; }
  // FirstFreeBlock, or NextBlockNumber when that is 0.
  uint32_t FreeHead() const;
  // FirstFreeBlock is 0, or lies among the file's blocks.
  bool FirstFreeBlockValid() const;
  uint32_t BlockCount() const;

  // ---- Blocks and values -----------------------------------------------------------
  // Takes the head of the free chain (or appends a block), cleared, pinned.
  PinnedElement AllocateBlock();
  // Puts a block at the head of the free chain; its other header fields stay.
  void ReleaseBlock(TBlock& block);

  // Reads a stored value (decompressed when `compression` is not 0). Raises
  // 8708 when a block's stamp is not `stamp`, 8711 when the chain ends
  // early, 8963 for a damaged chain. `cursor` lets the cache notice changes
  // by other users; the read then starts over.
  std::vector<uint8_t> ReadValue(int32_t first_block, uint32_t stamp, uint8_t compression,
                                 TCacheCursor* cursor);
  // Writes a non-empty value with stamp `stamp`, reusing the chain that
  // starts at `first_block` (0: none) in place; returns the first block.
  int32_t WriteValue(int32_t first_block, const uint8_t* value, size_t length, uint32_t stamp,
                     uint8_t compression);
  // Puts every block of the chain into the free chain, stamping them.
  void RemoveValue(int32_t first_block, uint32_t stamp);

  // One change of a post: the value whose chain starts at `first_block` (0:
  // none) is written with `length` stored bytes (0: removed) under `stamp`.
  struct TValueChange {
    int32_t first_block = 0;
    uint64_t length = 0;
    uint32_t stamp = 0;
  };
  // Checks, before the first of them is made, that WriteValue and
  // RemoveValue can make the changes, in the order given, and take every
  // block they need; changes nothing. `record_values` are the first blocks
  // of every value of the record being changed. Refused with 8963: a chain
  // or free-chain link outside the file, a free block that links to itself,
  // a block already taken in this write, a block that a value of the
  // record holds, and a free block that a block of its stamp still links to
  // as the block before it in a value (or, for a first block, as its second
  // block links back). A free-chain head that names a one-block value of
  // another record cannot be told from a free block here (a freed block
  // keeps its header): only a verification finds it. 10029 for a length no
  // block chain can hold, 9479 when the file would grow past its limit.
  void CheckChanges(std::span<const TValueChange> changes, std::span<const int32_t> record_values);

 private:
  // Block n pinned; n must lie among the file's blocks (else 8963), and a
  // block pinned already by another holder is a damaged chain (8963).
  PinnedElement GetChainBlock(int64_t n, TCacheCursor* cursor, bool* start_over = nullptr);
  // The free-chain head `block` is still part of a value: a neighbour of the
  // same stamp links to it as a chain does.
  bool LinkedIntoChain(const TBlock& block);
  // Removes the chain from `n` on, stamping its blocks.
  void RemoveChain(int32_t n, uint32_t stamp);
  void SetHeader32(uint32_t offset, int32_t value);

  std::array<uint8_t, kBlobHeaderSize> header_{};
  uint32_t block_size_ = 0;
  uint8_t* cipher_ = nullptr;
  TLogSink log_;
};

}  // namespace quiram
