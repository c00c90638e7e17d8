// The file layouts of the earlier table versions (version bytes 0 to 5,
// "1.00" to "3.00"), stated once, as far as the upgrade reads them. Bytes not
// listed here carry nothing the engine needs.
//
// Three generations:
//   versions     bytes  field definition  index header  index definition
//   1.00 - 1.04  0 - 2  265 bytes         2560 bytes    76 bytes
//   1.08 - 2.00  3 - 4  768 bytes         4096 bytes    120 bytes
//   3.00         5      768 bytes         4096 bytes    120 bytes, text index
//
// Data file: the 127-byte header, the field definitions without gap, then the
// record slots (old record size each); slots = next record number - 1.
//
// Header (127 bytes; all integers little-endian):
//   off  width  field
//     0    4    change counter
//     4    4    BLOB block size S (not necessarily a multiple of 8)
//     8    1    version byte
//     9    4    first free record
//    13    4    next physical record number
//    17    4    last auto-increment value
//    21    2    record size (unsigned)
//    23    2    field count (unsigned)
//    25    2    BLOB field count (unsigned)
//    27    8    last update time (as the current header stores it)
//    35   51    description, scrambled (91, 196) when encrypted
//    86    1    encrypted flag
//    87   16    password, scrambled (91, 196)
//   103    2    language identifier (low half of the locale ID)
//   105    2    sort identifier (high half of the locale ID)
//   107    2    user major version
//   109    2    user minor version
//   112    4    last BLOB stamp (2.00 and 3.00)
//
// Field definition, 1.00 - 1.04 (265 bytes) / 1.08 - 3.00 (768 bytes):
//   field          short  long
//   name (31)          2     2
//   description (51)  33    33
//   type              84    84
//   subtype           85    85
//   size              86    86
//   scale             87    87
//   second scale       -    89   scale of the old BCD values of 1.08 and 2.00
//   record offset     88    90   unsigned 16-bit
//   required          90    92
//   character case     -    93   2.00 and 3.00
//   minimum (51)      92    94
//   maximum (51)     143   145
//   default (51)     194   196
//
// Record slot: bytes 0..8 as in the current record (status, link, record
// ID), no record hash; field slots at the definitions' offsets. Slots that
// differ from the current ones: auto-increment (4 bytes, no null flag); BLOB
// (null flag and a byte offset before 2.00, plus a stamp in 2.00, null flag,
// block number and stamp in 3.00); BCD before 3.00 (null flag and an 8-byte
// digit integer whose last digit is the number of decimal places).
//
// Index file header: change counter at 0, index count C (secondary indexes)
// at 13, definitions of slots 0..C from 14. 1.08 - 3.00 also: the text index
// definition at 3854 (3.00), the default-primary flag at 3978, and pages of
// 4096 bytes, page n at n * 4096, whose next-page link lies at offset 7.
//
// Index definition, 76 bytes / 120 bytes:
//   field            short  long
//   name (31)            0     0
//   key size            31    31   one byte / 16 bits
//   descending          32    33
//   case-insensitive    33    34
//   unique              34    35
//   compression          -    36
//   key field count     35    37
//   key fields (16x2)   36    54
//
// BLOB file: a 512-byte header (change counter at 0, first free block at 9,
// next block at 13), then blocks of S bytes; block b at 512 + (b - 1) * S.
// Before 3.00 the header's and the blocks' references are byte offsets into
// the file (0 none), in 3.00 block numbers. Blocks have the current 18-byte
// block header.
#pragma once

#include <cstdint>

#include "storage/data_file_format.h"

namespace quiram {

// ---- Versions --------------------------------------------------------------------
inline constexpr uint8_t kOldVersion100 = 0;
inline constexpr uint8_t kOldVersion102 = 1;
inline constexpr uint8_t kOldVersion104 = 2;
inline constexpr uint8_t kOldVersion108 = 3;
inline constexpr uint8_t kOldVersion200 = 4;
inline constexpr uint8_t kOldVersion300 = 5;

// ---- Data file header --------------------------------------------------------------
inline constexpr uint32_t kOldHeaderSize = 127;
inline constexpr uint32_t kOhChangeCount = 0;
inline constexpr uint32_t kOhBlobBlockSize = 4;
inline constexpr uint32_t kOhVersion = 8;
inline constexpr uint32_t kOhFirstFreeRecord = 9;
inline constexpr uint32_t kOhNextRecordNumber = 13;
inline constexpr uint32_t kOhLastAutoIncValue = 17;
inline constexpr uint32_t kOhRecordSize = 21;
inline constexpr uint32_t kOhFieldCount = 23;
inline constexpr uint32_t kOhBlobFieldCount = 25;
inline constexpr uint32_t kOhLastUpdated = 27;
inline constexpr uint32_t kOhLastUpdatedSize = 8;
inline constexpr uint32_t kOhDescription = 35;
inline constexpr uint32_t kOhDescriptionSize = 51;
inline constexpr uint32_t kOhEncrypted = 86;
inline constexpr uint32_t kOhPassword = 87;
inline constexpr uint32_t kOhPasswordSize = 16;
inline constexpr uint32_t kOhLanguageID = 103;
inline constexpr uint32_t kOhSortID = 105;
inline constexpr uint32_t kOhUserMajorVersion = 107;
inline constexpr uint32_t kOhUserMinorVersion = 109;
inline constexpr uint32_t kOhLastBlobStamp = 112;

// ---- Field definitions ---------------------------------------------------------------
inline constexpr uint32_t kOldShortDefinitionSize = 265;  // 1.00 - 1.04
inline constexpr uint32_t kOldLongDefinitionSize = 768;   // 1.08 - 3.00
inline constexpr uint32_t kOfName = 2;
inline constexpr uint32_t kOfNameSize = 31;
inline constexpr uint32_t kOfDescription = 33;
inline constexpr uint32_t kOfDescriptionSize = 51;
inline constexpr uint32_t kOfType = 84;
inline constexpr uint32_t kOfSubType = 85;
inline constexpr uint32_t kOfSize = 86;
inline constexpr uint32_t kOfScale = 87;
inline constexpr uint32_t kOfValueTextSize = 51;
// 265-byte definitions.
inline constexpr uint32_t kOfShortRecordOffset = 88;
inline constexpr uint32_t kOfShortRequired = 90;
inline constexpr uint32_t kOfShortMinValue = 92;
inline constexpr uint32_t kOfShortMaxValue = 143;
inline constexpr uint32_t kOfShortDefaultValue = 194;
// 768-byte definitions.
inline constexpr uint32_t kOfLongScale2 = 89;
inline constexpr uint32_t kOfLongRecordOffset = 90;
inline constexpr uint32_t kOfLongRequired = 92;
inline constexpr uint32_t kOfLongCharCase = 93;
inline constexpr uint32_t kOfLongMinValue = 94;
inline constexpr uint32_t kOfLongMaxValue = 145;
inline constexpr uint32_t kOfLongDefaultValue = 196;

// ---- Records ----------------------------------------------------------------------------
inline constexpr uint32_t kOldRecordHeaderSize = 9;
inline constexpr uint32_t kOldAutoIncSlotSize = 4;      // no null flag
inline constexpr uint32_t kOldBlobOffsetSlotSize = 5;   // 1.00 - 1.08
inline constexpr uint32_t kOldBlobStampedSlotSize = 9;  // 2.00, 3.00
inline constexpr uint32_t kOldBcdSlotSize = 9;          // 1.00 - 2.00
inline constexpr uint32_t kOldBcdValueSize = 8;

// ---- Index file ---------------------------------------------------------------------------
inline constexpr uint32_t kOldShortIndexHeaderSize = 2560;  // 1.00 - 1.04
inline constexpr uint32_t kOldLongIndexHeaderSize = 4096;   // 1.08 - 3.00
inline constexpr uint32_t kOldIndexPageSize = 4096;
inline constexpr uint32_t kOihChangeCount = 0;
inline constexpr uint32_t kOihIndexCount = 13;
inline constexpr uint32_t kOihDefinitions = 14;
inline constexpr uint32_t kOihTextDefinition = 3854;  // 3.00
inline constexpr uint32_t kOihDefaultPrimary = 3978;  // 1.08 - 3.00
inline constexpr uint32_t kOldShortIndexDefinitionSize = 76;
inline constexpr uint32_t kOldLongIndexDefinitionSize = 120;
inline constexpr uint32_t kOldKeyFieldSlots = 16;
// 76-byte definitions.
inline constexpr uint32_t kOiShortKeySize = 31;
inline constexpr uint32_t kOiShortDescending = 32;
inline constexpr uint32_t kOiShortCaseInsensitive = 33;
inline constexpr uint32_t kOiShortUnique = 34;
inline constexpr uint32_t kOiShortFieldCount = 35;
inline constexpr uint32_t kOiShortFields = 36;
// 120-byte definitions.
inline constexpr uint32_t kOiLongKeySize = 31;
inline constexpr uint32_t kOiLongDescending = 33;
inline constexpr uint32_t kOiLongCaseInsensitive = 34;
inline constexpr uint32_t kOiLongUnique = 35;
inline constexpr uint32_t kOiLongCompression = 36;
inline constexpr uint32_t kOiLongFieldCount = 37;
inline constexpr uint32_t kOiLongFields = 54;
inline constexpr uint32_t kOiTextChainHead = 96;  // in the 3.00 text index definition
inline constexpr uint32_t kOldPageNext = 7;       // next page of the text page chain

// ---- BLOB file ------------------------------------------------------------------------------
inline constexpr uint32_t kOldBlobHeaderSize = 512;
inline constexpr uint32_t kObhChangeCount = 0;
inline constexpr uint32_t kObhFirstFreeBlock = 9;
inline constexpr uint32_t kObhNextBlock = 13;

// ---- Legacy scrambling keys ------------------------------------------------------------------
inline constexpr uint8_t kScrambleTextKey1 = 91;  // description and password
inline constexpr uint8_t kScrambleTextKey2 = 196;
inline constexpr uint8_t kScrambleDataKey1 = 39;  // everything else
inline constexpr uint8_t kScrambleDataKey2 = 166;

// Bytes of a field definition of a version.
constexpr uint32_t OldDefinitionSize(uint8_t version) {
  return version < kOldVersion108 ? kOldShortDefinitionSize : kOldLongDefinitionSize;
}
constexpr uint32_t OldIndexHeaderSize(uint8_t version) {
  return version < kOldVersion108 ? kOldShortIndexHeaderSize : kOldLongIndexHeaderSize;
}
constexpr uint32_t OldIndexDefinitionSize(uint8_t version) {
  return version < kOldVersion108 ? kOldShortIndexDefinitionSize : kOldLongIndexDefinitionSize;
}

// The block number that a byte offset p (> 0) into an old BLOB file of
// block size S names. An offset that is not where a block begins (inside
// the header or inside a block: a damaged file) names no block: -1, which
// the final repair cuts like any reference outside the file, rather than
// the block the offset falls into, which may belong to another value.
constexpr int32_t OldBlobOffsetToBlock(int32_t offset, uint32_t block_size) {
  const int64_t into_blocks = static_cast<int64_t>(offset) - kOldBlobHeaderSize;
  if (into_blocks < 0 || block_size == 0 || into_blocks % block_size != 0) return -1;
  return static_cast<int32_t>(into_blocks / static_cast<int64_t>(block_size) + 1);
}

// S rounded up to a multiple of 8: the block size of the converted BLOB file.
constexpr uint32_t NewBlobBlockSize(uint32_t old_block_size) {
  return (old_block_size + 7) / 8 * 8;
}

}  // namespace quiram
