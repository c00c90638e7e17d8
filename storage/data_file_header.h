// TDataFileHeader: the 512-byte header image of a data file with typed
// accessors over the bytes (layout in data_file_format.h). The image is the
// file's bytes exactly; TDataFile reads and writes it whole.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "storage/data_file_format.h"
#include "support/coding.h"

namespace quiram {

// Holds the header as one fixed 512-byte array. Every getter decodes, and every setter encodes, in
// place at the offsets from data_file_format.h, so the array stays the exact bytes of the file and
// no field is kept anywhere else.
class TDataFileHeader {
 public:
  // Starts all zero, so a new image reads Version 0, FieldCount 0 and not encrypted until a setter
  // changes it.
  TDataFileHeader() { Clear(); }

  // Zeroes the whole image, the reserved bytes 4..7 and 198..511 included.
  void Clear() { bytes_.fill(0); }
  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }

  int32_t ChangeCount() const { return I32(kDhChangeCount); }
  void SetChangeCount(int32_t v) { SetI32(kDhChangeCount, v); }
  uint8_t Version() const { return bytes_[kDhVersion]; }
  void SetVersion(uint8_t v) { bytes_[kDhVersion] = v; }
  std::array<uint8_t, 16> SignatureDigest() const { return Bytes16(kDhSignatureDigest); }
  void SetSignatureDigest(const std::array<uint8_t, 16>& d) { SetBytes16(kDhSignatureDigest, d); }
  int32_t FirstFreeRecord() const { return I32(kDhFirstFreeRecord); }
  void SetFirstFreeRecord(int32_t v) { SetI32(kDhFirstFreeRecord, v); }
  int32_t NextRecordNumber() const { return I32(kDhNextRecordNumber); }
  void SetNextRecordNumber(int32_t v) { SetI32(kDhNextRecordNumber, v); }
  int32_t LastRecordID() const { return I32(kDhLastRecordID); }
  void SetLastRecordID(int32_t v) { SetI32(kDhLastRecordID, v); }
  int32_t LastAutoIncValue() const { return I32(kDhLastAutoIncValue); }
  void SetLastAutoIncValue(int32_t v) { SetI32(kDhLastAutoIncValue, v); }
  int32_t RecordCount() const { return I32(kDhRecordCount); }
  void SetRecordCount(int32_t v) { SetI32(kDhRecordCount, v); }
  // Read as unsigned 16-bit, so 32768 comes back as 32768 and not as a negative number.
  uint16_t RecordSize() const { return DecodeFixed16LE(bytes_.data() + kDhRecordSize); }
  void SetRecordSize(uint32_t v) {
    // 32768 is stored as 0x8000, which the unsigned field holds.
    EncodeFixed16LE(bytes_.data() + kDhRecordSize, static_cast<uint16_t>(v));
  }
  // Only the stored value; the format's 1..1024 bound is not checked here.
  uint16_t FieldCount() const { return DecodeFixed16LE(bytes_.data() + kDhFieldCount); }
  void SetFieldCount(uint16_t v) { EncodeFixed16LE(bytes_.data() + kDhFieldCount, v); }
  uint16_t BlobFieldCount() const { return DecodeFixed16LE(bytes_.data() + kDhBlobFieldCount); }
  void SetBlobFieldCount(uint16_t v) { EncodeFixed16LE(bytes_.data() + kDhBlobFieldCount, v); }
  int32_t BlobBlockSize() const { return I32(kDhBlobBlockSize); }
  void SetBlobBlockSize(int32_t v) { SetI32(kDhBlobBlockSize, v); }
  int32_t LastBlobStamp() const { return I32(kDhLastBlobStamp); }
  void SetLastBlobStamp(int32_t v) { SetI32(kDhLastBlobStamp, v); }
  int32_t IndexPageSize() const { return I32(kDhIndexPageSize); }
  void SetIndexPageSize(int32_t v) { SetI32(kDhIndexPageSize, v); }
  // The stored value (days since 1899-12-30 minus 693594).
  double StoredLastUpdated() const { return DecodeDoubleLE(bytes_.data() + kDhLastUpdated); }
  // Writes v unchanged; the header object applies no bias of its own.
  void SetStoredLastUpdated(double v) { EncodeDoubleLE(bytes_.data() + kDhLastUpdated, v); }
  // The stored text is 101 bytes: a length byte, up to 100 characters, then zero bytes.
  std::string Description() const {
    return GetShortString(bytes_.data() + kDhDescription, kDhDescriptionSize);
  }
  void SetDescription(std::string_view text) {
    PutShortString(bytes_.data() + kDhDescription, kDhDescriptionSize, text);
  }
  // Any nonzero byte counts as encrypted; the setter writes only 1 or 0.
  bool Encrypted() const { return bytes_[kDhEncrypted] != 0; }
  void SetEncrypted(bool v) { bytes_[kDhEncrypted] = v ? 1 : 0; }
  std::array<uint8_t, 16> PasswordDigest() const { return Bytes16(kDhPasswordDigest); }
  void SetPasswordDigest(const std::array<uint8_t, 16>& d) { SetBytes16(kDhPasswordDigest, d); }
  // Unsigned 32-bit; 0 means the default ordering.
  uint32_t LocaleID() const { return DecodeFixed32LE(bytes_.data() + kDhLocaleID); }
  void SetLocaleID(uint32_t v) { EncodeFixed32LE(bytes_.data() + kDhLocaleID, v); }
  uint16_t UserMajorVersion() const { return DecodeFixed16LE(bytes_.data() + kDhUserMajorVersion); }
  void SetUserMajorVersion(uint16_t v) { EncodeFixed16LE(bytes_.data() + kDhUserMajorVersion, v); }
  uint16_t UserMinorVersion() const { return DecodeFixed16LE(bytes_.data() + kDhUserMinorVersion); }
  void SetUserMinorVersion(uint16_t v) { EncodeFixed16LE(bytes_.data() + kDhUserMinorVersion, v); }
  // The flag is a byte inside the image at offset 197, so writing the image whole also writes the
  // flag.
  bool Modified() const { return bytes_[kDhHeaderModified] != 0; }
  void SetModified(bool v) { bytes_[kDhHeaderModified] = v ? 1 : 0; }

 private:
  // Signed little-endian at a fixed offset; callers pass only the kDh constants, and nothing here
  // checks bounds.
  int32_t I32(uint32_t offset) const { return DecodeInt32LE(bytes_.data() + offset); }
  void SetI32(uint32_t offset, int32_t v) { EncodeInt32LE(bytes_.data() + offset, v); }
  // Returns a copy of the 16 bytes, so later changes to the image do not reach a digest already
  // read.
  std::array<uint8_t, 16> Bytes16(uint32_t offset) const {
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), bytes_.data() + offset, 16);
    return out;
  }
  void SetBytes16(uint32_t offset, const std::array<uint8_t, 16>& d) {
    std::memcpy(bytes_.data() + offset, d.data(), 16);
  }

  std::array<uint8_t, kDataHeaderSize> bytes_;
};

}  // namespace quiram
