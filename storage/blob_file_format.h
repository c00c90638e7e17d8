// The BLOB file format (table version 4.00), stated once.
//
// A BLOB file is a 512-byte header, then blocks 1..N of B bytes each
// (B = the data header's BlobBlockSize, 64..65536); block n begins at
// 512 + (n - 1) * B. In an encrypted table the header is one enciphered
// unit and each block another. All integers are little-endian.
//
// Header (512 bytes):
//   off  width  field
//     0    4    ChangeCount        raised by every header write
//     4    4    reserved, 0
//     8    1    Version            6
//     9   16    SignatureDigest    MD5 of the engine signature text
//    25    4    FirstFreeBlock     head of the free-block chain, 0 = none
//    29    4    NextBlockNumber    blocks in the file + 1
//    33    1    modified flag      the writer's in-memory flag; cleared on reading
//    34  478    reserved, 0
//
// Block (B bytes):
//   off  width  field
//     0    4    PrevBlock          previous block of the value, 0 in the first
//     4    4    NextBlock          next block of the value or of the free chain
//     8    2    UsedLength         unsigned; payload bytes in use
//    10    4    BlobStamp          stamp of the value the block (last) belonged to
//    14    4    TotalLength        first block: stored length of the value; else 0
//    18  B-18   payload
//
// A value of stored length L takes ceil(L / (B - 18)) blocks linked both
// ways, all but the last full. The record's BLOB field holds the first
// block's number (0 for an empty value) and the value's stamp.
#pragma once

#include <cstdint>

#include "engine/versions.h"  // kCurrentTableVersion

namespace quiram {

inline constexpr uint32_t kBlobHeaderSize = 512;

inline constexpr uint32_t kBhChangeCount = 0;
inline constexpr uint32_t kBhVersion = 8;
inline constexpr uint32_t kBhSignatureDigest = 9;
inline constexpr uint32_t kBhFirstFreeBlock = 25;
inline constexpr uint32_t kBhNextBlockNumber = 29;
inline constexpr uint32_t kBhHeaderModified = 33;

inline constexpr uint32_t kBlkPrevBlock = 0;
inline constexpr uint32_t kBlkNextBlock = 4;
inline constexpr uint32_t kBlkUsedLength = 8;
inline constexpr uint32_t kBlkBlobStamp = 10;
inline constexpr uint32_t kBlkTotalLength = 14;
inline constexpr uint32_t kBlockHeaderSize = 18;  // the payload starts here

// Most BLOB values a cursor may hold open at once.
inline constexpr uint32_t kMaxOpenBlobs = 128;
// The open mode that allows changes.
inline constexpr int kBlobModeReadWrite = 2;

}  // namespace quiram
