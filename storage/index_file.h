// TIndexFile: a table's index file over the page cache. It owns the header
// (free-page list, next page number, the roots of the 32 index slots) and
// the 32 index descriptors while the table is open, hands out pages bound to
// a slot, allocates and frees pages through the free-page list, and keeps
// the index definitions: the primary index in slot 0, up to 30 secondary
// indexes in slots 1..30 and the full-text slot 31.
//
// The tree algorithms that run on these pages live in storage/index_tree.h;
// the layout of the file in storage/index_file_format.h.
//
// The owner (the shared table) sets the page size from the data file header
// before Open or CreateNew, the cipher context of an encrypted table, and a
// lookup of the table's field descriptors (key widths, BLOB fields).
//
// Header and descriptors are written only through WriteHeader and
// WriteIndexDescriptors, which the shared table calls when it flushes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/buffered_file.h"
#include "storage/field_descriptor.h"
#include "storage/index_descriptor.h"
#include "storage/index_file_format.h"
#include "storage/index_page.h"
#include "storage/key_field.h"

namespace quiram {

// The table's field descriptor for a 1-based field number (or -1, -2 for
// the system fields), or null when there is none.
using TFieldLookup = std::function<const TFieldDescriptor*(int field_number)>;

class TIndexFile : public TBufferedFile {
 public:
  explicit TIndexFile(TBufferedFileOwner* table);
  ~TIndexFile() override;

  // ---- Settings from the owner -------------------------------------------------
  // The index page size P (1024..16384) of the data file header.
  void SetPageSize(uint32_t page_size) { page_size_ = page_size; }
  uint32_t PageSize() const { return page_size_; }
  // The table's cipher context, or null for a table that is not encrypted.
  // Another cipher changes what the descriptor area must hold on disk.
  void SetCipherContext(uint8_t* context) {
    if (context != cipher_) descriptors_stored_ = false;
    cipher_ = context;
  }
  uint8_t* CipherContext() const { return cipher_; }
  void SetFieldLookup(TFieldLookup lookup) { field_lookup_ = std::move(lookup); }

  // ---- TEngineFile / TBufferedFile ---------------------------------------------
  // Opens the file, reads and checks the header (12035, 12036, 8961) and
  // reads the descriptors; any failure closes the file again.
  void Open() override;
  // Closes the file and clears the descriptors in memory.
  void Close() override;
  // Creates the file; an empty header (version 6, the engine's digest, next
  // page 1) and descriptor area, both marked modified.
  void CreateNew() override;

  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  void CheckCanGrow() override;
  void ElementAppended() override;
  uint32_t MaxBuffers() override;
  uint32_t ReadAheadCap() override { return 1; }
  uint32_t ElementSize() override { return page_size_; }
  uint32_t AllocationGranule() override { return 4096; }
  int64_t DataOffset() override { return static_cast<int64_t>(kIndexFirstPageOffset); }
  uint32_t ElementCount() override { return NextPageNumber() - 1; }
  int32_t ChangeCount() override;
  uint32_t PoolCapacity() override { return 4; }
  uint32_t RecentScan() override { return 2; }
  uint32_t GrowStep() override { return 4; }
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  // Truncates the file after the descriptor area; no page exists afterwards,
  // the definitions stay.
  void Empty() override;
  // The consistency check of header and descriptors at the first open of a
  // table (8961 on the first failure).
  void CheckStructure() override;
  // The consistency check of CheckStructure without raising: true when it
  // finds nothing. It logs nothing and mends nothing, in either mode; the
  // table repair logs and mends the header and descriptors
  // (maintenance/header_verification.h).
  bool VerifyElements(TCacheCursor* cursor, bool verify_only) override;
  bool HeaderChanged() override;

  // ---- Header fields ---------------------------------------------------------------
  uint32_t Root(int slot) const;
  void SetRoot(int slot, uint32_t page);
  uint32_t DataRoot(int slot) const;
  void SetDataRoot(int slot, uint32_t page);
  uint32_t FreePageHead() const;
  void SetFreePageHead(uint32_t page);
  uint32_t NextPageNumber() const;
  void SetNextPageNumber(uint32_t page);
  uint8_t SecondaryCount() const { return header_[kIdxOffsetSecondaryCount]; }
  // The stored descriptor area defines a slot past the secondary count (the
  // open refuses such a file); a write of the area leaves those slots zero.
  bool HasUndeclaredDescriptor() const { return undeclared_descriptor_; }
  // An index file that ends before its first page, inside its header or
  // index definitions, opens with what it holds: the whole definitions
  // within it, a header without pages (the header of a new file when the
  // header itself is cut). Its size, or -1 for a whole file. CheckStructure
  // refuses such a file (9217); a repair takes what was read, marks header
  // and definitions for writing and rebuilds the trees (TakeCutDefinitions).
  int64_t DefinitionsCutAt() const { return definitions_cut_at_; }
  // The offset of the first definition that the file does not hold whole.
  int64_t FirstCutDefinition() const;
  void TakeCutDefinitions();
  void SetSecondaryCount(uint8_t count);
  uint8_t Version() const { return header_[kIdxOffsetVersion]; }
  bool HeaderModified() const { return header_modified_; }
  bool DescriptorsModified() const { return descriptors_modified_; }
  const uint8_t* HeaderImage() const { return header_.data(); }

  // ---- Descriptors -----------------------------------------------------------------
  void ReadIndexDescriptors();
  // Writes slots 0..count and 31 when changed, or when forced and the area
  // on disk is not known to hold them already; true when written.
  bool WriteIndexDescriptors(bool force);
  const TIndexDescriptor& Descriptor(int slot) const { return descriptors_[slot]; }
  // Marks the descriptor area (and the header) modified after a caller
  // changed a descriptor in place, e.g. the removal mark of a repair.
  TIndexDescriptor& MutableDescriptor(int slot);

  // What a page of a slot takes from its descriptor.
  TPageFormat PageFormatOf(int slot) const;
  // The key layout of a slot under the table's locale (15878 for a locale
  // that is not installed, 8961 for a key field the table does not have).
  TKeyLayout KeyLayoutOf(int slot, uint32_t locale_id);
  // The index name for messages: the descriptor's, "Primary" for slot 0.
  std::string IndexDisplayName(int slot) const;

  // ---- Definition changes ------------------------------------------------------------
  // Each recomputes the key size from the key fields and marks the header and
  // the descriptor area modified.
  void SetPrimaryIndex(const TIndexDescriptor& definition);
  void AddSecondaryIndex(const TIndexDescriptor& definition);
  void ReplaceIndexDefinition(int slot, const TIndexDescriptor& definition);
  void UpdateIndexNameAndFields(int slot, const TIndexDescriptor& definition);
  // With shift (slots 1..30): following secondary slots move down by one.
  // Without: the slot's root becomes 0; slot 0 is reset to the default
  // primary index unless it is that already. The caller frees the tree first
  // (and rebuilds the primary index after a reset of slot 0).
  void RemoveIndex(int slot, bool shift);
  // Case-insensitive comparison of a trimmed name with slots 0..count.
  bool IndexNameExists(std::string_view name) const;

  // ---- Pages -------------------------------------------------------------------------
  // Page n of `slot`, pinned; an empty guard when the cursor found the table
  // changed by another user (start over). 8965 for a page number outside the
  // file.
  PinnedElement FetchPage(TCacheCursor* cursor, int slot, uint32_t n);
  // A new empty page bound to `slot`: the head of the free-page list, or a
  // page appended to the file.
  PinnedElement AllocatePage(TCacheCursor* cursor, int slot);
  // Puts the page at the head of the free-page list.
  void FreePage(TPage& page);

  // Raises 8965 naming the table (non-virtual form of RaiseCorrupt).
  [[noreturn]] void RaiseIndexCorrupt() const;
  // Raises `code` naming the table, and the index when given.
  [[noreturn]] void RaiseIndexError(uint16_t code, std::string_view index = {}) const;

 private:
  // The key sum (bytes before the record-ID suffix) of a definition, or
  // raises `bad_field_code` for a field that is missing or a BLOB.
  uint32_t KeySumOf(const TIndexDescriptor& definition, uint16_t bad_field_code,
                    std::string_view index_name) const;
  // Checks field count, fields and key size of a new definition and returns
  // it with the key size filled in.
  TIndexDescriptor CheckedDefinition(const TIndexDescriptor& definition,
                                     std::string_view index_name) const;
  void CheckSecondaryName(std::string_view name, int skip_slot) const;
  void MarkDefinitionsChanged();
  void ReadHeaderBytes(uint8_t* out);
  void ResetDescriptors();
  void ValidateHeader();
  // Open of a file of `size` bytes that ends before its first page.
  void OpenCut(int64_t size);

  uint32_t page_size_ = 0;
  uint8_t* cipher_ = nullptr;
  TFieldLookup field_lookup_;
  std::array<uint8_t, kIndexHeaderSize> header_{};
  std::array<TIndexDescriptor, kIndexSlotCount> descriptors_;
  bool header_modified_ = false;
  bool descriptors_modified_ = false;
  // The stored descriptor area defines a slot past the secondary count.
  bool undeclared_descriptor_ = false;
  // The descriptor area on disk holds what descriptors_ hold, for
  // descriptors_stored_count_ secondary indexes: it was read or written since
  // the last change. A forced write of such an area is skipped, so that the
  // flush after every record change does not rewrite 24576 unchanged bytes.
  bool descriptors_stored_ = false;
  uint8_t descriptors_stored_count_ = 0;
  int64_t definitions_cut_at_ = -1;
};

}  // namespace quiram
