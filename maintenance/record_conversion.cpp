/*
 * Converts each old record slot into the current layout during an upgrade. The constructor turns
 * the field definitions into a list of steps once, and ConvertInto applies them to each record: it
 * copies bytes, rewrites BLOB references with block numbers and stamps, reformats BCD values and
 * adds null flags to auto-increment values. A hash copy with every BLOB slot zeroed is then hashed
 * into the record by StoreRecordHash. ConvertRecords reads the old file a chunk at a time,
 * alternates between two output chunks and writes each one only after all its hashes are stored.
 */
#include "maintenance/record_conversion.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "engine/engine_file.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/progress_protocol.h"
#include "storage/bcd.h"
#include "support/coding.h"
#include "support/md5.h"
#include "support/task_thread.h"

namespace quiram {

namespace {

// From this many records on, the hashes are computed on two threads; below
// it the second thread would cost more than it saves.
constexpr uint32_t kHashBesideFrom = 20000;

// v / 10^places rounded half to even, for places >= 1.
__int128 DivideHalfEven(__int128 v, int places) {
  // With places 1: 125 gives q 12 and r 5; 2r equals the divisor and q is even, so the result is
  // 12. For 135, q is 13, which is odd, so the result is 14.
  __int128 divisor = 1;
  for (int i = 0; i < places; ++i) divisor *= 10;
  __int128 q = v / divisor;
  const __int128 r = v % divisor;
  if (2 * r > divisor || (2 * r == divisor && (q % 2) != 0)) ++q;
  return q;
}

}  // namespace

void ConvertOldBcd(int64_t old_value, uint8_t scale, uint8_t* target) {
  const bool negative = old_value < 0;
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(old_value) : static_cast<uint64_t>(old_value);
  const uint64_t digits = magnitude / 10;
  // Old 12345 gives digits 1234 and 5 places (0.01234), which becomes 123 ten-thousandths. Old
  // 1232 gives 1.23, which becomes 12300.
  const int places = static_cast<int>(magnitude % 10);
  // Ten-thousandths, rounded half to even.
  __int128 fixed = digits;
  if (places <= 4) {
    for (int i = places; i < 4; ++i) fixed *= 10;
  } else {
    fixed = DivideHalfEven(fixed, places - 4);
  }
  if (negative) fixed = -fixed;
  std::optional<TBcdBytes> bcd;
  // The range check comes first, so the cast to int64_t never narrows.
  if (fixed >= INT64_MIN && fixed <= INT64_MAX)
    bcd = FixedPoint4ToBcd(static_cast<int64_t>(fixed), scale);
  // Values beyond what the current form holds cannot be carried: zero.
  if (!bcd) bcd = FixedPoint4ToBcd(0, scale & kBcdScaleMask);
  // If the masked scale is refused too, zero is stored with scale 0.
  if (!bcd) bcd = FixedPoint4ToBcd(0, 0);
  std::memcpy(target, bcd->data(), kBcdSize);
}

TRecordConverter::TRecordConverter(const TUpgradeContext& context,
                                   std::vector<TOldFieldDefinition> old_fields,
                                   std::vector<TFieldDescriptor> new_fields,
                                   uint32_t old_record_size, uint32_t new_record_size,
                                   uint32_t blob_fields)
    : context_(context),
      old_fields_(std::move(old_fields)),
      new_fields_(std::move(new_fields)),
      blob_fields_(blob_fields),
      old_(old_record_size, 0),
      new_(new_record_size, 0),
      hash_(new_record_size, 0) {
  // What each field takes, in field order; fields copied as they are that
  // follow each other in both layouts are copied at once.
  const uint8_t version = context_.version;
  // Fields are paired by index, so new_fields_ needs at least as many entries as old_fields_.
  for (size_t i = 0; i < old_fields_.size(); ++i) {
    const TOldFieldDefinition& of = old_fields_[i];
    const TFieldDescriptor& nf = new_fields_[i];
    Step step{Step::kCopy, static_cast<uint32_t>(of.RecordOffset()),
              static_cast<uint32_t>(nf.RecordOffset()),
              static_cast<uint32_t>(nf.PhysicalSize()) + 1, 0};
    if (of.Type() == kFieldTypeBlob) {
      // Every byte the BLOB step writes, which the hash copy keeps zero.
      step.kind = Step::kBlob;
      // Taking the largest byte count over both BLOB branches lets the hash copy zero everything
      // either branch writes.
      step.length =
          std::max({kOldBlobOffsetSlotSize, kOldBlobStampedSlotSize,
                    1 + kBlobReferenceOffsetStamp + 4, 1 + kBlobReferenceOffsetFirstBlock + 4});
    } else if (of.Type() == kFieldTypeBCD && version < kOldVersion300) {
      step.kind = Step::kBcd;
      step.bcd_scale = of.BcdScale();
    } else if (of.IsAutoInc()) {
      step.kind = Step::kAutoInc;
    } else if (!steps_.empty() && steps_.back().kind == Step::kCopy &&
               steps_.back().old_offset + steps_.back().length == step.old_offset &&
               steps_.back().new_offset + steps_.back().length == step.new_offset) {
      steps_.back().length += step.length;
      continue;
    }
    steps_.push_back(step);
  }
}

// Hashing comes before encryption, so the hash is always over plain bytes.
void TRecordConverter::Convert(uint32_t r) {
  ConvertInto(r, new_.data(), hash_.data());
  StoreRecordHash(new_.data(), hash_.data(), new_.size());
  if (context_.Encrypted()) context_.Encrypt(new_.data(), new_.size());
}

// The whole target is zeroed first, so padding and bytes that no step writes hash the same for
// every record. k numbers the BLOB fields of this record from 1.
void TRecordConverter::ConvertInto(uint32_t r, uint8_t* target, uint8_t* hash_copy) {
  const size_t size = new_.size();
  std::memset(target, 0, size);
  std::memcpy(target, old_.data(), kOldRecordHeaderSize);
  uint32_t k = 1;
  const uint8_t version = context_.version;
  const bool active = old_[kRecStatus] == kRecordActive;
  if (active) ++active_records_;
  // Deleted slots count here too, so a new ID can never repeat one that is still stored.
  max_record_id_ = std::max(max_record_id_, DecodeInt32LE(old_.data() + kRecRecordID));
  for (const Step& step : steps_) {
    const uint8_t* o = old_.data() + step.old_offset;
    uint8_t* n = target + step.new_offset;
    switch (step.kind) {
      case Step::kCopy:
        std::memcpy(n, o, step.length);
        break;
      case Step::kBlob:
        if (version <= kOldVersion108) {
          std::memcpy(n, o, kOldBlobOffsetSlotSize);
          const int32_t offset = DecodeInt32LE(n + 1);
          if (offset > 0)
            EncodeInt32LE(n + 1, OldBlobOffsetToBlock(offset, context_.old_block_size));
          // Record 3 with K = 2 gives its second BLOB field the stamp 2 * 2 + 2 = 6.
          const uint64_t stamp = static_cast<uint64_t>(r - 1) * blob_fields_ + k;
          EncodeFixed32LE(n + 1 + kBlobReferenceOffsetStamp, static_cast<uint32_t>(stamp));
          ++k;
        } else {
          std::memcpy(n, o, kOldBlobStampedSlotSize);
          const int32_t offset = DecodeInt32LE(n + 1);
          // Among the later versions, only version 200 still stores offsets that need turning into
          // block numbers.
          if (version == kOldVersion200 && offset > 0)
            EncodeInt32LE(n + 1, OldBlobOffsetToBlock(offset, context_.old_block_size));
        }
        // A deleted record's value is gone: it names no block.
        if (!active) {
          n[0] = kNullFlagNull;
          EncodeInt32LE(n + 1 + kBlobReferenceOffsetFirstBlock, 0);
        }
        break;
      case Step::kBcd:
        // The null flag is kept, and the value is replaced by the current BCD bytes.
        n[0] = o[0];
        ConvertOldBcd(DecodeInt64LE(o + 1), step.bcd_scale, n + 1);
        break;
      case Step::kAutoInc: {
        n[0] = kNullFlagHasValue;
        std::memcpy(n + 1, o, kOldAutoIncSlotSize);
        const int32_t value = DecodeInt32LE(o);
        // Zero and the values of deleted records leave the maximum unchanged.
        if (active && value != 0) max_auto_inc_ = std::max(max_auto_inc_, value);
        break;
      }
    }
  }
  // The hash copy is the slot with every BLOB slot zero.
  std::memcpy(hash_copy, target, size);
  for (const Step& step : steps_) {
    if (step.kind == Step::kBlob) std::memset(hash_copy + step.new_offset, 0, step.length);
  }
}

void StoreRecordHash(uint8_t* record, const uint8_t* hash_copy, size_t size) {
  // The digest covers only the bytes after the header, because the header holds the hash itself.
  const MD5Digest digest = MD5Buffer(hash_copy + kRecordHeaderSize, size - kRecordHeaderSize);
  std::memcpy(record + kRecRecordHash, digest.data(), kRecRecordHashSize);
}

void ConvertRecords(const TUpgradeContext& context, TEngineFile& old_file, TEngineFile& new_file,
                    TRecordConverter& converter, uint32_t old_record_size, uint32_t records) {
  TProgressPhase progress(*context.cursor, "Upgrading records for " + context.table,
                          context.progress_step);
  const size_t new_size = converter.new_size();
  // At least one record per chunk, even when a single record is larger than kConversionChunkBytes.
  const uint32_t per_chunk = std::max<uint32_t>(1, kConversionChunkBytes / old_record_size);
  // A chunk's converted slots and their hash copies.
  struct Chunk {
    std::vector<uint8_t> slots;
    std::vector<uint8_t> hash_copies;
    uint32_t count = 0;
    void StoreHashes(size_t slot_size, uint32_t from, uint32_t to) {
      for (uint32_t i = from; i < to; ++i)
        StoreRecordHash(slots.data() + i * slot_size, hash_copies.data() + i * slot_size,
                        slot_size);
    }
  };
  std::vector<uint8_t> old_records(size_t{per_chunk} * old_record_size);
  Chunk chunks[2];
  for (Chunk& c : chunks) {
    c.slots.resize(size_t{per_chunk} * new_size);
    c.hash_copies.resize(size_t{per_chunk} * new_size);
  }
  // A large table's hashes are computed on two threads: the second takes
  // two thirds of each chunk's while this one converts the next chunk.
  // Declared after the chunks: its end waits for the work it was given.
  std::unique_ptr<TTaskThread> worker;
  if (records >= kHashBesideFrom) worker = std::make_unique<TTaskThread>();
  std::future<void> beside;
  // Before encrypting and writing a chunk, this waits for the hash work that was posted for that
  // chunk.
  const auto write = [&](Chunk& c) {
    if (beside.valid()) beside.get();
    if (context.Encrypted()) {
      for (uint32_t i = 0; i < c.count; ++i)
        context.Encrypt(c.slots.data() + i * new_size, new_size);
    }
    new_file.Write(c.slots.data(), static_cast<int64_t>(c.count * new_size));
    // A count of 0 marks the chunk as written, so the final flush skips it.
    c.count = 0;
  };
  // k alternates between the two chunks; r advances inside the inner loop, one record at a time.
  for (uint32_t r = 1, k = 0; r <= records; k ^= 1) {
    Chunk& chunk = chunks[k];
    chunk.count = std::min(per_chunk, records - r + 1);
    // Reads continue from the file's current position, so chunks are taken in file order.
    old_file.Read(old_records.data(), int64_t{chunk.count} * old_record_size);
    for (uint32_t i = 0; i < chunk.count; ++i, ++r) {
      std::memcpy(converter.old_record(), old_records.data() + size_t{i} * old_record_size,
                  old_record_size);
      if (context.Encrypted())
        LegacyScramble(converter.old_record(), old_record_size, kScrambleDataKey1,
                       kScrambleDataKey2);
      converter.ConvertInto(r, chunk.slots.data() + i * new_size,
                            chunk.hash_copies.data() + i * new_size);
      progress.Item(r, records);
    }
    uint32_t here = chunk.count;
    std::future<void> next;
    if (worker) {
      // With 300 records, this thread hashes slots 0 to 99 and the worker hashes slots 100 to 299.
      here = chunk.count / 3;
      next = worker->Post(
          [&chunk, new_size, here] { chunk.StoreHashes(new_size, here, chunk.count); });
    }
    chunk.StoreHashes(new_size, 0, here);
    // The previous chunk goes out once its hashes are in.
    if (chunks[k ^ 1].count > 0) write(chunks[k ^ 1]);
    // The future is kept until the next write, so the worker's hashing overlaps the conversion of
    // the following chunk.
    beside = std::move(next);
  }
  // Only the last chunk is still unwritten here; its write waits for its own pending hashes.
  for (Chunk& c : chunks) {
    if (c.count > 0) write(c);
  }
  // The closing 100 is reported only if the last report was not already 100.
  progress.Finish();
  context.Log(std::to_string(records) + " records of " + context.table + UpgradedToLatest());
}

}  // namespace quiram
