// The data file format (table version 4.00, version byte 6), stated once.
//
// A data file is a 512-byte header, then one 768-byte field descriptor per
// field (F = field count), then the record slots of R bytes each:
//
//   offset 0                 header (never enciphered)
//   offset 512               descriptors 1..F  (one enciphered unit)
//   offset 512 + 768 * F     slots 1..N        (each slot an enciphered unit)
//
// All integers are little-endian and signed unless marked unsigned. A text
// of at most N characters takes N + 1 bytes: a length byte, the characters,
// zero bytes after them.
//
// Header (512 bytes):
//   off  width  field
//     0    4    ChangeCount        raised by every header write
//     4    4    reserved, 0
//     8    1    Version            6
//     9   16    SignatureDigest    MD5 of the engine signature text
//    25    4    FirstFreeRecord    head of the free-slot chain, 0 = none
//    29    4    NextRecordNumber   slots in the file + 1
//    33    4    LastRecordID
//    37    4    LastAutoIncValue
//    41    4    RecordCount        active records
//    45    2    RecordSize         unsigned, multiple of 8, <= 32768
//    47    2    FieldCount         unsigned, 1..1024
//    49    2    BlobFieldCount     unsigned, <= 128
//    51    4    BlobBlockSize      64..65536
//    55    4    LastBlobStamp
//    59    4    IndexPageSize      1024..16384
//    63    8    LastUpdated        double: days since 1899-12-30 - 693594
//    71  101    Description        text of at most 100 characters
//   172    1    Encrypted          1 = descriptors, slots, index, BLOBs enciphered
//   173   16    PasswordDigest     table key enciphered under itself, or zero
//   189    4    LocaleID           0 = default ordering
//   193    2    UserMajorVersion   unsigned
//   195    2    UserMinorVersion   unsigned
//   197    1    modified flag      the writer's in-memory flag; cleared on reading
//   198  314    reserved, 0
//
// Field descriptor (768 bytes):
//   off  width  field
//     0    2    FieldNumber        unsigned, equals the descriptor's position
//     2   61    FieldName          text of at most 60 characters
//    63  101    FieldDescription   text of at most 100 characters
//   164    1    DataType           kFieldType* below
//   165    1    SubType            kSubType* below, 0 for none
//   166    2    Size               unsigned; characters or bytes, else 0
//   168    1    Scale              decimal places of a BCD field
//   169    2    PhysicalSize       unsigned; value bytes in a record
//   171    1    PhysicalScale      copy of Scale
//   172    2    RecordOffset       unsigned; offset of the null-flag byte
//   174    1    Required
//   175    1    CharCase           0 keep, 1 lower, 2 upper
//   176  101    MinValue           literal text
//   277  101    MaxValue           literal text
//   378  101    DefaultValue       literal text
//   479    1    Compression        BLOB fields: zlib level 1..9, else 0
//   480    1    Computed           always 0 in a file
//   481  287    reserved           zero when written; never interpreted
//
// Record slot (R bytes):
//   off  width  field
//     0    1    status             0 active (or never used), 1 deleted
//     1    4    link               deleted: next free slot; active: own number
//     5    4    RecordID
//     9   16    RecordHash
//    25  ...    fields 1..F at their RecordOffset: null flag (1 = has a value),
//               then PhysicalSize value bytes
//   end  ...    zero padding up to R
#pragma once

#include <cstdint>

#include "engine/versions.h"  // kCurrentTableVersion

namespace quiram {

// ---- File layout -------------------------------------------------------------
inline constexpr uint32_t kDataHeaderSize = 512;
inline constexpr uint32_t kFieldDescriptorSize = 768;

// ---- Header offsets ----------------------------------------------------------
inline constexpr uint32_t kDhChangeCount = 0;
inline constexpr uint32_t kDhVersion = 8;
inline constexpr uint32_t kDhSignatureDigest = 9;
inline constexpr uint32_t kDhFirstFreeRecord = 25;
inline constexpr uint32_t kDhNextRecordNumber = 29;
inline constexpr uint32_t kDhLastRecordID = 33;
inline constexpr uint32_t kDhLastAutoIncValue = 37;
inline constexpr uint32_t kDhRecordCount = 41;
inline constexpr uint32_t kDhRecordSize = 45;
inline constexpr uint32_t kDhFieldCount = 47;
inline constexpr uint32_t kDhBlobFieldCount = 49;
inline constexpr uint32_t kDhBlobBlockSize = 51;
inline constexpr uint32_t kDhLastBlobStamp = 55;
inline constexpr uint32_t kDhIndexPageSize = 59;
inline constexpr uint32_t kDhLastUpdated = 63;
inline constexpr uint32_t kDhDescription = 71;
inline constexpr uint32_t kDhDescriptionSize = 101;
inline constexpr uint32_t kDhEncrypted = 172;
inline constexpr uint32_t kDhPasswordDigest = 173;
inline constexpr uint32_t kDhPasswordDigestSize = 16;
inline constexpr uint32_t kDhLocaleID = 189;
inline constexpr uint32_t kDhUserMajorVersion = 193;
inline constexpr uint32_t kDhUserMinorVersion = 195;
inline constexpr uint32_t kDhHeaderModified = 197;

// LastUpdated is stored with this many days taken off; callers see it added back.
inline constexpr double kLastUpdatedBias = 693594.0;

// ---- Field descriptor offsets -------------------------------------------------
inline constexpr uint32_t kFdFieldNumber = 0;
inline constexpr uint32_t kFdFieldName = 2;
inline constexpr uint32_t kFdFieldNameSize = 61;
inline constexpr uint32_t kFdFieldDescription = 63;
inline constexpr uint32_t kFdFieldDescriptionSize = 101;
inline constexpr uint32_t kFdDataType = 164;
inline constexpr uint32_t kFdSubType = 165;
inline constexpr uint32_t kFdSize = 166;
inline constexpr uint32_t kFdScale = 168;
inline constexpr uint32_t kFdPhysicalSize = 169;
inline constexpr uint32_t kFdPhysicalScale = 171;
inline constexpr uint32_t kFdRecordOffset = 172;
inline constexpr uint32_t kFdRequired = 174;
inline constexpr uint32_t kFdCharCase = 175;
inline constexpr uint32_t kFdMinValue = 176;
inline constexpr uint32_t kFdMaxValue = 277;
inline constexpr uint32_t kFdDefaultValue = 378;
inline constexpr uint32_t kFdValueTextSize = 101;  // MinValue, MaxValue, DefaultValue
inline constexpr uint32_t kFdCompression = 479;
inline constexpr uint32_t kFdComputed = 480;
inline constexpr uint32_t kFdReserved = 481;
inline constexpr uint32_t kFdReservedSize = 287;

// ---- Field data types (DataType) ----------------------------------------------
inline constexpr uint8_t kFieldTypeNone = 0;
inline constexpr uint8_t kFieldTypeString = 1;      // VARCHAR, CHAR, WIDECHAR, GUID
inline constexpr uint8_t kFieldTypeDate = 2;        // day number
inline constexpr uint8_t kFieldTypeBlob = 3;        // BLOB, MEMO, GRAPHIC
inline constexpr uint8_t kFieldTypeBoolean = 4;     // 16-bit 0 / 1
inline constexpr uint8_t kFieldTypeSmallInt = 5;    // signed 16-bit
inline constexpr uint8_t kFieldTypeInteger = 6;     // signed 32-bit, AUTOINC
inline constexpr uint8_t kFieldTypeFloat = 7;       // double, MONEY
inline constexpr uint8_t kFieldTypeBCD = 8;         // 34-byte packed decimal
inline constexpr uint8_t kFieldTypeBytes = 9;       // fixed-length bytes
inline constexpr uint8_t kFieldTypeTime = 10;       // milliseconds since midnight
inline constexpr uint8_t kFieldTypeTimestamp = 11;  // double, day number * 86400000 + ms
inline constexpr uint8_t kFieldTypeWord = 12;       // unsigned 16-bit
inline constexpr uint8_t kFieldTypeVarBytes = 15;   // variable-length bytes
inline constexpr uint8_t kFieldTypeLargeInt = 18;   // signed 64-bit

// ---- Subtypes (SubType) -------------------------------------------------------
inline constexpr uint8_t kSubTypeNone = 0;
inline constexpr uint8_t kSubTypeMoney = 21;        // with kFieldTypeFloat
inline constexpr uint8_t kSubTypeMemo = 22;         // with kFieldTypeBlob
inline constexpr uint8_t kSubTypeGraphic = 26;      // with kFieldTypeBlob
inline constexpr uint8_t kSubTypeAutoInc = 29;      // with kFieldTypeInteger
inline constexpr uint8_t kSubTypeFixedChar = 31;    // with kFieldTypeString
inline constexpr uint8_t kSubTypeWideString = 32;   // with kFieldTypeString
inline constexpr uint8_t kSubTypeGuid = 50;         // with kFieldTypeString, Size 38
inline constexpr uint8_t kSubTypeRecordHash = 100;  // the RecordHash system field

// ---- CharCase ------------------------------------------------------------------
inline constexpr uint8_t kCharCaseKeep = 0;
inline constexpr uint8_t kCharCaseLower = 1;
inline constexpr uint8_t kCharCaseUpper = 2;

// ---- Limits --------------------------------------------------------------------
inline constexpr uint32_t kMaxFieldCount = 1024;
inline constexpr uint32_t kMaxBlobFieldCount = 128;
inline constexpr uint32_t kMaxRecordSize = 32768;
inline constexpr uint32_t kRecordSizeAlignment = 8;
inline constexpr uint32_t kMaxStringSize = 512;      // types 1, 9, 15
inline constexpr uint32_t kMaxWideStringSize = 256;  // type 1 subtype 32
inline constexpr uint32_t kGuidStringSize = 38;
inline constexpr uint32_t kMaxFieldNameLength = 60;
inline constexpr uint32_t kMaxDescriptionLength = 100;
inline constexpr uint32_t kMaxValueTextLength = 100;
inline constexpr uint32_t kMinBlobBlockSize = 64;
inline constexpr uint32_t kMaxBlobBlockSize = 65536;
inline constexpr uint32_t kMinIndexPageSize = 1024;
inline constexpr uint32_t kMaxIndexPageSize = 16384;
inline constexpr uint32_t kMaxIndexCount = 30;
inline constexpr uint32_t kMaxCompressionLevel = 9;
inline constexpr uint32_t kMaxTablePasswordLength = 128;

// ---- Record slot ---------------------------------------------------------------
inline constexpr uint32_t kRecStatus = 0;
inline constexpr uint32_t kRecLink = 1;
inline constexpr uint32_t kRecRecordID = 5;
inline constexpr uint32_t kRecRecordHash = 9;
inline constexpr uint32_t kRecRecordHashSize = 16;
inline constexpr uint32_t kRecordHeaderSize = 25;  // fields start here
inline constexpr uint8_t kRecordActive = 0;
inline constexpr uint8_t kRecordDeleted = 1;
inline constexpr uint8_t kNullFlagNull = 0;
inline constexpr uint8_t kNullFlagHasValue = 1;

// ---- System fields (no descriptor in the file, no null flag) --------------------
inline constexpr const char* kRecordIDFieldName = "RecordID";
inline constexpr const char* kRecordHashFieldName = "RecordHash";
inline constexpr int kRecordIDFieldNumber = -1;
inline constexpr int kRecordHashFieldNumber = -2;

// ---- Value encodings -------------------------------------------------------------
inline constexpr uint32_t kBcdSize = 34;      // byte 0 precision, byte 1 sign|scale, nibbles
inline constexpr uint8_t kBcdPrecision = 32;  // what the engine writes
inline constexpr uint8_t kBcdSignBit = 0x80;
inline constexpr uint8_t kBcdScaleMask = 0x3F;
inline constexpr uint32_t kBlobReferenceSize = 8;  // first block (int32), stamp (uint32)
inline constexpr uint32_t kBlobReferenceOffsetFirstBlock = 0;  // int32
inline constexpr uint32_t kBlobReferenceOffsetStamp = 4;       // uint32
inline constexpr int32_t kDayNumberOf18991230 = 693594;        // day number of 1899-12-30
inline constexpr int64_t kMillisecondsPerDay = 86400000;

// Bytes of a value in a record (PhysicalSize) for a type, subtype and size;
// 0 for an unknown type.
constexpr uint32_t PhysicalSizeOf(uint8_t data_type, uint8_t sub_type, uint32_t size) {
  switch (data_type) {
    case kFieldTypeString:
      return sub_type == kSubTypeWideString ? 2 * size + 1 : size + 1;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime:
      return 4;
    case kFieldTypeBlob:
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt:
      return 8;
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
      return 2;
    case kFieldTypeBCD:
      return kBcdSize;
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      return size;
    default:
      return 0;
  }
}

// True for the types whose Size is a length (strings and byte strings).
constexpr bool TypeHasSize(uint8_t data_type) {
  return data_type == kFieldTypeString || data_type == kFieldTypeBytes ||
         data_type == kFieldTypeVarBytes;
}

// The largest Size of a sized type and subtype.
constexpr uint32_t MaxSizeOf(uint8_t data_type, uint8_t sub_type) {
  return data_type == kFieldTypeString && sub_type == kSubTypeWideString ? kMaxWideStringSize
                                                                         : kMaxStringSize;
}

// "Next" of a 32-bit counter (the three files' change counters, record IDs,
// auto-increment values, BLOB stamps): v + 1, or 1 after 2147483647. Never
// 0, which no counter gives out: a damaged counter of -1 goes on at 1.
constexpr int32_t NextCounterValue(int32_t v) {
  return v == INT32_MAX || v == -1 ? 1 : v + 1;
}

// Offset of the first byte after a slot's fields, rounded up to the slot size.
constexpr uint32_t RoundRecordSize(uint32_t running_offset) {
  return (running_offset + kRecordSizeAlignment - 1) / kRecordSizeAlignment * kRecordSizeAlignment;
}

}  // namespace quiram
