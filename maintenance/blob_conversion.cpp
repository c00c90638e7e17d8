/*
 * Rewrites an old BLOB file into the current layout. A fresh header carries the old change count,
 * the current table version, the engine's signature digest, and the free-chain and next-block
 * references. Every block after the old header is then copied in chunks. Each block is unscrambled
 * when the table is encrypted, widened with zero bytes to the new block size, has its previous and
 * next links turned by OldBlobReference, and is encrypted again before it is written. Header and
 * blocks pass through the same reference rule, so their links agree.
 */
#include "maintenance/blob_conversion.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/old_table_format.h"
#include "maintenance/progress_protocol.h"
#include "storage/blob_file_format.h"
#include "support/coding.h"

namespace quiram {

int32_t OldBlobReference(const TUpgradeContext& context, int32_t value) {
  // Files of kOldVersion300 or later already hold block numbers, and values of 0 or below pass
  // unchanged as well.
  if (context.version >= kOldVersion300 || value <= 0) return value;
  return OldBlobOffsetToBlock(value, context.old_block_size);
}

uint32_t ConvertBlobFile(const TUpgradeContext& context, TEngineFile& old_file,
                         TEngineFile& new_file) {
  std::vector<uint8_t> old_header(kOldBlobHeaderSize, 0);
  old_file.Read(old_header.data(), kOldBlobHeaderSize);
  // An encrypted table's old header is unscrambled with the legacy keys before any of its fields
  // is decoded.
  if (context.Encrypted())
    LegacyScramble(old_header.data(), kOldBlobHeaderSize, kScrambleDataKey1, kScrambleDataKey2);

  std::vector<uint8_t> header(kBlobHeaderSize, 0);
  EncodeInt32LE(header.data() + kBhChangeCount, DecodeInt32LE(old_header.data() + kObhChangeCount));
  header[kBhVersion] = kCurrentTableVersion;
  std::memcpy(header.data() + kBhSignatureDigest, Engine().SignatureDigest().data(), 16);
  const int32_t first_free =
      OldBlobReference(context, DecodeInt32LE(old_header.data() + kObhFirstFreeBlock));
  const int32_t next_block =
      OldBlobReference(context, DecodeInt32LE(old_header.data() + kObhNextBlock));
  EncodeInt32LE(header.data() + kBhFirstFreeBlock, first_free);
  EncodeInt32LE(header.data() + kBhNextBlockNumber, next_block);
  // Every block the old file holds is converted, whatever its header
  // counts: a count of 0, or one that disagrees with the file's length,
  // would lose values the file holds. The final repair sets the header's
  // count from the converted file.
  const int64_t old_size = old_file.GetSize();
  const uint32_t s = context.old_block_size;
  // Only whole blocks count, so a trailing partial block is dropped by the division; the cap keeps
  // every block number within an int32 reference.
  const uint32_t blocks =
      old_size > kOldBlobHeaderSize && s > 0
          ? static_cast<uint32_t>(std::min<int64_t>((old_size - kOldBlobHeaderSize) / s,
                                                    std::numeric_limits<int32_t>::max() - 1))
          : 0;
  context.Log("BLOB header of " + context.table + UpgradedToLatest());

  if (context.Encrypted()) context.Encrypt(header.data(), header.size());
  new_file.Write(header.data(), kBlobHeaderSize);

  const uint32_t s8 = context.new_block_size;
  // Enough blocks to fill kConversionChunkBytes at the larger of the two sizes, plus one so a
  // chunk is never empty; the 1 in the max guards a zero size.
  const uint32_t per_chunk = kConversionChunkBytes / std::max<uint32_t>({1, s, s8}) + 1;
  std::vector<uint8_t> old_blocks(size_t{per_chunk} * s);
  // New blocks are at least as large as old ones; the rest is zero.
  std::vector<uint8_t> new_blocks(size_t{per_chunk} * s8, 0);
  TProgressPhase progress(*context.cursor, "Upgrading BLOB blocks for " + context.table,
                          context.progress_step);
  for (uint32_t b = 1; b <= blocks;) {
    // The last chunk takes only the blocks left: 10 blocks at 4 per chunk are read as 4, 4 and 2.
    const uint32_t count = std::min(per_chunk, blocks - b + 1);
    old_file.Read(old_blocks.data(), int64_t{count} * s);
    for (uint32_t i = 0; i < count; ++i, ++b) {
      uint8_t* block = new_blocks.data() + size_t{i} * s8;
      std::memcpy(block, old_blocks.data() + size_t{i} * s, s);
      // The buffer is reused across chunks, and encrypting a block of the previous chunk changed
      // these tail bytes, so they are zeroed again.
      std::fill(block + s, block + s8, 0);
      if (context.Encrypted()) {
        // Only the old s bytes are unscrambled, in two calls for the header part and the payload;
        // the zero tail is left as it is.
        LegacyScramble(block, kBlockHeaderSize, kScrambleDataKey1, kScrambleDataKey2);
        LegacyScramble(block + kBlockHeaderSize, s - kBlockHeaderSize, kScrambleDataKey1,
                       kScrambleDataKey2);
      }
      // Links are turned only after unscrambling, when their bytes can be decoded.
      for (const uint32_t at : {kBlkPrevBlock, kBlkNextBlock})
        EncodeInt32LE(block + at, OldBlobReference(context, DecodeInt32LE(block + at)));
      // Encryption covers the whole new block, zero tail included.
      if (context.Encrypted()) context.Encrypt(block, s8);
      progress.Item(b, blocks);
    }
    new_file.Write(new_blocks.data(), int64_t{count} * s8);
  }
  progress.Finish();
  context.Log(std::to_string(blocks) + " BLOB blocks of " + context.table + UpgradedToLatest());
  // The count returned is the number of blocks written, whatever the old header claimed.
  return blocks;
}

}  // namespace quiram
