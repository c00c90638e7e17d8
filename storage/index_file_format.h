// The index file: its layout on disk, stated once. Every other unit that
// reads or writes index file bytes takes its offsets from here.
//
// File layout (all integers little-endian; index keys inside entries are
// big-endian byte strings, see storage/index_key.h):
//
//   offset   size            content
//   0        512             header
//   512      24576           descriptor area: 32 descriptors of 768 bytes,
//                            slot n at 512 + n * 768
//   25088    P per page      pages; page n (n >= 1) at 25088 + (n - 1) * P
//
// P is the table's index page size (1024..16384), kept in the data file
// header. Page number 0 means "no page" everywhere.
//
// Header (512 bytes):
//
//   0    4    int32   change counter
//   4    4    -       reserved, 0
//   8    1    uint8   table format version (6)
//   9    16   bytes   MD5 digest of the engine signature
//   25   4    int32   head of the free-page list, 0 = empty
//   29   4    int32   next page number (1 for a file without pages)
//   33   1    uint8   number of secondary indexes, 0..30
//   34   128  int32[32] root page of slot 0..31, 0 = empty tree
//   162  128  int32[32] data root page of slot 0..31 (slot 31 only)
//   290  1    uint8   writer's header-modified flag (reset on reading)
//   291  221  -       reserved, 0
//
// Index descriptor (768 bytes per slot; slot 0 primary, 1..30 secondary,
// 31 the full-text slot "Sys Text"):
//
//   0    61   short string  index name (empty for the primary index)
//   61   2    uint16  key size K
//   63   63   -       reserved, 0
//   126  1    uint8   1 = descending index
//   127  1    uint8   1 = case-insensitive index
//   128  1    uint8   1 = unique index (always 1 in slot 0)
//   129  1    uint8   leaf compression (TIndexCompression)
//   130  1    uint8   number of key fields, 1..128
//   131  128  uint8[128]  per key field: 1 = sorted descending
//   259  256  uint16[128] key field numbers (1-based; 0xFFFF RecordID,
//                         0xFFFE RecordHash; 0 after the last)
//   515  1    uint8   1 = node entries carry no subtree count (slot 31)
//   516  1    uint8   0
//   517  1    uint8   removal mark (set only during verification/repair)
//   518  250  -       reserved, 0
//
// Page header (13 bytes at the start of every page):
//
//   0    1    uint8   page type (TPageType)
//   1    2    uint16  number of entries
//   3    4    int32   previous page on the same level, 0 = none
//   7    4    int32   next page on the same level, 0 = none;
//                     in a free page: next page of the free-page list
//   11   2    uint16  compressed length of a compressed leaf, else 0
//
// Entries follow from offset 13, tightly packed; bytes after the last entry
// carry no meaning (we write them as zero).
//
// Node entry (types 0 and 1): key (K), child page (int32), subtree key
// count (int32, omitted when the descriptor's no-counts byte is 1).
//
// Leaf entry (types 2 and 3), by the index's compression; every form ends
// with the physical record number (int32):
//
//   icNone           key (K), record                          K + 4
//   icDuplicateByte  p (uint8), key[p..K-1], record            K - p + 5
//   icTrailingByte   t (uint8), kept key bytes, record         K - t + 5
//   icFull           p, t (uint8 each), kept bytes from p, rec K - p - t + 6
//
// p: leading key bytes equal to the previous entry's (<= 254, <= K; always
// 0 for the first entry of a page, whose stored p is ignored on reading).
// t: trailing zero key bytes not stored (<= 254). A non-unique index always
// stores its last 4 key bytes (the record-ID suffix): its zeros are counted
// back from byte K - 5, and with icFull and K - p < 5 no bytes are dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/data_file_format.h"  // kMinIndexPageSize, kMaxIndexPageSize

namespace quiram {

// ---- File layout --------------------------------------------------------
inline constexpr size_t kIndexHeaderSize = 512;
inline constexpr size_t kIndexDescriptorSize = 768;
inline constexpr int kIndexSlotCount = 32;
inline constexpr uint64_t kIndexDescriptorAreaOffset = 512;
inline constexpr size_t kIndexDescriptorAreaSize = kIndexDescriptorSize * kIndexSlotCount;
inline constexpr uint64_t kIndexFirstPageOffset = 25088;
static_assert(kIndexDescriptorAreaOffset + kIndexDescriptorAreaSize == kIndexFirstPageOffset);

// ---- Header offsets -----------------------------------------------------
inline constexpr size_t kIdxOffsetChangeCount = 0;
inline constexpr size_t kIdxOffsetVersion = 8;
inline constexpr size_t kIdxOffsetSignatureDigest = 9;
inline constexpr size_t kIdxOffsetFreePageHead = 25;
inline constexpr size_t kIdxOffsetNextPageNumber = 29;
inline constexpr size_t kIdxOffsetSecondaryCount = 33;
inline constexpr size_t kIdxOffsetRoots = 34;       // 32 x int32
inline constexpr size_t kIdxOffsetDataRoots = 162;  // 32 x int32
inline constexpr size_t kIdxOffsetHeaderModified = 290;

// ---- Descriptor offsets -------------------------------------------------
inline constexpr size_t kDescOffsetName = 0;
inline constexpr size_t kDescNameFieldSize = 61;  // length byte + 60 characters
inline constexpr size_t kDescOffsetKeySize = 61;
inline constexpr size_t kDescOffsetDescending = 126;
inline constexpr size_t kDescOffsetCaseInsensitive = 127;
inline constexpr size_t kDescOffsetUnique = 128;
inline constexpr size_t kDescOffsetCompression = 129;
inline constexpr size_t kDescOffsetFieldCount = 130;
inline constexpr size_t kDescOffsetDescFields = 131;    // 128 x uint8
inline constexpr size_t kDescOffsetFieldNumbers = 259;  // 128 x uint16
inline constexpr size_t kDescOffsetNoCounts = 515;
inline constexpr size_t kDescOffsetReserved516 = 516;
inline constexpr size_t kDescOffsetRemovalMark = 517;
inline constexpr size_t kDescOffsetReservedTail = 518;

// ---- Page layout --------------------------------------------------------
inline constexpr size_t kPageHeaderSize = 13;
inline constexpr size_t kPageOffsetType = 0;
inline constexpr size_t kPageOffsetCount = 1;
inline constexpr size_t kPageOffsetPrev = 3;
inline constexpr size_t kPageOffsetNext = 7;
inline constexpr size_t kPageOffsetCompressedLength = 11;

enum TPageType : uint8_t {
  ptRootNode = 0,  // root page that is a node
  ptNode = 1,      // node page below the root
  ptLeaf = 2,      // leaf page below the root
  ptRootLeaf = 3,  // root page that is also a leaf
  ptTextData = 4,  // data page of the full-text index, stored byte for byte
};

enum TIndexCompression : uint8_t {
  icNone = 0,
  icDuplicateByte = 1,
  icTrailingByte = 2,
  icFull = 3,
};

// ---- Limits and fixed values --------------------------------------------
inline constexpr int kPrimarySlot = 0;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kFullTextSlot = 31;
inline constexpr int kMaxKeyFields = 128;
inline constexpr uint32_t kMaxKeySum = 4106;  // key bytes before the record-ID suffix
inline constexpr uint32_t kRecordIdSuffixSize = 4;
inline constexpr int kMaxTreeLevels = 64;
inline constexpr uint8_t kMaxCompressionCount = 254;     // largest prefix or trailing count
inline constexpr uint16_t kKeyFieldRecordID = 0xFFFF;    // key field number of "RecordID"
inline constexpr uint16_t kKeyFieldRecordHash = 0xFFFE;  // key field number of "RecordHash"
inline constexpr size_t kMaxIndexNameLength = 60;

inline constexpr const char* kFullTextIndexName = "Sys Text";
inline constexpr uint16_t kFullTextKeySize = 68;
inline constexpr uint16_t kDefaultPrimaryKeySize = 5;  // RecordID: 4 bytes + NULL flag

// Page numbers the buffer cache uses to tell a page what it is for when it
// is not bound to any index.
inline constexpr int kUnboundPageSlot = 255;

// Offsets inside a stored node entry or uncompressed leaf entry, after the
// K key bytes: the child page or record number, then a node's subtree count.
inline constexpr size_t StoredPointerAt(size_t key_size) {
  return key_size;
}
inline constexpr size_t StoredCountAt(size_t key_size) {
  return key_size + 4;
}

// Entry sizes in an uncompressed page.
inline constexpr size_t NodeEntrySize(size_t key_size, bool no_counts) {
  return key_size + (no_counts ? 4 : 8);
}
inline constexpr size_t PlainLeafEntrySize(size_t key_size) {
  return key_size + 4;
}

// File offset of page n (n >= 1) for page size P.
inline constexpr uint64_t IndexPageOffset(uint32_t page, uint32_t page_size) {
  return kIndexFirstPageOffset + static_cast<uint64_t>(page - 1) * page_size;
}

}  // namespace quiram
