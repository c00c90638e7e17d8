// TDataFile: a table's data file (layout in data_file_format.h): the header
// image, the field descriptors and the record slots, cached as TRecord
// buffers by the page-buffered file underneath.
//
// One TDataFile serves every cursor of an open table. It keeps the 512-byte
// header image and one descriptor per field in memory and writes them back
// only through WriteHeader and WriteFieldDescriptors, which the shared table
// calls when it flushes. Opening checks version, signature, field count and
// (for an encrypted table) the password; CheckStructure checks the rest when
// the first cursor opens the table. Until a file has passed CheckStructure
// its descriptors are only good for verification and repair: a record size
// outside the format's bounds makes every slot access fail with 8962.
//
// The header itself is never enciphered; the descriptor area is one
// enciphered unit and each slot another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/buffered_file.h"
#include "engine/password.h"
#include "storage/data_file_header.h"
#include "storage/field_descriptor.h"

namespace quiram {

class TDataSession;

class TDataFile : public TBufferedFile {
 public:
  explicit TDataFile(TBufferedFileOwner* table = nullptr);
  ~TDataFile() override;

  // The session whose passwords open an encrypted table (and whose password
  // request is asked when none fits).
  void SetSession(TDataSession* session) { session_ = session; }
  // The password that opened the table (a borrowed copy), or an empty one.
  const TDataPassword& Password() const { return password_; }
  // Uses `password` for a table being created (its check value goes into the
  // header through SetTableProperties).
  void SetPassword(const TDataPassword& password) { password_ = password; }
  // The cipher context of the slots and descriptors; null when the table is
  // not encrypted.
  uint8_t* CipherContext() const;

  // ---- TEngineFile / TBufferedFile operations -------------------------------
  std::string GetFileName() const override;
  void Open() override;
  void Close() override;
  void CreateNew() override;

  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  void CheckCanGrow() override;
  void ElementAppended() override;
  uint32_t MaxBuffers() override;
  uint32_t ReadAheadCap() override;
  uint32_t ElementSize() override;
  uint32_t AllocationGranule() override { return 64; }
  int64_t DataOffset() override;
  uint32_t ElementCount() override;
  int32_t ChangeCount() override { return header_.ChangeCount(); }
  uint32_t PoolCapacity() override { return 64; }
  uint32_t RecentScan() override { return 4; }
  uint32_t GrowStep() override { return 64; }
  uint32_t ReadAheadCount(TCacheCursor* cursor, int direction, uint32_t n) override;
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void Empty() override;
  void CheckStructure() override;
  // 15878 when the table's locale is one this platform lacks.
  void CheckLocale();
  // The consistency check of CheckStructure without raising: true when it
  // finds nothing. It logs nothing and mends nothing, in either mode; the
  // table repair logs and mends the header and descriptors
  // (maintenance/header_verification.h), saving what it cuts.
  bool VerifyElements(TCacheCursor* cursor, bool verify_only) override;
  bool HeaderChanged() override;

  // ---- Field descriptors ---------------------------------------------------------
  // Defines the fields of a new table (checked by CheckNewTableDefinition);
  // returns the record size. Raises 9498 and 9477.
  uint32_t SetFieldDescriptors(const std::vector<TFieldDescriptor>& fields);
  void ReadFieldDescriptors();
  bool WriteFieldDescriptors();
  bool DescriptorsModified() const { return descriptors_modified_; }
  void SetTableProperties(uint32_t locale_id, uint16_t user_major, uint16_t user_minor,
                          int32_t last_auto_inc, int32_t blob_block_size, int32_t index_page_size,
                          std::string_view description, bool encrypted,
                          const std::array<uint8_t, 16>& password_digest);
  // Replaces number, name, subtype, description, required, minimum, maximum
  // and default of descriptor `slot` (1-based); type, size and offset stay.
  void ReplaceFieldDefinition(uint32_t slot, const TFieldDescriptor& descriptor);
  // The descriptors 1..F (in field-number order).
  const std::vector<TFieldDescriptor>& Fields() const { return fields_; }
  // -1 and -2 give the system fields; otherwise the field with that number.
  const TFieldDescriptor* FieldByNumber(int n) const;
  const TFieldDescriptor* FieldByName(std::string_view name) const;
  // -1, -2, the 1-based position, or 0 when absent.
  int FieldIndexByName(std::string_view name) const;

  // ---- Counters --------------------------------------------------------------------
  int32_t FirstFreeRecord() const { return header_.FirstFreeRecord(); }
  void SetFirstFreeRecord(int32_t v);
  // NextRecordNumber - 1.
  uint32_t SlotCount() const;
  int32_t RecordCount() const { return header_.RecordCount(); }
  void SetRecordCount(int32_t v);
  // A count at the limit of its type comes from a damaged header: 8961,
  // before the count moves.
  void IncRecordCount();
  void DecRecordCount();
  int32_t LastRecordID() const { return header_.LastRecordID(); }
  void SetLastRecordID(int32_t v);
  int32_t NextRecordID();
  int32_t LastAutoIncValue() const { return header_.LastAutoIncValue(); }
  void SetLastAutoIncValue(int32_t v);
  int32_t NextAutoIncValue();
  int32_t LastBlobStamp() const { return header_.LastBlobStamp(); }
  int32_t NextBlobStamp();

  // ---- Header values ----------------------------------------------------------------
  uint32_t RecordSize() const { return header_.RecordSize(); }
  uint32_t FieldCount() const { return header_.FieldCount(); }
  uint32_t BlobFieldCount() const { return header_.BlobFieldCount(); }
  // The BLOB fields the descriptors define (the header's count must agree).
  uint32_t BlobDescriptorCount() const;
  int32_t BlobBlockSize() const { return header_.BlobBlockSize(); }
  int32_t BlobPayloadSize() const { return header_.BlobBlockSize() - 18; }
  int32_t IndexPageSize() const { return header_.IndexPageSize(); }
  int32_t IndexPagePayloadSize() const { return header_.IndexPageSize() - 13; }
  // Days since 1899-12-30 with the time as fraction.
  double LastUpdated() const;
  std::string Description() const { return header_.Description(); }
  bool Encrypted() const { return header_.Encrypted(); }
  uint32_t LocaleID() const { return header_.LocaleID(); }
  uint16_t UserMajorVersion() const { return header_.UserMajorVersion(); }
  uint16_t UserMinorVersion() const { return header_.UserMinorVersion(); }
  bool HeaderModified() const { return header_.Modified(); }
  void MarkHeaderModified() { header_.SetModified(true); }
  const TDataFileHeader& Header() const { return header_; }
  // The header image and the descriptors in memory, for the repair of a
  // table, which mends them in place and then marks them modified.
  TDataFileHeader& MutableHeader() { return header_; }
  std::vector<TFieldDescriptor>& MutableFields() { return fields_; }
  void MarkDescriptorsModified() { descriptors_modified_ = true; }

  // Errors naming this table (and `field` when given).
  [[noreturn]] void RaiseError(uint16_t code, std::string_view field = {}) const;
  ErrorContext Where() const;

 private:
  void ObtainPassword();
  void ClearState();

  TDataFileHeader header_;
  std::vector<TFieldDescriptor> fields_;
  bool descriptors_modified_ = false;
  TDataSession* session_ = nullptr;
  TDataPassword password_;
};

}  // namespace quiram
