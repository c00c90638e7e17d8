/*
 * Reads and writes a table's data file: a header of kDataHeaderSize bytes, one descriptor per
 * field, then record slots of RecordSize bytes numbered from 1. TDataFile supplies the hooks its
 * page-buffered base needs (buffer type, slot size, count and offset, growth limit, read-ahead)
 * and keeps the header and descriptors in memory. Open reads the header and checks version and
 * signature. For an encrypted table it then obtains the password, and finally it reads the
 * descriptors, deciphered. Counter setters change only the in-memory header and mark it modified;
 * WriteHeader writes it out, and HeaderChanged compares the change count on disk to notice other
 * users' writes.
 */
#include "storage/data_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "storage/field_definition.h"
#include "storage/record.h"
#include "support/charcase.h"
#include "support/date_time.h"

namespace quiram {

TDataFile::TDataFile(TBufferedFileOwner* table) : TBufferedFile(table) {}

TDataFile::~TDataFile() {
  // Qualified so that this class's Close runs, clearing the descriptors before the base file
  // closes.
  TDataFile::Close();
}

ErrorContext TDataFile::Where() const {
  return {.database = DatabaseName(), .table = GetFileName()};
}

void TDataFile::RaiseError(uint16_t code, std::string_view field) const {
  // Adds the field name to the database and table of the context.
  ErrorContext context = Where();
  context.field = std::string(field);
  Engine().RaiseError(code, context);
}

uint8_t* TDataFile::CipherContext() const {
  // A plain table uses no cipher, and callers skip enciphering when they get null.
  if (!header_.Encrypted()) return nullptr;
  // Never write an encrypted table's units in plain: without its password
  // the table cannot be used at all.
  if (password_.Context() == nullptr) RaiseError(QUIRAM_NOTSUFFTABLERIGHTS);
  return password_.Context();
}

std::string TDataFile::GetFileName() const {
  // A file that belongs to a table reports the table's name; otherwise it reports the path's last
  // component without the engine's data extension.
  if (Table() != nullptr) return Table()->TableName();
  const size_t slash = FileName.find_last_of('/');
  const std::string base = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  return TDataEngine::StripTableExtension(base, Engine().DataExtension());
}

void TDataFile::ClearState() {
  header_.Clear();
  fields_.clear();
  descriptors_modified_ = false;
}

// ---- Opening and closing ----------------------------------------------------------

void TDataFile::Open() {
  // Starts from an empty header and descriptor list, so nothing from an earlier open survives.
  ClearState();
  TBufferedFile::Open();
  try {
    ReadHeader();
    const uint8_t version = header_.Version();
    if (version != kCurrentTableVersion) {
      // Only the current version opens: a version the engine still recognises reports OLDVERSION,
      // and anything else is taken as a bad signature.
      RaiseError(TDataEngine::IsValidVersion(version) ? QUIRAM_OLDVERSION : QUIRAM_BADSIGNATURE);
    }
    const auto digest = header_.SignatureDigest();
    // The digest must match either this engine's signature or the default one.
    if (digest != Engine().SignatureDigest() && digest != TDataEngine::DefaultSignatureDigest()) {
      RaiseError(QUIRAM_BADSIGNATURE);
    }
    // The count is bounded before fields_ is sized from it, so a damaged header cannot ask for an
    // outsized descriptor area.
    if (header_.FieldCount() > kMaxFieldCount) RaiseError(QUIRAM_HEADERCORRUPT);
    // The password has to come before the descriptors, because an encrypted table enciphers them.
    if (header_.Encrypted()) ObtainPassword();
    fields_.resize(header_.FieldCount());
    ReadFieldDescriptors();
    ResetStatistics();
  } catch (...) {
    // Any failure leaves the file closed before the error goes on.
    Close();
    throw;
  }
}

void TDataFile::ObtainPassword() {
  PasswordCheckValue check;
  const auto stored = header_.PasswordDigest();
  // The header's password digest is the check value that the session's passwords are matched
  // against.
  std::copy(stored.begin(), stored.end(), check.begin());
  // Without a session there is nowhere to look the password up.
  if (session_ == nullptr) RaiseError(QUIRAM_NOTSUFFTABLERIGHTS);
  const TDataPassword& found = ObtainTablePassword(
      *session_,
      [&]() -> const TDataPassword* { return session_->FindPasswordForCheckValue(check); },
      GetFileName(), DatabaseName());
  // Keeps a borrowed copy, whose context CipherContext hands out later.
  password_ = found.BorrowedCopy();
}

void TDataFile::Close() {
  fields_.clear();
  TBufferedFile::Close();
}

void TDataFile::CreateNew() {
  ClearState();
  TBufferedFile::CreateNew();
  // A new file has no slots yet (next record number 1), and marking the header modified lets the
  // next WriteHeader write it.
  header_.SetVersion(kCurrentTableVersion);
  header_.SetSignatureDigest(Engine().SignatureDigest());
  header_.SetNextRecordNumber(1);
  header_.SetModified(true);
}

// ---- Hooks of the page-buffered file --------------------------------------------------

std::unique_ptr<TBuffer> TDataFile::NewBuffer() {
  // Each cache buffer holds one record slot.
  return std::make_unique<TRecord>(*this);
}

void TDataFile::RaiseCorrupt() {
  RaiseError(QUIRAM_FILECORRUPT);
}

void TDataFile::CheckCanGrow() {
  const TLockLayout& layout = Engine().Layout();
  const uint64_t count = ElementCount();
  // Computed in 64 bits, this is the offset where the current slots end and an appended slot would
  // start. Growth is refused once the count reaches the record limit or that offset passes the
  // size limit.
  const uint64_t end = static_cast<uint64_t>(DataOffset()) + uint64_t{ElementSize()} * count;
  if (count >= layout.MaxRecordCount || end > layout.MaxFileSize) RaiseError(QUIRAM_TABLEFULL);
}

void TDataFile::ElementAppended() {
  // One more slot: with NextRecordNumber 5 there were slots 1..4, and now there are 1..5.
  header_.SetNextRecordNumber(header_.NextRecordNumber() + 1);
  header_.SetModified(true);
}

uint32_t TDataFile::MaxBuffers() {
  return CacheLimitFor(Engine().MaxTableDataBufferSize(), Engine().MaxTableDataBufferCount(),
                       ElementSize());
}

uint32_t TDataFile::ReadAheadCap() {
  // Half the buffer limit, but at least 1: a limit of 7 gives 3, and a limit of 1 gives 1.
  return std::max<uint32_t>(1, MaxBuffers() / 2);
}

uint32_t TDataFile::ElementSize() {
  // A record size outside the format's bounds gives no slot access at all
  // (the cache then reports the file corrupt).
  const uint32_t size = header_.RecordSize();
  // An accepted size is at least a rounded record header, at most kMaxRecordSize, and a multiple
  // of kRecordSizeAlignment.
  if (size < RoundRecordSize(kRecordHeaderSize) || size > kMaxRecordSize ||
      size % kRecordSizeAlignment != 0) {
    return 0;
  }
  return size;
}

int64_t TDataFile::DataOffset() {
  // Slots start after the header and all the field descriptors.
  return int64_t{kDataHeaderSize} + int64_t{kFieldDescriptorSize} * header_.FieldCount();
}

uint32_t TDataFile::ElementCount() {
  return SlotCount();
}

uint32_t TDataFile::SlotCount() const {
  const int32_t next = header_.NextRecordNumber();
  // NextRecordNumber is one past the last slot, so a value of 1 or less, even a damaged negative
  // one, gives 0 slots.
  return next > 1 ? static_cast<uint32_t>(next - 1) : 0;
}

uint32_t TDataFile::ReadAheadCount(TCacheCursor* cursor, int direction, uint32_t n) {
  // Without a cursor there is no access pattern to follow, so one slot is read.
  if (cursor == nullptr) return 1;
  const uint32_t limit = std::max<uint32_t>(1, ReadAheadLimit());
  // The cursor's run of consecutive slots in the given direction, kept within 1..limit.
  return std::clamp<uint32_t>(cursor->ConsecutiveElements(n, direction, limit), 1, limit);
}

// ---- Header --------------------------------------------------------------------------

void TDataFile::ReadHeader() {
  uint8_t image[kDataHeaderSize];
  {
    // The lock covers the seek and the read together, so another user's write cannot come between
    // them.
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseError(QUIRAM_READERR);
    Read(image, kDataHeaderSize);
  }
  std::memcpy(header_.Data(), image, kDataHeaderSize);
  // The header was just read from disk, so nothing in memory is left to write.
  header_.SetModified(false);
}

bool TDataFile::WriteHeader(bool force) {
  // Returns false without writing when nothing changed and no write is forced.
  if (!force && !header_.Modified()) return false;
  // Raising the change count is how HeaderChanged, run by other users, notices this write.
  header_.SetChangeCount(NextCounterValue(header_.ChangeCount()));
  // Stored less kLastUpdatedBias; LastUpdated adds it back.
  header_.SetStoredLastUpdated(DateTimeOf(LocalNow()) - kLastUpdatedBias);
  header_.SetDescription(header_.Description());
  uint8_t image[kDataHeaderSize];
  std::memcpy(image, header_.Data(), kDataHeaderSize);
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseError(QUIRAM_WRITEERR);
    Write(image, kDataHeaderSize);
  }
  MarkTableChanged();
  header_.SetModified(false);
  return true;
}

void TDataFile::MarkHeaderChanged() {
  // Raises the change count at once, before any header write, and calls MarkTableChanged.
  header_.SetChangeCount(NextCounterValue(header_.ChangeCount()));
  header_.SetModified(true);
  MarkTableChanged();
}

bool TDataFile::HeaderChanged() {
  uint8_t image[kDataHeaderSize];
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseError(QUIRAM_READERR);
    Read(image, kDataHeaderSize);
  }
  // Only the 4 change-count bytes are compared.
  if (std::memcmp(image + kDhChangeCount, header_.Data() + kDhChangeCount, 4) == 0) return false;
  // Replaces the in-memory header with the disk image, dropping any in-memory changes not yet
  // written.
  std::memcpy(header_.Data(), image, kDataHeaderSize);
  header_.SetModified(false);
  return true;
}

void TDataFile::Empty() {
  TBufferedFile::Empty();
  // An emptied table starts its counters again: no slots, no free chain, no records, and record ID
  // and auto-increment back at 0.
  header_.SetChangeCount(0);
  header_.SetFirstFreeRecord(0);
  header_.SetNextRecordNumber(1);
  header_.SetLastRecordID(0);
  header_.SetLastAutoIncValue(0);
  header_.SetRecordCount(0);
  header_.SetModified(true);
}

double TDataFile::LastUpdated() const {
  return header_.StoredLastUpdated() + kLastUpdatedBias;
}

// ---- Structure check -------------------------------------------------------------------

void TDataFile::CheckLocale() {
  const uint32_t locale = header_.LocaleID();
  // Locale 0 needs no driver.
  if (locale != 0 && !Engine().IsLocaleSupported(locale)) RaiseError(QUIRAM_CANNOTLOADLDDRV);
}

uint32_t TDataFile::BlobDescriptorCount() const {
  uint32_t count = 0;
  for (const TFieldDescriptor& field : fields_)
    if (field.IsBlob()) ++count;
  return count;
}

void TDataFile::CheckStructure() {
  CheckLocale();
  CheckDescriptorStructure(fields_, header_.RecordSize(), Where());
  // A count that hides BLOB fields would leave their values without a file.
  if (BlobDescriptorCount() != header_.BlobFieldCount()) RaiseError(QUIRAM_HEADERCORRUPT);
  const int64_t size = GetSize();
  const int64_t descriptor_end = DataOffset();
  const int64_t record_size = header_.RecordSize();
  int64_t slots = 0;
  if (size > descriptor_end) {
    // Slots must fill the file exactly: with record size 64 and 640 bytes after the descriptors
    // there are 10 slots, while 650 bytes raise HEADERCORRUPT. A file no longer than DataOffset
    // has 0 slots.
    if ((size - descriptor_end) % record_size != 0) RaiseError(QUIRAM_HEADERCORRUPT);
    slots = (size - descriptor_end) / record_size;
  }
  // The slot count found must agree with the header, so 10 slots need NextRecordNumber 11.
  if (slots != int64_t{header_.NextRecordNumber()} - 1) RaiseError(QUIRAM_HEADERCORRUPT);
  // The head of the free chain is 0 (none) or a slot number in 1..slots.
  if (header_.FirstFreeRecord() < 0 || header_.FirstFreeRecord() > slots) {
    RaiseError(QUIRAM_HEADERCORRUPT);
  }
}

bool TDataFile::VerifyElements(TCacheCursor* /*cursor*/, bool /*verify_only*/) {
  try {
    CheckStructure();
  } catch (const EQUIRAMEngineError&) {
    return false;
  }
  return true;
}

// ---- Field descriptors -------------------------------------------------------------------

uint32_t TDataFile::SetFieldDescriptors(const std::vector<TFieldDescriptor>& fields) {
  // The old descriptors are dropped and the header is marked modified before the layout is
  // computed.
  fields_.clear();
  header_.SetFieldCount(static_cast<uint16_t>(fields.size()));
  header_.SetBlobFieldCount(0);
  header_.SetModified(true);
  const TRecordLayout layout = LayoutRecord(fields, Where());
  fields_ = fields;
  // The given descriptors are copied, and their reserved bytes are cleared.
  for (TFieldDescriptor& f : fields_) f.ClearReserved();
  header_.SetBlobFieldCount(layout.blob_field_count);
  header_.SetRecordSize(layout.record_size);
  // Record size and BLOB field count come from the layout; the descriptors themselves are written
  // later by WriteFieldDescriptors.
  descriptors_modified_ = true;
  return layout.record_size;
}

void TDataFile::ReadFieldDescriptors() {
  const size_t count = fields_.size();
  // One contiguous area right after the header, kFieldDescriptorSize bytes per field; a table
  // without fields reads nothing.
  std::vector<uint8_t> area(count * kFieldDescriptorSize);
  if (!area.empty()) {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, kDataHeaderSize) != kDataHeaderSize) RaiseError(QUIRAM_READERR);
    Read(area.data(), static_cast<int64_t>(area.size()));
  }
  if (!area.empty()) {
    if (uint8_t* context = CipherContext()) {
      // The whole area is one enciphered unit, deciphered in place.
      Engine().DecryptBuffer(context, area.data(), area.size());
    }
  }
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(fields_[i].Data(), area.data() + i * kFieldDescriptorSize, kFieldDescriptorSize);
  }
  descriptors_modified_ = false;
}

bool TDataFile::WriteFieldDescriptors() {
  // Returns false and writes nothing unless the descriptors changed since they were last read or
  // written.
  if (!descriptors_modified_) return false;
  std::vector<uint8_t> area(fields_.size() * kFieldDescriptorSize);
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Also normalizes the texts of the in-memory descriptors, not only those of the written image.
    fields_[i].NormalizeTexts();
    std::memcpy(area.data() + i * kFieldDescriptorSize, fields_[i].Data(), kFieldDescriptorSize);
  }
  if (!area.empty()) {
    // Only the image is enciphered; fields_ stays plain.
    if (uint8_t* context = CipherContext()) {
      Engine().EncryptBuffer(context, area.data(), area.size());
    }
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, kDataHeaderSize) != kDataHeaderSize) RaiseError(QUIRAM_WRITEERR);
    Write(area.data(), static_cast<int64_t>(area.size()));
  }
  // Flushes only when the engine forces buffer flushes.
  if (ForceBufferFlush()) Flush();
  MarkTableChanged();
  descriptors_modified_ = false;
  return true;
}

void TDataFile::SetTableProperties(uint32_t locale_id, uint16_t user_major, uint16_t user_minor,
                                   int32_t last_auto_inc, int32_t blob_block_size,
                                   int32_t index_page_size, std::string_view description,
                                   bool encrypted, const std::array<uint8_t, 16>& password_digest) {
  header_.SetLocaleID(locale_id);
  header_.SetUserMajorVersion(user_major);
  header_.SetUserMinorVersion(user_minor);
  header_.SetLastAutoIncValue(last_auto_inc);
  header_.SetBlobBlockSize(blob_block_size);
  header_.SetIndexPageSize(index_page_size);
  // A description longer than kMaxDescriptionLength is cut.
  header_.SetDescription(description.substr(0, kMaxDescriptionLength));
  header_.SetEncrypted(encrypted);
  header_.SetPasswordDigest(password_digest);
  header_.SetModified(true);
}

void TDataFile::ReplaceFieldDefinition(uint32_t slot, const TFieldDescriptor& d) {
  // Slots are 1-based, from 1 to the field count.
  if (slot < 1 || slot > fields_.size()) RaiseError(QUIRAM_OUTOFRANGE);
  TFieldDescriptor& target = fields_[slot - 1];
  // Only these attributes are copied and every other attribute of the slot stays as it was; the
  // header's record size is not touched.
  target.SetFieldNumber(d.FieldNumber());
  target.SetFieldName(d.FieldName());
  target.SetSubType(d.SubType());
  target.SetFieldDescription(d.FieldDescription());
  target.SetRequired(d.Required());
  target.SetMinValue(d.MinValue());
  target.SetMaxValue(d.MaxValue());
  target.SetDefaultValue(d.DefaultValue());
  descriptors_modified_ = true;
}

const TFieldDescriptor* TDataFile::FieldByNumber(int n) const {
  // The record ID and hash numbers name built-in descriptors, not entries of fields_.
  if (n == kRecordIDFieldNumber) return &RecordIDDescriptor();
  if (n == kRecordHashFieldNumber) return &RecordHashDescriptor();
  for (const TFieldDescriptor& f : fields_) {
    if (f.FieldNumber() == n) return &f;
  }
  return nullptr;
}

int TDataFile::FieldIndexByName(std::string_view name) const {
  if (SameTextNoCase(name, kRecordIDFieldName)) return kRecordIDFieldNumber;
  if (SameTextNoCase(name, kRecordHashFieldName)) return kRecordHashFieldNumber;
  // Names are compared without case; the first match wins and its 1-based position is returned,
  // with 0 when nothing matches.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (SameTextNoCase(fields_[i].FieldName(), name)) return static_cast<int>(i + 1);
  }
  return 0;
}

const TFieldDescriptor* TDataFile::FieldByName(std::string_view name) const {
  const int index = FieldIndexByName(name);
  if (index == kRecordIDFieldNumber) return &RecordIDDescriptor();
  if (index == kRecordHashFieldNumber) return &RecordHashDescriptor();
  return index > 0 ? &fields_[index - 1] : nullptr;
}

// ---- Counters ----------------------------------------------------------------------------

void TDataFile::SetFirstFreeRecord(int32_t v) {
  // The header is marked modified only on an actual change, so repeating a value costs no header
  // write.
  if (header_.FirstFreeRecord() == v) return;
  header_.SetFirstFreeRecord(v);
  header_.SetModified(true);
}

void TDataFile::SetRecordCount(int32_t v) {
  if (header_.RecordCount() == v) return;
  header_.SetRecordCount(v);
  header_.SetModified(true);
}

void TDataFile::IncRecordCount() {
  // Refuses to step past the int32 range and treats that case as a damaged header.
  if (RecordCount() == std::numeric_limits<int32_t>::max()) RaiseError(QUIRAM_HEADERCORRUPT);
  SetRecordCount(RecordCount() + 1);
}

void TDataFile::DecRecordCount() {
  if (RecordCount() == std::numeric_limits<int32_t>::min()) RaiseError(QUIRAM_HEADERCORRUPT);
  SetRecordCount(RecordCount() - 1);
}

void TDataFile::SetLastRecordID(int32_t v) {
  if (header_.LastRecordID() == v) return;
  header_.SetLastRecordID(v);
  header_.SetModified(true);
}

int32_t TDataFile::NextRecordID() {
  // The next value comes from NextCounterValue applied to the last one stored.
  SetLastRecordID(NextCounterValue(header_.LastRecordID()));
  return header_.LastRecordID();
}

void TDataFile::SetLastAutoIncValue(int32_t v) {
  if (header_.LastAutoIncValue() == v) return;
  header_.SetLastAutoIncValue(v);
  header_.SetModified(true);
}

int32_t TDataFile::NextAutoIncValue() {
  SetLastAutoIncValue(NextCounterValue(header_.LastAutoIncValue()));
  return header_.LastAutoIncValue();
}

int32_t TDataFile::NextBlobStamp() {
  // Unlike the other setters, this always marks the header modified. Each call draws a new stamp,
  // and PostBlobs relies on that, in the order CheckPost predicted.
  header_.SetLastBlobStamp(NextCounterValue(header_.LastBlobStamp()));
  header_.SetModified(true);
  return header_.LastBlobStamp();
}

}  // namespace quiram
