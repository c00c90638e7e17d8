/*
 * Manages the index file: a header with page roots per slot, the free-page list head, the next
 * page number, the secondary count and a change counter; a descriptor area with one descriptor per
 * slot (primary slot, secondaries 1..count, full-text slot); and pages served through the
 * inherited page cache. Opening validates the header and loads the descriptors, or, for a file
 * shorter than the first page, builds a header with no pages and keeps only the definitions that
 * lie whole in the file. Definition changes edit descriptors_ in memory and set modified flags,
 * and WriteHeader and WriteIndexDescriptors store them later. Pages come from the free list or
 * past the last page, and freed pages go back to the list head.
 */
#include "storage/index_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/data_engine.h"
#include "storage/index_key.h"
#include "support/charcase.h"
#include "support/coding.h"

namespace quiram {

namespace {

// Accepts ASCII letters, underscore and bytes 128..254; digits, blanks, punctuation and 255 are
// refused as a first character.
bool AllowedFirstCharacter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Used as the field text in an error when the number has no descriptor to take a name from.
std::string FieldText(int number) {
  return std::to_string(number);
}

}  // namespace

TIndexFile::TIndexFile(TBufferedFileOwner* table) : TBufferedFile(table) {}

TIndexFile::~TIndexFile() = default;

// ---- Opening and creating ---------------------------------------------------------

void TIndexFile::ResetDescriptors() {
  // -1 means no cut definitions are pending; OpenCut sets the file size here instead.
  definitions_cut_at_ = -1;
  for (TIndexDescriptor& d : descriptors_) d.Clear();
  descriptors_modified_ = false;
  undeclared_descriptor_ = false;
  descriptors_stored_ = false;
}

void TIndexFile::Open() {
  // State is reset before the base open, so nothing from a previously opened file survives a
  // failure; the catch closes the file again on any error and rethrows.
  ResetDescriptors();
  header_.fill(0);
  header_modified_ = false;
  TBufferedFile::Open();
  try {
    if (page_size_ < kMinIndexPageSize || page_size_ > kMaxIndexPageSize)
      RaiseTableError(QUIRAM_HEADERCORRUPT);
    int64_t size = 0;
    {
      TEngineFileLock lock(*this);
      size = Seek(kSeekEnd, 0);
    }
    // A file that ends before the first page holds no pages; OpenCut salvages the header and the
    // whole definitions. A negative size does not take this path and reads the header normally.
    if (size >= 0 && size < static_cast<int64_t>(kIndexFirstPageOffset)) {
      OpenCut(size);
      ResetStatistics();
      return;
    }
    ReadHeader();
    ValidateHeader();
    ReadIndexDescriptors();
    ResetStatistics();
  } catch (...) {
    Close();
    throw;
  }
}

void TIndexFile::ValidateHeader() {
  // Only the current version opens; an older version that the engine knows gives OLDVERSION, and
  // any other byte gives BADSIGNATURE.
  const uint8_t version = header_[kIdxOffsetVersion];
  if (version != kCurrentTableVersion)
    RaiseTableError(TDataEngine::IsValidVersion(version) ? QUIRAM_OLDVERSION : QUIRAM_BADSIGNATURE);
  const uint8_t* digest = header_.data() + kIdxOffsetSignatureDigest;
  const Digest& own = Engine().SignatureDigest();
  const Digest& standard = TDataEngine::DefaultSignatureDigest();
  // The digest is accepted when it matches either the engine's own signature digest or the default
  // one.
  if (std::memcmp(digest, own.data(), own.size()) != 0 &&
      std::memcmp(digest, standard.data(), standard.size()) != 0)
    RaiseTableError(QUIRAM_BADSIGNATURE);
  if (SecondaryCount() > kMaxSecondaryIndexes) RaiseTableError(QUIRAM_HEADERCORRUPT);
}

void TIndexFile::OpenCut(int64_t size) {
  // The buffer is zero-filled, so bytes past the end of the short file read as zero.
  std::vector<uint8_t> bytes(kIndexFirstPageOffset, 0);
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseTableError(QUIRAM_READERR);
    Read(bytes.data(), size, true);
  }
  uint8_t count = 0;
  // Only a whole header is decrypted, validated and taken with its secondary count. A shorter one
  // is replaced by a fresh header with the current version and the engine's digest, and the count
  // is 0.
  if (size >= static_cast<int64_t>(kIndexHeaderSize)) {
    if (cipher_ != nullptr) Engine().DecryptBuffer(cipher_, bytes.data(), kIndexHeaderSize);
    std::memcpy(header_.data(), bytes.data(), kIndexHeaderSize);
    ValidateHeader();
    count = SecondaryCount();
  } else {
    header_.fill(0);
    header_[kIdxOffsetVersion] = kCurrentTableVersion;
    const Digest& digest = Engine().SignatureDigest();
    std::memcpy(header_.data() + kIdxOffsetSignatureDigest, digest.data(), digest.size());
  }
  header_[kIdxOffsetHeaderModified] = 0;
  // No page exists.
  EncodeFixed32LE(header_.data() + kIdxOffsetFreePageHead, 0);
  EncodeFixed32LE(header_.data() + kIdxOffsetNextPageNumber, 1);
  std::memset(header_.data() + kIdxOffsetRoots, 0, 4 * kIndexSlotCount);
  std::memset(header_.data() + kIdxOffsetDataRoots, 0, 4 * kIndexSlotCount);
  // The definitions that lie whole within the file; the secondary indexes
  // after the first cut one are gone with it.
  const int64_t area = size - static_cast<int64_t>(kIndexDescriptorAreaOffset);
  const int whole =
      area > 0 ? static_cast<int>(area / static_cast<int64_t>(kIndexDescriptorSize)) : 0;
  uint8_t* stored = bytes.data() + kIndexDescriptorAreaOffset;
  if (cipher_ != nullptr && whole > 0)
    Engine().DecryptBuffer(cipher_, stored, static_cast<size_t>(whole) * kIndexDescriptorSize);
  ResetDescriptors();
  // Slot 0 plus slots 1..kept are copied. Example: with size = kIndexDescriptorAreaOffset + 2.5
  // descriptor sizes and a count of 4, whole is 2 and kept = min(4, 1) = 1, so the primary and the
  // first secondary survive and the count becomes 1. When whole is 0, kept is -1, nothing is
  // copied, and the count is stored as 0.
  const int kept = std::min<int>(count, whole - 1);
  for (int slot = 0; slot <= kept; ++slot)
    std::memcpy(descriptors_[slot].Data(), stored + slot * kIndexDescriptorSize,
                kIndexDescriptorSize);
  header_[kIdxOffsetSecondaryCount] = static_cast<uint8_t>(std::max(kept, 0));
  header_modified_ = false;
  // Nothing is written unless a repair takes these definitions.
  descriptors_stored_ = true;
  descriptors_stored_count_ = SecondaryCount();
  // A pending cut blocks CheckStructure until TakeCutDefinitions clears it.
  definitions_cut_at_ = size;
}

int64_t TIndexFile::FirstCutDefinition() const {
  // Returns the offset of the first descriptor not wholly in the file, rounded down to a
  // descriptor boundary, or 0 when no cut is pending or the header itself was cut. Example: a cut
  // 2.5 descriptors into the area gives kIndexDescriptorAreaOffset + 2 descriptor sizes.
  if (definitions_cut_at_ < static_cast<int64_t>(kIndexHeaderSize)) return 0;
  const int64_t area = definitions_cut_at_ - static_cast<int64_t>(kIndexDescriptorAreaOffset);
  return static_cast<int64_t>(kIndexDescriptorAreaOffset) +
         area / static_cast<int64_t>(kIndexDescriptorSize) *
             static_cast<int64_t>(kIndexDescriptorSize);
}

// Accepting the salvaged definitions marks both header and descriptors changed, so the next writes
// store them, and ends the block on CheckStructure.
void TIndexFile::TakeCutDefinitions() {
  if (definitions_cut_at_ < 0) return;
  definitions_cut_at_ = -1;
  MarkHeaderChanged();
  MarkDefinitionsChanged();
}

void TIndexFile::Close() {
  TBufferedFile::Close();
  ResetDescriptors();
}

// A new file's header has next page 1 and no roots. Both modified flags are set, so the first
// writes store the header and the all-zero descriptor area.
void TIndexFile::CreateNew() {
  TBufferedFile::CreateNew();
  header_.fill(0);
  ResetDescriptors();
  header_[kIdxOffsetVersion] = kCurrentTableVersion;
  const Digest& digest = Engine().SignatureDigest();
  std::memcpy(header_.data() + kIdxOffsetSignatureDigest, digest.data(), digest.size());
  EncodeFixed32LE(header_.data() + kIdxOffsetNextPageNumber, 1);
  header_modified_ = true;
  descriptors_modified_ = true;
  ResetStatistics();
}

// ---- Hooks of the page cache -----------------------------------------------------------

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() {
  return std::make_unique<TPage>(*this);
}

void TIndexFile::RaiseCorrupt() {
  RaiseTableError(QUIRAM_INDEXCORRUPT);
}

void TIndexFile::RaiseIndexCorrupt() const {
  RaiseTableError(QUIRAM_INDEXCORRUPT);
}

void TIndexFile::CheckCanGrow() {
  // Raises TABLEFULL when one more page would pass the engine layout's maximum file size.
  if (static_cast<uint64_t>(EndOffset()) + page_size_ > Engine().Layout().MaxFileSize)
    RaiseTableError(QUIRAM_TABLEFULL);
}

// Pages are numbered from 1, so after each append NextPageNumber() - 1 is the last page.
void TIndexFile::ElementAppended() {
  SetNextPageNumber(NextPageNumber() + 1);
}

uint32_t TIndexFile::MaxBuffers() {
  return CacheLimitFor(Engine().MaxTableIndexBufferSize(), Engine().MaxTableIndexBufferCount(),
                       page_size_);
}

int32_t TIndexFile::ChangeCount() {
  return DecodeInt32LE(header_.data() + kIdxOffsetChangeCount);
}

// ---- Header ----------------------------------------------------------------------------

void TIndexFile::ReadHeaderBytes(uint8_t* out) {
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseTableError(QUIRAM_READERR);
    Read(out, kIndexHeaderSize);
  }
  // Decryption runs after the lock is released; only the raw read needs the lock.
  if (cipher_ != nullptr) Engine().DecryptBuffer(cipher_, out, kIndexHeaderSize);
}

void TIndexFile::ReadHeader() {
  std::array<uint8_t, kIndexHeaderSize> bytes;
  ReadHeaderBytes(bytes.data());
  header_ = bytes;
  // The stored modified byte is cleared in memory; it only has meaning in the written image.
  header_[kIdxOffsetHeaderModified] = 0;
  header_modified_ = false;
}

bool TIndexFile::WriteHeader(bool force) {
  if (!force && !header_modified_) return false;
  // Every write advances the change counter that HeaderChanged compares. The image records in its
  // modified byte whether unsaved changes were pending, which is 0 for a forced write of an
  // unchanged header. The copy in memory goes back to 0, and only the copy is encrypted.
  EncodeInt32LE(header_.data() + kIdxOffsetChangeCount, NextCounterValue(ChangeCount()));
  header_[kIdxOffsetHeaderModified] = header_modified_ ? 1 : 0;
  std::array<uint8_t, kIndexHeaderSize> image = header_;
  header_[kIdxOffsetHeaderModified] = 0;
  if (cipher_ != nullptr) Engine().EncryptBuffer(cipher_, image.data(), image.size());
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, 0) != 0) RaiseTableError(QUIRAM_WRITEERR);
    Write(image.data(), image.size());
  }
  MarkTableChanged();
  header_modified_ = false;
  return true;
}

void TIndexFile::MarkHeaderChanged() {
  // Advances the change counter at once, not at the next write, and reports the table as changed.
  EncodeInt32LE(header_.data() + kIdxOffsetChangeCount, NextCounterValue(ChangeCount()));
  header_modified_ = true;
  MarkTableChanged();
}

bool TIndexFile::HeaderChanged() {
  // Rereads the header from disk. When the change counter bytes match, the copy in memory stays;
  // otherwise the disk header replaces it and the pending-change flag is dropped.
  std::array<uint8_t, kIndexHeaderSize> bytes;
  ReadHeaderBytes(bytes.data());
  if (std::memcmp(bytes.data() + kIdxOffsetChangeCount, header_.data() + kIdxOffsetChangeCount,
                  4) == 0)
    return false;
  header_ = bytes;
  header_[kIdxOffsetHeaderModified] = 0;
  header_modified_ = false;
  return true;
}

void TIndexFile::Empty() {
  // After the base file is emptied, the header says no pages exist. The secondary count and the
  // descriptors are kept.
  TBufferedFile::Empty();
  header_[kIdxOffsetVersion] = kCurrentTableVersion;
  EncodeFixed32LE(header_.data() + kIdxOffsetFreePageHead, 0);
  EncodeFixed32LE(header_.data() + kIdxOffsetNextPageNumber, 1);
  std::memset(header_.data() + kIdxOffsetRoots, 0, 4 * kIndexSlotCount);
  std::memset(header_.data() + kIdxOffsetDataRoots, 0, 4 * kIndexSlotCount);
  header_modified_ = true;
}

uint32_t TIndexFile::Root(int slot) const {
  return DecodeFixed32LE(header_.data() + kIdxOffsetRoots + 4 * slot);
}
void TIndexFile::SetRoot(int slot, uint32_t page) {
  // Each setter marks the header modified only when the value really changes, so an unchanged
  // value never causes a header write.
  if (Root(slot) == page) return;
  EncodeFixed32LE(header_.data() + kIdxOffsetRoots + 4 * slot, page);
  header_modified_ = true;
}
uint32_t TIndexFile::DataRoot(int slot) const {
  return DecodeFixed32LE(header_.data() + kIdxOffsetDataRoots + 4 * slot);
}
void TIndexFile::SetDataRoot(int slot, uint32_t page) {
  if (DataRoot(slot) == page) return;
  EncodeFixed32LE(header_.data() + kIdxOffsetDataRoots + 4 * slot, page);
  header_modified_ = true;
}
uint32_t TIndexFile::FreePageHead() const {
  return DecodeFixed32LE(header_.data() + kIdxOffsetFreePageHead);
}
void TIndexFile::SetFreePageHead(uint32_t page) {
  if (FreePageHead() == page) return;
  EncodeFixed32LE(header_.data() + kIdxOffsetFreePageHead, page);
  header_modified_ = true;
}
uint32_t TIndexFile::NextPageNumber() const {
  // A damaged 0 reads as "no pages".
  return std::max<uint32_t>(1, DecodeFixed32LE(header_.data() + kIdxOffsetNextPageNumber));
}
void TIndexFile::SetNextPageNumber(uint32_t page) {
  // Compares the raw stored value, not the clamped one, so writing 1 over a damaged 0 still marks
  // the header modified.
  if (DecodeFixed32LE(header_.data() + kIdxOffsetNextPageNumber) == page) return;
  EncodeFixed32LE(header_.data() + kIdxOffsetNextPageNumber, page);
  header_modified_ = true;
}
void TIndexFile::SetSecondaryCount(uint8_t count) {
  if (SecondaryCount() == count) return;
  header_[kIdxOffsetSecondaryCount] = count;
  header_modified_ = true;
}

// ---- Descriptors -------------------------------------------------------------------------

void TIndexFile::ReadIndexDescriptors() {
  // The whole descriptor area is read in one block, then slots 0..count and the full-text slot are
  // copied; the other slots stay cleared from ResetDescriptors.
  std::vector<uint8_t> block(kIndexDescriptorAreaSize);
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, kIndexDescriptorAreaOffset) !=
        static_cast<int64_t>(kIndexDescriptorAreaOffset))
      RaiseTableError(QUIRAM_READERR);
    Read(block.data(), static_cast<int64_t>(block.size()));
  }
  if (cipher_ != nullptr) Engine().DecryptBuffer(cipher_, block.data(), block.size());
  ResetDescriptors();
  // The count is clamped, so a damaged count byte cannot select slots past the secondaries.
  const int count = std::min<int>(SecondaryCount(), kMaxSecondaryIndexes);
  undeclared_descriptor_ = false;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const uint8_t* stored = block.data() + slot * kIndexDescriptorSize;
    if (slot > count && slot != kFullTextSlot) {
      // Descriptors past the count are written as zeros; one that names an
      // index or key fields means the count lost indexes.
      if (stored[kDescOffsetName] != 0 || stored[kDescOffsetFieldCount] != 0)
        undeclared_descriptor_ = true;
      continue;
    }
    std::memcpy(descriptors_[slot].Data(), stored, kIndexDescriptorSize);
  }
  descriptors_modified_ = false;
  // An undeclared descriptor on disk differs from the zeros a write leaves.
  descriptors_stored_ = !undeclared_descriptor_;
  descriptors_stored_count_ = SecondaryCount();
}

bool TIndexFile::WriteIndexDescriptors(bool force) {
  // Nothing is written when nothing is modified and either the write is not forced or the disk
  // already holds these descriptors under the same count.
  if (!descriptors_modified_ &&
      (!force || (descriptors_stored_ && descriptors_stored_count_ == SecondaryCount())))
    return false;
  std::vector<uint8_t> block(kIndexDescriptorAreaSize, 0);
  const int count = std::min<int>(SecondaryCount(), kMaxSecondaryIndexes);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    // Unused slots are written as zeros, which is what ReadIndexDescriptors expects past the
    // count.
    if (slot > count && slot != kFullTextSlot) continue;
    std::memcpy(block.data() + slot * kIndexDescriptorSize, descriptors_[slot].Data(),
                kIndexDescriptorSize);
  }
  if (cipher_ != nullptr) Engine().EncryptBuffer(cipher_, block.data(), block.size());
  // A write that fails half way leaves the area on disk unknown.
  descriptors_stored_ = false;
  {
    TEngineFileLock lock(*this);
    if (Seek(kSeekBegin, kIndexDescriptorAreaOffset) !=
        static_cast<int64_t>(kIndexDescriptorAreaOffset))
      RaiseTableError(QUIRAM_WRITEERR);
    Write(block.data(), static_cast<int64_t>(block.size()));
  }
  // The file is flushed at once only when ForceBufferFlush() asks for it.
  if (ForceBufferFlush()) Flush();
  MarkTableChanged();
  descriptors_modified_ = false;
  descriptors_stored_ = true;
  descriptors_stored_count_ = SecondaryCount();
  return true;
}

TIndexDescriptor& TIndexFile::MutableDescriptor(int slot) {
  // The definitions are marked changed before the reference is handed out, so any edit made
  // through it is written later, even when the caller changes nothing.
  MarkDefinitionsChanged();
  return descriptors_[slot];
}

TPageFormat TIndexFile::PageFormatOf(int slot) const {
  TPageFormat f;
  f.PageSize = page_size_;
  // A slot outside the table gets only the page size, with the other format fields left at their
  // defaults.
  if (slot < 0 || slot >= kIndexSlotCount) return f;
  const TIndexDescriptor& d = descriptors_[slot];
  f.KeySize = d.KeySize();
  f.Unique = d.Unique();
  f.NoCounts = d.NoCounts();
  f.Compression = d.Compression();
  return f;
}

TKeyLayout TIndexFile::KeyLayoutOf(int slot, uint32_t locale_id) {
  const TIndexDescriptor& d = descriptors_[slot];
  // The full-text slot uses its own layout, whatever fields its descriptor lists.
  if (slot == kFullTextSlot) return MakeFullTextKeyLayout(locale_id, TableName());
  std::vector<TKeyField> fields;
  for (const TIndexDescriptor::KeyFieldRef& ref : d.KeyFields()) {
    const TFieldDescriptor* field = nullptr;
    // System field numbers map to the fixed RecordID and RecordHash descriptors; other numbers go
    // through field_lookup_. An unknown field or a BLOB raises HEADERCORRUPT.
    if (ref.Number == kKeyFieldRecordID) {
      field = &RecordIDDescriptor();
    } else if (ref.Number == kKeyFieldRecordHash) {
      field = &RecordHashDescriptor();
    } else if (field_lookup_) {
      field = field_lookup_(ref.Number);
    }
    if (field == nullptr || field->IsBlob()) RaiseTableError(QUIRAM_HEADERCORRUPT);
    fields.push_back(TKeyField::FromDescriptor(*field, ref.Descending));
  }
  return MakeKeyLayout(std::move(fields), d.Unique(), d.CaseInsensitive(), locale_id, TableName());
}

std::string TIndexFile::IndexDisplayName(int slot) const {
  if (slot == kPrimarySlot) return "Primary";
  return descriptors_[slot].Name();
}

void TIndexFile::RaiseIndexError(uint16_t code, std::string_view index) const {
  Engine().RaiseError(
      code, {.database = DatabaseName(), .table = TableName(), .index = std::string(index)});
}

// ---- Structure check -----------------------------------------------------------------------

uint32_t TIndexFile::KeySumOf(const TIndexDescriptor& definition, uint16_t bad_field_code,
                              std::string_view index_name) const {
  // Sums the key widths: 5 for RecordID, 17 for RecordHash, and each other field's key width plus
  // 1. Example: RecordID plus a field of key width 10 gives 5 + 11 = 16.
  uint32_t sum = 0;
  for (const TIndexDescriptor::KeyFieldRef& ref : definition.KeyFields()) {
    if (ref.Number == kKeyFieldRecordID) {
      sum += 5;
    } else if (ref.Number == kKeyFieldRecordHash) {
      sum += 17;
    } else {
      const TFieldDescriptor* field = field_lookup_ ? field_lookup_(ref.Number) : nullptr;
      // The caller chooses the error: HEADERCORRUPT for stored definitions, SEARCHCOLREQD for new
      // ones.
      if (field == nullptr || field->IsBlob()) {
        Engine().RaiseError(bad_field_code,
                            {.database = DatabaseName(),
                             .table = TableName(),
                             .field = field ? field->FieldName() : FieldText(ref.Number),
                             .index = std::string(index_name)});
      }
      sum += TKeyField::FromDescriptor(*field, false).KeyWidth() + 1u;
    }
  }
  return sum;
}

void TIndexFile::CheckStructure() {
  // Every failed check raises HEADERCORRUPT, except a pending cut, which is refused with READERR.
  if (definitions_cut_at_ >= 0) RaiseTableError(QUIRAM_READERR);
  const uint32_t last = NextPageNumber() - 1;
  auto check = [&](bool ok) {
    if (!ok) RaiseTableError(QUIRAM_HEADERCORRUPT);
  };
  auto valid_page = [&](uint32_t page) { return page <= last; };
  check(valid_page(FreePageHead()));
  const int count = SecondaryCount();
  check(count <= kMaxSecondaryIndexes);
  check(!undeclared_descriptor_);
  // The largest key sum leaves room for three keys in a page after the page header, and never
  // exceeds kMaxKeySum.
  const uint32_t max_sum = std::min<uint32_t>(kMaxKeySum, (page_size_ - kPageHeaderSize) / 3);
  for (int slot = 0; slot <= count; ++slot) {
    const TIndexDescriptor& d = descriptors_[slot];
    const std::string name = d.Name();
    if (slot == kPrimarySlot) {
      // The primary slot must have no name, be unique and have at least one key field.
      check(name.empty() && d.Unique() && d.FieldNumber(0) != 0);
    } else {
      // The length byte of the stored name must be within the limit, and the name must be
      // non-empty, start with an allowed character and differ from every other secondary's name
      // once trimmed, ignoring case.
      check(d.Data()[kDescOffsetName] <= kMaxIndexNameLength && !name.empty() &&
            AllowedFirstCharacter(static_cast<uint8_t>(name[0])));
      for (int other = 1; other <= count; ++other)
        if (other != slot)
          check(!SameTextNoCase(TrimText(name), TrimText(descriptors_[other].Name())));
    }
    check(d.FieldCount() >= 1 && d.FieldCount() <= kMaxKeyFields);
    const std::vector<TIndexDescriptor::KeyFieldRef> refs = d.KeyFields();
    // A 0 entry ends the list; a field number right after it is damage.
    const size_t first_zero = refs.size();
    // Only the entry right after the first zero is checked, and only when it lies within the list.
    if (first_zero + 1 < static_cast<size_t>(kMaxKeyFields))
      check(d.FieldNumber(static_cast<int>(first_zero) + 1) == 0);
    uint32_t sum = 0;
    try {
      sum = KeySumOf(d, QUIRAM_HEADERCORRUPT, name);
    } catch (const EQUIRAMEngineError&) {
      RaiseTableError(QUIRAM_HEADERCORRUPT);
    }
    check(sum >= 1 && sum <= max_sum);
    // The pages of the slot are laid out by the descriptor's key size; it
    // must be the size of the keys built from the fields.
    check(d.KeySize() == sum + (d.Unique() ? 0 : kRecordIdSuffixSize));
    // A root must be 0 or a page no later than the last one.
    check(valid_page(Root(slot)) && valid_page(DataRoot(slot)));
  }
  // The full-text slot is checked whatever the count says: fixed name, key size, full compression
  // and no counts. Its fields must be non-system strings or memo BLOBs.
  const TIndexDescriptor& text = descriptors_[kFullTextSlot];
  check(text.FieldCount() <= kMaxKeyFields && text.Name() == kFullTextIndexName &&
        text.KeySize() == kFullTextKeySize && text.CompressionByte() == icFull && text.NoCounts());
  for (const TIndexDescriptor::KeyFieldRef& ref : text.KeyFields()) {
    const TFieldDescriptor* field = field_lookup_ ? field_lookup_(ref.Number) : nullptr;
    check(field != nullptr && !field->IsSystemField() &&
          (field->DataType() == kFieldTypeString ||
           (field->DataType() == kFieldTypeBlob && field->SubType() == kSubTypeMemo)));
  }
  check(valid_page(Root(kFullTextSlot)) && valid_page(DataRoot(kFullTextSlot)));
}

// The cursor and the verify-only flag are not used; the result is only whether CheckStructure
// raises.
bool TIndexFile::VerifyElements(TCacheCursor* /*cursor*/, bool /*verify_only*/) {
  try {
    CheckStructure();
  } catch (const EQUIRAMEngineError&) {
    return false;
  }
  return true;
}

// ---- Definition changes ------------------------------------------------------------------------

void TIndexFile::MarkDefinitionsChanged() {
  // Both flags are set, so the header (count, roots) and the descriptor area are written together.
  header_modified_ = true;
  descriptors_modified_ = true;
}

TIndexDescriptor TIndexFile::CheckedDefinition(const TIndexDescriptor& definition,
                                               std::string_view index_name) const {
  // Returns a copy whose list is rewritten from KeyFields(), which clears entries after the first
  // zero and fixes the count, and whose key size is computed; the caller's key size is ignored.
  // Example: a key sum of 16 gives 16 when unique and 16 + kRecordIdSuffixSize otherwise.
  TIndexDescriptor d = definition;
  const std::vector<TIndexDescriptor::KeyFieldRef> refs = definition.KeyFields();
  // An empty key list is also reported as INDEXLIMIT.
  if (definition.FieldCount() > kMaxKeyFields || refs.empty())
    RaiseIndexError(QUIRAM_INDEXLIMIT, index_name);
  const uint32_t sum = KeySumOf(definition, QUIRAM_SEARCHCOLREQD, index_name);
  // Keys too large for three to a page would make a table that no check
  // lets open again.
  const uint32_t max_sum = std::min<uint32_t>(kMaxKeySum, (page_size_ - kPageHeaderSize) / 3);
  if (sum < 1 || sum > max_sum) RaiseIndexError(QUIRAM_INDEXLIMIT, index_name);
  d.SetKeyFields(refs);
  d.SetKeySize(static_cast<uint16_t>(sum + (definition.Unique() ? 0 : kRecordIdSuffixSize)));
  return d;
}

void TIndexFile::CheckSecondaryName(std::string_view name, int skip_slot) const {
  // skip_slot leaves out the slot being renamed; -1 checks every secondary.
  const std::string_view trimmed = TrimText(name);
  if (trimmed.empty()) RaiseIndexError(QUIRAM_INDEXNAMEREQUIRED, name);
  if (!AllowedFirstCharacter(static_cast<uint8_t>(trimmed[0])))
    RaiseIndexError(QUIRAM_INVALIDINDEXNAME, name);
  for (int slot = 1; slot <= SecondaryCount(); ++slot)
    if (slot != skip_slot && SameTextNoCase(trimmed, TrimText(descriptors_[slot].Name())))
      RaiseIndexError(QUIRAM_INDEXEXISTS, name);
}

void TIndexFile::SetPrimaryIndex(const TIndexDescriptor& definition) {
  const TIndexDescriptor& current = descriptors_[kPrimarySlot];
  // Only an unset primary (key size 0) or the default one can be replaced; otherwise
  // PRIMARYKEYREDEFINE is raised.
  if (current.KeySize() != 0 && !current.IsDefaultPrimary())
    RaiseIndexError(QUIRAM_PRIMARYKEYREDEFINE, "Primary");
  TIndexDescriptor d = definition;
  // Uniqueness is forced before the check, so the computed key size carries no record-ID suffix.
  d.SetUnique(true);
  d = CheckedDefinition(d, "Primary");
  d.SetName("");
  descriptors_[kPrimarySlot] = d;
  // Resetting the roots means the old primary's pages are no longer reached; no page is freed
  // here.
  SetRoot(kPrimarySlot, 0);
  SetDataRoot(kPrimarySlot, 0);
  MarkDefinitionsChanged();
}

void TIndexFile::AddSecondaryIndex(const TIndexDescriptor& definition) {
  const std::string name = definition.Name();
  // The count and field checks come before the name check, so a full table reports INDEXLIMIT even
  // for a bad name.
  if (SecondaryCount() >= kMaxSecondaryIndexes || definition.FieldCount() > kMaxKeyFields)
    RaiseIndexError(QUIRAM_INDEXLIMIT, name);
  CheckSecondaryName(name, -1);
  TIndexDescriptor d = CheckedDefinition(definition, name);
  d.SetName(std::string(TrimText(name)).substr(0, kMaxIndexNameLength));
  // The new index takes the slot right after the last secondary, with empty roots.
  const int slot = SecondaryCount() + 1;
  SetSecondaryCount(static_cast<uint8_t>(slot));
  descriptors_[slot] = d;
  SetRoot(slot, 0);
  SetDataRoot(slot, 0);
  MarkDefinitionsChanged();
}

void TIndexFile::ReplaceIndexDefinition(int slot, const TIndexDescriptor& definition) {
  // Copies the definition field by field and takes its key size as given, without
  // CheckedDefinition. The reserved bytes become zero, and the root is reset while the data root
  // is kept.
  TIndexDescriptor& d = descriptors_[slot];
  d.SetName(definition.Name().substr(0, kMaxIndexNameLength));
  d.SetKeySize(definition.KeySize());
  d.SetDescending(definition.Descending());
  d.SetCaseInsensitive(definition.CaseInsensitive());
  d.SetUnique(definition.Unique());
  d.SetNoCounts(definition.NoCounts());
  d.Data()[kDescOffsetCompression] = definition.CompressionByte();
  d.SetFieldCount(definition.FieldCount());
  std::memcpy(d.Data() + kDescOffsetDescFields, definition.Data() + kDescOffsetDescFields,
              kMaxKeyFields);
  std::memcpy(d.Data() + kDescOffsetFieldNumbers, definition.Data() + kDescOffsetFieldNumbers,
              2 * kMaxKeyFields);
  d.Data()[kDescOffsetReserved516] = 0;
  std::memset(d.Data() + kDescOffsetReservedTail, 0,
              kIndexDescriptorSize - kDescOffsetReservedTail);
  SetRoot(slot, 0);
  MarkDefinitionsChanged();
}

void TIndexFile::UpdateIndexNameAndFields(int slot, const TIndexDescriptor& definition) {
  // Changes only the name and the key-field list; the key size, flags, field count and roots stay
  // as they were.
  TIndexDescriptor& d = descriptors_[slot];
  d.SetName(definition.Name().substr(0, kMaxIndexNameLength));
  std::memcpy(d.Data() + kDescOffsetDescFields, definition.Data() + kDescOffsetDescFields,
              kMaxKeyFields);
  std::memcpy(d.Data() + kDescOffsetFieldNumbers, definition.Data() + kDescOffsetFieldNumbers,
              2 * kMaxKeyFields);
  MarkDefinitionsChanged();
}

void TIndexFile::RemoveIndex(int slot, bool shift) {
  // Shifting closes the gap: each later slot and its roots move down one, the last secondary slot
  // is cleared and the count drops. Example: with count 3, removing slot 2 moves slot 3 to 2 and
  // leaves count 2. A slot past the count is ignored.
  if (shift && slot >= 1 && slot <= kMaxSecondaryIndexes) {
    if (slot > SecondaryCount()) return;
    for (int s = slot; s < kMaxSecondaryIndexes; ++s) {
      descriptors_[s] = descriptors_[s + 1];
      SetRoot(s, Root(s + 1));
      SetDataRoot(s, DataRoot(s + 1));
    }
    descriptors_[kMaxSecondaryIndexes].Clear();
    SetRoot(kMaxSecondaryIndexes, 0);
    SetDataRoot(kMaxSecondaryIndexes, 0);
    SetSecondaryCount(static_cast<uint8_t>(SecondaryCount() - 1));
    MarkDefinitionsChanged();
    return;
  }
  // Without shifting, a secondary keeps its descriptor and loses only its root.
  if (slot != kPrimarySlot) {
    SetRoot(slot, 0);
    MarkDefinitionsChanged();
    return;
  }
  // The primary returns to the default descriptor on RecordID, unless it already is the default.
  if (descriptors_[kPrimarySlot].IsDefaultPrimary()) return;
  SetRoot(kPrimarySlot, 0);
  descriptors_[kPrimarySlot] = DefaultPrimaryDescriptor();
  MarkDefinitionsChanged();
}

bool TIndexFile::IndexNameExists(std::string_view name) const {
  const std::string_view trimmed = TrimText(name);
  // Slot 0 is included and its name is empty, so an empty or blank name is always found.
  for (int slot = 0; slot <= SecondaryCount() && slot < kIndexSlotCount; ++slot)
    if (SameTextNoCase(trimmed, TrimText(descriptors_[slot].Name()))) return true;
  return false;
}

// ---- Pages -----------------------------------------------------------------------------------

PinnedElement TIndexFile::FetchPage(TCacheCursor* cursor, int slot, uint32_t n) {
  // Page numbers run from 1 to ElementCount(); anything else raises INDEXCORRUPT. An empty element
  // is returned as it is, and a page cached under another slot is rebound to this slot's format.
  if (n == 0 || n > ElementCount()) RaiseIndexCorrupt();
  PinnedElement element = PinElement(cursor, slot, kDirectionNone, false, n);
  if (!element) return element;
  TPage* page = element.As<TPage>();
  if (page->Slot() != slot) page->Rebind(slot, PageFormatOf(slot));
  return element;
}

PinnedElement TIndexFile::AllocatePage(TCacheCursor* cursor, int slot) {
  // Reuses the free-list head and takes its next link as the new head; otherwise it pins
  // NextPageNumber(), one past the last page. Either way, the page is bound to the slot's format.
  const uint32_t head = FreePageHead();
  PinnedElement element;
  if (head != 0) {
    if (head > ElementCount()) RaiseIndexCorrupt();
    element = PinElement(cursor, slot, kDirectionNone, false, head);
    if (!element) RaiseIndexCorrupt();
    SetFreePageHead(element.As<TPage>()->Next());
  } else {
    element = PinElement(cursor, slot, kDirectionNone, false, NextPageNumber());
    if (!element) RaiseIndexCorrupt();
  }
  element.As<TPage>()->Bind(slot, PageFormatOf(slot));
  return element;
}

void TIndexFile::FreePage(TPage& page) {
  // The page stores the old head as its link before it becomes the head, so this order keeps the
  // rest of the free list reachable.
  page.MakeFree(FreePageHead());
  SetFreePageHead(page.Number());
}

}  // namespace quiram
