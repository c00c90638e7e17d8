// TDataCursor: one handle on a table. Components, maintenance operations and
// tools work on a table through it: create or delete the table, open it,
// walk its records in index order or physical order, find records by key,
// read field values, insert, change and delete records, and read and write
// BLOB values.
//
// The cursor is the facade; its work lives in collaborators by concern:
// record changes (table/cursor_records.*), navigation and key search
// (table/cursor_navigation.*), BLOB values (table/cursor_blobs.*). It works
// on the directory's shared table (table/data_table.h), which it obtains at
// Open and gives back at Close, and borrows its record buffers from the data
// file's pool.
//
// Verification, repair and upgrade are operations of the maintenance layer
// (maintenance/verify_repair.h, maintenance/table_upgrade.h) that take a
// cursor; the cursor offers them the small interface under "Maintenance".
//
// Record buffers: the current record (what navigation found), the edit
// record (a new record after Append, a copy of the current one after Edit)
// and scratch records for building what is written. Field values are read
// from the current record, or from the edit record while editing; they are
// written into the edit record only.
//
// Value bytes are the record encodings of storage/field_value.h (integers
// little-endian, strings zero-terminated text, dates as day numbers, ...).
//
// Errors are engine errors raised through Engine().RaiseError naming the
// table (and field or index where one is at fault).
//
// A cursor belongs to one session and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/buffered_file.h"
#include "engine/safe_object.h"
#include "storage/field_descriptor.h"
#include "support/md5.h"
#include "table/data_table.h"
#include "table/table_definition.h"

namespace quiram {

class TDataDirectory;
class TDataSession;
class TCursorRecords;
class TCursorNavigation;
class TCursorBlobs;

// Current index of a cursor that walks records in physical (slot) order.
inline constexpr int kPhysicalOrder = -1;

// Values of the leading key fields of an index, in key order; nullopt is
// NULL. Each value is given in its record encoding.
using TKeyValues = std::vector<std::optional<std::vector<uint8_t>>>;

// What an index looks like to a caller.
struct TIndexInfo {
  int Slot = 0;  // 0 primary, 1..30 secondary
  std::string Name;
  std::vector<int> FieldNumbers;  // -1 RecordID, -2 RecordHash, else 1..F
  std::vector<bool> DescendingFields;
  bool Descending = false;
  bool Unique = false;
  bool CaseInsensitive = false;
  uint8_t Compression = 0;
  uint32_t KeySize = 0;
};

using TProgressCallback =
    std::function<void(void* user_data, const std::string& message, int percent)>;
using TLogCallback = std::function<void(void* user_data, const std::string& message)>;

// Open modes of a BLOB value.
inline constexpr int kBlobReadOnly = 0;
inline constexpr int kBlobReadWrite = 2;

class TDataCursor : public TSafeObject, public TCacheCursor {
 public:
  // Registers with the directory. Installs the shared-table factory.
  explicit TDataCursor(TDataDirectory& directory, std::string_view table_name = {},
                       bool exclusive = false);
  // Close, then unregisters from the directory.
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // ---- Naming and options --------------------------------------------------------------
  TDataDirectory& Directory() const { return directory_; }
  TDataSession& Session() const;
  // 10031 while open; stores TableNameOf(name), cut to 60 characters.
  void SetTableName(std::string_view name);
  const std::string& TableName() const { return table_name_; }
  // 10031 while open.
  void SetExclusive(bool exclusive);
  bool Exclusive() const { return exclusive_; }
  // Asks for read-only use (the table may make the cursor read-only too).
  void SetReadOnly(bool read_only);
  bool ReadOnly() const { return read_only_ || read_only_media_; }
  bool ReadOnlyMedia() const { return read_only_media_; }
  // Open without the first-user structure check (verification and repair,
  // restructuring).
  void SetMaintenanceOpen(bool v) { maintenance_open_ = v; }
  bool MaintenanceOpen() const { return maintenance_open_; }

  // ---- Tables --------------------------------------------------------------------------
  // Creates the table named by TableName() from `definition` (the cursor
  // must be closed; it stays closed). The files are written and closed.
  void CreateTable(const TTableDefinition& definition);
  // Deletes the (closed, unused) table's files.
  void DeleteTable();
  // Removes every record (the cursor must be open; exclusive use).
  void EmptyTable();

  void Open();
  void Close(bool forced = false);
  bool IsOpen() const { return is_open_; }
  TDataTable* Table() const { return table_; }

  // Called at the start of every navigation or editing operation: notices
  // changes of the table by other cursors and other users.
  void SyncWithTable();

  // ---- Structure -----------------------------------------------------------------------
  uint32_t LocaleID() const { return locale_id_; }
  const std::vector<TFieldDescriptor>& Fields() const { return fields_; }
  // -1 (RecordID), -2 (RecordHash), 1..F, or 0 when there is no such field.
  int FieldNumber(std::string_view name) const;
  // The descriptor of field -2, -1 or 1..F.
  const TFieldDescriptor& Field(int number) const;
  uint32_t RecordSize() const { return record_size_; }
  bool HasAutoIncField() const { return has_auto_inc_; }
  bool HasConstraints() const { return has_constraints_; }
  bool HasDefaults() const { return has_defaults_; }
  bool HasBlobFields() const { return blob_field_count_ > 0; }
  // Slots 0 .. SecondaryIndexCount().
  int SecondaryIndexCount() const;
  TIndexInfo IndexInfo(int slot) const;
  // The slot of a named index ("" names the primary index), or -1.
  int IndexSlot(std::string_view name) const;

  // ---- Navigation ----------------------------------------------------------------------
  // kPhysicalOrder or an index slot 0..SecondaryIndexCount(); the cursor is
  // positioned before the first record.
  void SetIndex(int slot);
  int CurrentIndex() const { return current_index_; }
  // Each returns false when there is no such record (the cursor then stands
  // before the first or after the last record).
  bool First();
  bool Last();
  bool Next();
  bool Prior();
  // Finds the first record whose leading key fields equal `values` (exact),
  // or the first one at or after them (nearest). Returns whether a record
  // was found (nearest: whether one lies at or after the key).
  bool FindKey(const TKeyValues& values, bool nearest = false);
  // Limits navigation of the current index to keys from `low` to `high`
  // (leading key fields, inclusive; an empty list leaves that end open).
  void SetRange(const TKeyValues& low, const TKeyValues& high);
  void CancelRange();
  // Goes to the record in slot n (physical record number); false when the
  // slot is deleted or does not exist.
  bool GoToSlot(uint32_t slot);
  // Goes to the n-th record (from 1) of the current index.
  bool GoToOrdinal(uint32_t n);
  // 1-based position of the current record in the current index (its slot
  // in physical order); 0 when there is none.
  uint32_t OrdinalPosition();
  // Records of the table, or of the range while one is set.
  uint32_t RecordCount();
  // A move in index order that raised because the slot its index entry
  // names holds no record (8965: a damaged index or slot) leaves the cursor
  // where it stood and keeps that entry: UnreadableSlot is the slot it names
  // (0 when the last move met no such entry), and SkipUnreadable moves on
  // past the entry in that move's direction, as Next or Prior would from a
  // record read there, so that a reader may go on to every other record.
  uint32_t UnreadableSlot() const;
  bool SkipUnreadable();
  bool HasRecord() const { return has_record_; }

  // ---- The current record --------------------------------------------------------------
  uint32_t RecordNumber() const { return record_number_; }
  int32_t RecordID() const;
  MD5Digest RecordHash() const;
  // Reads a field of the current record (of the edit record while editing):
  // true when null. `target` (when given) receives PhysicalSize value bytes
  // (for a BLOB field only the first 4, the block number or open value).
  bool GetFieldValue(int field, uint8_t* target) const;
  bool IsNull(int field) const { return GetFieldValue(field, nullptr); }
  // The whole record image (the edit record while editing).
  const uint8_t* RecordBuffer() const;

  // Locks the table as a whole (no other user can lock a record of it);
  // changes made meanwhile are written when it is unlocked.
  void LockTable();
  void UnlockTable();

  // A read batch holds the table's read lock from its start to its end, so
  // that a walk over many records checks the table for changes by other
  // users once, at the start, instead of at every cache miss, and takes and
  // gives back no lock per record. Writers of other processes wait for the
  // end: keep batches short. A change made meanwhile (through any cursor)
  // lets the lock go as usual; the next cache miss takes it again, and it
  // is then held to the batch's end.
  void BeginReadBatch();
  void EndReadBatch();
  bool InReadBatch() const { return read_batch_; }

  // ---- Editing -------------------------------------------------------------------------
  // Starts a new record with the fields' default values.
  void Append();
  // Starts changing the current record (locks it under the pessimistic lock
  // protocol; 8708 when it was changed meanwhile).
  void Edit();
  bool Editing() const { return state_ != TEditState::kBrowse; }
  bool Inserting() const { return state_ == TEditState::kInsert; }
  // Stores a value into the edit record by the storing rules; `value` null
  // makes the field null.
  void SetFieldValue(int field, const void* value, size_t length);
  void SetFieldNull(int field) { SetFieldValue(field, nullptr, 0); }
  // Writes the new or changed record; the cursor stands on it afterwards.
  void Post();
  // Drops the edit (and its BLOB changes); releases the record lock.
  void Cancel();
  // Deletes the current record; the cursor moves to the next one (or the
  // prior at the end).
  void Delete();

  // ---- BLOB values ---------------------------------------------------------------------
  // Opens the value of a BLOB field of the current record (the edit record
  // while editing; changes need kBlobReadWrite and an edit). Returns its size.
  uint32_t OpenBlob(int field, int mode = kBlobReadOnly);
  uint32_t ReadBlob(int field, uint32_t offset, uint32_t count, void* target);
  void WriteBlob(int field, uint32_t offset, uint32_t count, const void* source);
  void TruncateBlob(int field, uint32_t size);
  uint32_t BlobSize(int field);
  void CloseBlob(int field);
  // Reads a whole BLOB value (opening and closing it).
  std::vector<uint8_t> ReadBlobValue(int field);
  // Replaces a whole BLOB value of the edit record.
  void WriteBlobValue(int field, const void* data, size_t length);

  // ---- Progress and log ----------------------------------------------------------------
  void SetProgressCallback(TProgressCallback callback, void* user_data);
  void SetLogCallback(TLogCallback callback, void* user_data);
  void ReportProgress(const std::string& message, int percent);
  void ReportLog(const std::string& message);

  // ---- Maintenance ---------------------------------------------------------------------
  // What verification, repair and upgrade need beyond the calls above.

  // Whether a maintenance operation only reads the table or also writes it.
  enum class TMaintenanceAccess { kReadOnly, kWrite };
  // The checks a maintenance operation makes before it starts: not open
  // (10031), exclusive (10253) and, when it writes, not read-only (11013).
  void CheckMaintenancePreconditions(TMaintenanceAccess access = TMaintenanceAccess::kWrite) const;
  // Open as a maintenance open (SetMaintenanceOpen(true)) would, whatever
  // that setting says; the setting keeps its value.
  void OpenForMaintenance();
  // The open cursor's key building and index layouts, for an operation that
  // walks or rebuilds the indexes itself.
  TCursorNavigation& Navigation();
  // After a repair mended the field descriptors in the open table's data
  // file: takes them again, with record buffers of the mended record size
  // (cached slots of another size are dropped), and forgets its position.
  void TakeMendedDescriptors();

  // ---- TCacheCursor --------------------------------------------------------------------
  bool TableChangedByOtherUser() override;
  uint32_t ConsecutiveElements(uint32_t n, int direction, uint32_t limit) override;

  // Raises `code` naming this cursor's table (and a field or index).
  [[noreturn]] void RaiseError(uint16_t code, std::string_view field = {},
                               std::string_view index = {}) const;

 private:
  // The cursor's collaborators in this layer work on its state directly.
  friend class TCursorRecords;
  friend class TCursorNavigation;
  friend class TCursorBlobs;
  friend class TCursorOperation;

  enum class TEditState { kBrowse, kInsert, kEdit };

  void CheckOpen() const;
  void CheckBrowse() const;
  void CheckField(int field) const;
  void TakeDescriptors();
  void BorrowBuffers();
  void ReturnBuffers();
  void BuildDefaultIndexes();
  // Clears cached positions after another user or cursor changed the table.
  void ResyncAfterChange();

  TDataDirectory& directory_;
  std::string table_name_;
  bool exclusive_ = false;
  bool read_only_ = false;
  bool read_only_media_ = false;
  bool maintenance_open_ = false;
  bool is_open_ = false;
  TDataTable* table_ = nullptr;

  uint32_t locale_id_ = 0;
  std::vector<TFieldDescriptor> fields_;
  uint32_t record_size_ = 0;
  uint32_t blob_field_count_ = 0;
  bool has_auto_inc_ = false;
  bool has_constraints_ = false;
  bool has_defaults_ = false;
  TDataTable::TChangeCounters counters_;

  // Borrowed from the data file's pool: current, edit, scratch, digest.
  std::unique_ptr<TBuffer> current_;
  std::unique_ptr<TBuffer> edit_;
  std::unique_ptr<TBuffer> scratch_;
  std::unique_ptr<TBuffer> digest_;

  int current_index_ = 0;
  bool has_record_ = false;
  uint32_t record_number_ = 0;
  // The digest of the current record as it was read (change detection).
  MD5Digest read_hash_{};
  TEditState state_ = TEditState::kBrowse;
  bool edit_locked_ = false;
  // A read lock taken by this operation at a cache miss.
  bool operation_read_lock_ = false;
  // Between BeginReadBatch and EndReadBatch.
  bool read_batch_ = false;
  int operation_depth_ = 0;

  std::unique_ptr<TCursorNavigation> navigation_;
  std::unique_ptr<TCursorRecords> records_;
  std::unique_ptr<TCursorBlobs> blobs_;

  TProgressCallback progress_;
  void* progress_data_ = nullptr;
  TLogCallback log_;
  void* log_data_ = nullptr;
};

}  // namespace quiram
