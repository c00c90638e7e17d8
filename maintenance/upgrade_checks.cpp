#include "maintenance/upgrade_checks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "maintenance/blob_conversion.h"
#include "maintenance/index_conversion.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/old_table_format.h"
#include "maintenance/upgrade_context.h"
#include "storage/blob_file_format.h"
#include "storage/field_definition.h"
#include "storage/index_file_format.h"
#include "support/coding.h"

namespace quiram {

namespace {

constexpr int kSeekFromStart = 0;

void OpenOld(const TUpgradeContext& context, TEngineFile& file, const std::string& name) {
  file.FileName = name;
  file.InMemory = context.in_memory;
  file.Exclusive = true;
  file.Open();
}

// True when a converted block reference names no block or one of 1..blocks.
bool ValidBlock(int32_t block, uint32_t blocks) {
  return block == 0 || (block > 0 && static_cast<uint32_t>(block) <= blocks);
}

// The blocks of the old BLOB file, after checking its header and links.
uint32_t CheckBlobFile(const TUpgradeContext& context, const std::string& name) {
  TEngineFile file;
  OpenOld(context, file, name);
  const int64_t size = file.GetSize();
  if (size < kOldBlobHeaderSize) context.Raise(QUIRAM_HEADERCORRUPT);
  std::vector<uint8_t> header(kOldBlobHeaderSize);
  file.Read(header.data(), kOldBlobHeaderSize);
  if (context.Encrypted())
    LegacyScramble(header.data(), kOldBlobHeaderSize, kScrambleDataKey1, kScrambleDataKey2);
  const uint32_t s = context.old_block_size;
  const int32_t next = DecodeInt32LE(header.data() + kObhNextBlock);
  if (context.version < kOldVersion300 &&
      (next < static_cast<int32_t>(kOldBlobHeaderSize) || (next - kOldBlobHeaderSize) % s != 0))
    context.Raise(QUIRAM_HEADERCORRUPT);
  const int32_t next_block = OldBlobReference(context, next);
  if (next_block < 1) context.Raise(QUIRAM_HEADERCORRUPT);
  const uint32_t blocks = static_cast<uint32_t>(next_block - 1);
  if (kOldBlobHeaderSize + static_cast<uint64_t>(blocks) * s > static_cast<uint64_t>(size))
    context.Raise(QUIRAM_HEADERCORRUPT);
  const int32_t first_free = DecodeInt32LE(header.data() + kObhFirstFreeBlock);
  if (first_free != 0 && !ValidBlock(OldBlobReference(context, first_free), blocks))
    context.Raise(QUIRAM_HEADERCORRUPT);
  // The blocks are read in runs; only their headers are looked at.
  const uint32_t per_chunk = std::max<uint32_t>(1, kConversionChunkBytes / std::max(s, 1u));
  std::vector<uint8_t> chunk(size_t{per_chunk} * s);
  std::vector<uint8_t> block(kBlockHeaderSize);
  file.Seek(kSeekFromStart, kOldBlobHeaderSize);
  for (uint32_t b = 1; b <= blocks;) {
    const uint32_t count = std::min(per_chunk, blocks - b + 1);
    file.Read(chunk.data(), int64_t{count} * s);
    for (uint32_t i = 0; i < count; ++i, ++b) {
      std::memcpy(block.data(), chunk.data() + size_t{i} * s, kBlockHeaderSize);
      if (context.Encrypted())
        LegacyScramble(block.data(), kBlockHeaderSize, kScrambleDataKey1, kScrambleDataKey2);
      for (const uint32_t at : {kBlkPrevBlock, kBlkNextBlock}) {
        const int32_t link = DecodeInt32LE(block.data() + at);
        if (link > 0 && !ValidBlock(OldBlobReference(context, link), blocks))
          context.Raise(QUIRAM_HEADERCORRUPT);
      }
    }
  }
  return blocks;
}

void CheckIndexFile(const TUpgradeContext& context, const std::string& name) {
  TEngineFile file;
  OpenOld(context, file, name);
  const int64_t size = file.GetSize();
  const uint32_t header_size = OldIndexHeaderSize(context.version);
  if (size < header_size) context.Raise(QUIRAM_HEADERCORRUPT);
  std::vector<uint8_t> header(header_size);
  file.Read(header.data(), header_size);
  if (context.Encrypted())
    LegacyScramble(header.data(), header_size, kScrambleDataKey1, kScrambleDataKey2);
  const uint32_t count = header[kOihIndexCount];
  if (count > static_cast<uint32_t>(kMaxSecondaryIndexes)) context.Raise(QUIRAM_HEADERCORRUPT);
  const uint32_t definition_size = OldIndexDefinitionSize(context.version);
  const uint32_t field_count_at =
      context.version < kOldVersion108 ? kOiShortFieldCount : kOiLongFieldCount;
  for (uint32_t i = 0; i <= count; ++i)
    if (header[kOihDefinitions + i * definition_size + field_count_at] > kOldKeyFieldSlots)
      context.Raise(QUIRAM_HEADERCORRUPT);
  if (context.version != kOldVersion300) return;
  const uint8_t* text = header.data() + kOihTextDefinition;
  if (text[kOiLongFieldCount] > kOldKeyFieldSlots) context.Raise(QUIRAM_HEADERCORRUPT);
  // The text page chain must end inside the file without visiting a page twice.
  const uint64_t pages = OldIndexPageLimit(size);
  std::vector<uint8_t> page(kOldIndexPageSize);
  uint64_t walked = 0;
  for (int32_t h = DecodeInt32LE(text + kOiTextChainHead); h != 0;) {
    if (h < 1 || static_cast<uint64_t>(h) >= pages || ++walked >= pages)
      context.Raise(QUIRAM_HEADERCORRUPT);
    file.Seek(kSeekFromStart, static_cast<int64_t>(h) * kOldIndexPageSize);
    file.Read(page.data(), kOldIndexPageSize);
    if (context.Encrypted())
      LegacyScramble(page.data(), kOldIndexPageSize, kScrambleDataKey1, kScrambleDataKey2);
    h = DecodeInt32LE(page.data() + kOldPageNext);
  }
}

}  // namespace

void CheckOldDefinitions(const TUpgradeContext& context, const TOldDataHeader& header,
                         const std::vector<TOldFieldDefinition>& fields) {
  const auto corrupt = [&] { context.Raise(QUIRAM_HEADERCORRUPT); };
  // A table in a locale this platform lacks could not be opened once
  // converted: it is refused as the open would refuse it.
  if (!Engine().IsLocaleSupported(header.LocaleID())) context.Raise(QUIRAM_CANNOTLOADLDDRV);
  if (header.FieldCount() == 0 || header.FieldCount() > kMaxFieldCount) corrupt();
  if (header.NextRecordNumber() < 1) corrupt();
  const int32_t first_free = header.FirstFreeRecord();
  if (first_free < 0 || first_free >= header.NextRecordNumber()) corrupt();
  if (header.RecordSize() < kOldRecordHeaderSize) corrupt();
  uint32_t blob_fields = 0;
  uint32_t running = kRecordHeaderSize;
  for (const TOldFieldDefinition& f : fields) {
    if (!IsKnownFieldType(f.Type())) corrupt();
    // A sized field of no size cannot be repaired once converted.
    if (TypeHasSize(f.Type()) && f.Size() == 0) corrupt();
    if (f.RecordOffset() < kOldRecordHeaderSize ||
        f.RecordOffset() + f.OldSlotSize() > header.RecordSize())
      corrupt();
    if (f.Type() == kFieldTypeBlob) ++blob_fields;
    running += PhysicalSizeOf(f.Type(), f.SubType(), f.Size()) + 1;
  }
  if (RoundRecordSize(running) > kMaxRecordSize) corrupt();
  if (blob_fields != header.BlobFieldCount()) corrupt();
  if (blob_fields > 0) {
    // The converted blocks must be a block size the current format has.
    const uint32_t s = header.BlobBlockSize();
    if (s <= kBlockHeaderSize || NewBlobBlockSize(s) < kMinBlobBlockSize ||
        NewBlobBlockSize(s) > kMaxBlobBlockSize)
      corrupt();
  }
}

void CheckOldFiles(const TUpgradeContext& context, const TOldDataHeader& header,
                   const std::vector<TOldFieldDefinition>& fields, TEngineFile& data_file,
                   const std::string& index_name, const std::string& blob_name) {
  const uint32_t record_size = header.RecordSize();
  const uint32_t records = static_cast<uint32_t>(header.NextRecordNumber() - 1);
  const uint64_t first_record =
      kOldHeaderSize + static_cast<uint64_t>(fields.size()) * OldDefinitionSize(context.version);
  const int64_t size = data_file.GetSize();
  if (size < 0 ||
      first_record + static_cast<uint64_t>(records) * record_size > static_cast<uint64_t>(size))
    context.Raise(QUIRAM_HEADERCORRUPT);
  if (!index_name.empty()) CheckIndexFile(context, index_name);
  if (header.BlobFieldCount() == 0) return;

  const uint32_t blocks = CheckBlobFile(context, blob_name);
  // Every BLOB reference of an active record names a block of the file.
  const uint32_t per_chunk =
      std::max<uint32_t>(1, kConversionChunkBytes / std::max(record_size, 1u));
  std::vector<uint8_t> chunk(size_t{per_chunk} * record_size);
  std::vector<uint8_t> record(record_size);
  data_file.Seek(kSeekFromStart, static_cast<int64_t>(first_record));
  uint32_t in_chunk = 0;
  uint32_t next_in_chunk = 0;
  for (uint32_t r = 1; r <= records; ++r) {
    if (next_in_chunk == in_chunk) {
      in_chunk = std::min(per_chunk, records - r + 1);
      data_file.Read(chunk.data(), int64_t{in_chunk} * record_size);
      next_in_chunk = 0;
    }
    std::memcpy(record.data(), chunk.data() + size_t{next_in_chunk++} * record_size, record_size);
    if (context.Encrypted())
      LegacyScramble(record.data(), record_size, kScrambleDataKey1, kScrambleDataKey2);
    if (record[kRecStatus] != kRecordActive) continue;
    for (const TOldFieldDefinition& f : fields) {
      if (f.Type() != kFieldTypeBlob) continue;
      const uint8_t* slot = record.data() + f.RecordOffset();
      const int32_t reference = DecodeInt32LE(slot + 1);
      if (slot[0] == kNullFlagNull || reference == 0) continue;
      if (context.version < kOldVersion300 &&
          (reference < static_cast<int32_t>(kOldBlobHeaderSize) ||
           (reference - kOldBlobHeaderSize) % context.old_block_size != 0))
        context.Raise(QUIRAM_HEADERCORRUPT);
      if (!ValidBlock(OldBlobReference(context, reference), blocks))
        context.Raise(QUIRAM_HEADERCORRUPT);
    }
  }
}

}  // namespace quiram
