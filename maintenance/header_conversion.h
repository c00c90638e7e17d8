// The data file header and the field definitions of an earlier version, and
// their conversion to the current header and descriptors.
//
// TOldDataHeader holds the 127 header bytes as read; for an encrypted table
// UnscrambleTexts restores the description and the password in place. The
// field definitions are read from their 265- or 768-byte images into
// TOldFieldDefinition, whose record offset and slot width the record
// conversion uses, and ConvertFieldDefinition makes the current descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/format_settings.h"
#include "maintenance/old_table_format.h"
#include "storage/data_file_header.h"
#include "storage/field_descriptor.h"
#include "support/coding.h"

namespace quiram {

class TDataPassword;

class TOldDataHeader {
 public:
  TOldDataHeader() { bytes_.fill(0); }
  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }

  int32_t ChangeCount() const { return I32(kOhChangeCount); }
  uint32_t BlobBlockSize() const { return DecodeFixed32LE(bytes_.data() + kOhBlobBlockSize); }
  uint8_t Version() const { return bytes_[kOhVersion]; }
  int32_t FirstFreeRecord() const { return I32(kOhFirstFreeRecord); }
  int32_t NextRecordNumber() const { return I32(kOhNextRecordNumber); }
  int32_t LastAutoIncValue() const { return I32(kOhLastAutoIncValue); }
  uint16_t RecordSize() const { return U16(kOhRecordSize); }
  uint16_t FieldCount() const { return U16(kOhFieldCount); }
  uint16_t BlobFieldCount() const { return U16(kOhBlobFieldCount); }
  bool Encrypted() const { return bytes_[kOhEncrypted] != 0; }
  std::string Description() const {
    return GetShortString(bytes_.data() + kOhDescription, kOhDescriptionSize);
  }
  std::string Password() const {
    return GetShortString(bytes_.data() + kOhPassword, kOhPasswordSize);
  }
  uint32_t LocaleID() const {
    return static_cast<uint32_t>(U16(kOhSortID)) << 16 | U16(kOhLanguageID);
  }
  uint16_t UserMajorVersion() const { return U16(kOhUserMajorVersion); }
  uint16_t UserMinorVersion() const { return U16(kOhUserMinorVersion); }
  // Stored only by versions 2.00 and 3.00.
  bool HasLastBlobStamp() const { return Version() >= kOldVersion200; }
  int32_t LastBlobStamp() const { return I32(kOhLastBlobStamp); }
  // The last update time as stored (the current header's form).
  double StoredLastUpdated() const { return DecodeDoubleLE(bytes_.data() + kOhLastUpdated); }

  // Restores the scrambled description and password of an encrypted table.
  void UnscrambleTexts();

 private:
  int32_t I32(uint32_t at) const { return DecodeInt32LE(bytes_.data() + at); }
  uint16_t U16(uint32_t at) const { return DecodeFixed16LE(bytes_.data() + at); }

  std::array<uint8_t, kOldHeaderSize> bytes_;
};

// The current header of the converted data file (RecordSize not final: the
// old one plus 16 until the descriptors are converted). `password` is null
// for a table that is not encrypted. `blob_fields` is the number of BLOB
// fields the definitions hold, which the stamps that versions before 2.00
// did not store are counted by; the header's own BLOB field count is kept
// as it was (the final repair mends one that is wrong).
TDataFileHeader ConvertDataHeader(const TOldDataHeader& old, const TDataPassword* password,
                                  uint16_t blob_fields);

struct TOldFieldDefinition {
  const uint8_t* bytes = nullptr;  // the definition's image
  uint8_t version = 0;

  std::string Name() const { return GetShortString(bytes + kOfName, kOfNameSize); }
  uint8_t Type() const { return bytes[kOfType]; }
  uint8_t SubType() const { return bytes[kOfSubType]; }
  uint8_t Size() const { return bytes[kOfSize]; }
  uint8_t Scale() const { return bytes[kOfScale]; }
  // The decimal places of the old BCD values (versions before 3.00).
  uint8_t BcdScale() const { return version < kOldVersion108 ? Scale() : bytes[kOfLongScale2]; }
  uint16_t RecordOffset() const {
    return DecodeFixed16LE(bytes +
                           (version < kOldVersion108 ? kOfShortRecordOffset : kOfLongRecordOffset));
  }
  bool IsAutoInc() const { return Type() == kFieldTypeInteger && SubType() == kSubTypeAutoInc; }
  // Bytes of the old slot that the record conversion reads (null flag
  // included, when the slot has one).
  uint32_t OldSlotSize() const;
};

// The BLOB fields among the old definitions. They, not the old header's
// count, decide whether a table has a BLOB file, its BLOB phase and the
// stamps of versions before 2.00.
uint16_t CountBlobFields(const std::vector<TOldFieldDefinition>& fields);

// The current descriptor of the old field definition at `position` (1
// for the first field), which becomes its field number, placed at
// `running_offset`, which then grows by its slot. Value texts of versions
// before 3.00 are rewritten under `settings`; a reserved name is changed and
// reported through `log`.
TFieldDescriptor ConvertFieldDefinition(const TOldFieldDefinition& old, uint16_t position,
                                        uint32_t& running_offset, const TFormatSettings& settings,
                                        const std::function<void(const std::string&)>& log);

}  // namespace quiram
