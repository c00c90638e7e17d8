// TDataTable (table/data_table.h): its state, change tracking and writing.
// The rest of its work lives by concern in data_table_files.cpp,
// data_table_locking.cpp and data_table_transactions.cpp; the index
// descriptors of a new table's definition in table_definition.cpp.

#include "table/data_table.h"

#include <mutex>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"

namespace quiram {

void InstallDataTables() {
  // Once per process. Cursors of several jobs are made on several threads;
  // call_once orders the one assignment before every later cursor's use of
  // the factory, which then reads it without a lock.
  static std::once_flag once;
  std::call_once(once, [] {
    TDataDirectory::SetTableFactory([](TDataDirectory& directory, std::string_view table_name) {
      return std::make_unique<TDataTable>(directory, table_name);
    });
  });
}

TDataTable::TDataTable(TDataDirectory& directory, std::string_view table_name)
    : TDirectoryTable(directory, table_name),
      data_file_(std::make_unique<TDataFile>(this)),
      index_file_(std::make_unique<TIndexFile>(this)),
      blob_file_(std::make_unique<TBlobFile>(this)),
      data_locks_(*this) {}

TDataTable::~TDataTable() {
  try {
    open_count_ = 0;
    in_transaction_ = false;
    Close(true);
  } catch (...) {
  }
}

TDataSession& TDataTable::Session() const {
  return Directory().Session();
}

std::string TDataTable::DatabaseName() const {
  return Directory().DatabaseNameForMessages();
}

bool TDataTable::StrictChangeDetection() const {
  return Session().StrictChangeDetection();
}

bool TDataTable::ForceBufferFlush() const {
  return Session().ForceBufferFlush();
}

bool TDataTable::HasBlobFields() const {
  // The descriptors tell, not the header's count: a repair must reach the
  // BLOB file of a table whose count is damaged.
  return data_file_->IsOpen && data_file_->BlobDescriptorCount() > 0;
}

void TDataTable::RaiseError(uint16_t code, std::string_view field, std::string_view index) const {
  Engine().RaiseError(code, {.database = DatabaseName(),
                             .table = TableName(),
                             .field = std::string(field),
                             .index = std::string(index)});
}

bool TDataTable::LockDataFileRegion(bool lock, uint64_t offset, uint64_t length) {
  return data_file_->LockRegion(lock, static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

// ---- Change tracking -------------------------------------------------------------------

bool TDataTable::Refresh() {
  // The BLOB file is open only for a table with BLOB fields.
  const bool blob_open = blob_file_->IsOpen;
  if (index_file_->IsOpen && index_file_->HeaderChanged()) {
    index_file_->DropAll();
    data_file_->ReadHeader();
    data_file_->DropAll();
    if (blob_open && blob_file_->HeaderChanged()) blob_file_->DropAll();
    return true;
  }
  if (data_file_->HeaderChanged()) {
    data_file_->DropAll();
    if (blob_open && blob_file_->HeaderChanged()) blob_file_->DropAll();
    return true;
  }
  if (blob_open && blob_file_->HeaderChanged()) {
    blob_file_->DropAll();
    return true;
  }
  return false;
}

// ---- Writing ---------------------------------------------------------------------------

bool TDataTable::ForcedFlushing() const {
  return Session().ForceBufferFlush();
}

void TDataTable::SyncFileIfDue(TBufferedFile& file, bool force_os) {
  // Whatever was written since the file's last sync counts, also pages a
  // full cache wrote earlier to make room: a durable session's change is on
  // the disk when the flush returns.
  if (file.HasUnsyncedWrites() && (force_os || ForcedFlushing())) file.Flush();
}

void TDataTable::Flush(const TFlushOptions& options) {
  if (read_only_) return;
  if (in_transaction_) {
    MarkHeadersChanged(
        {.data = options.stamp_data, .index = options.stamp_index, .blob = options.stamp_blob});
    return;
  }
  WriteFiles(options);
}

void TDataTable::WriteFiles(const TFlushOptions& options) {
  if (data_file_->IsOpen) {
    data_file_->FlushModified();
    data_file_->WriteHeader(options.stamp_data);
    data_file_->WriteFieldDescriptors();
    SyncFileIfDue(*data_file_, options.sync);
    if (options.trim) data_file_->Trim();
  }
  if (index_file_->IsOpen) {
    index_file_->FlushModified();
    index_file_->WriteHeader(options.stamp_index);
    index_file_->WriteIndexDescriptors(options.stamp_index);
    SyncFileIfDue(*index_file_, options.sync);
    if (options.trim) index_file_->Trim();
  }
  if (HasBlobFields() && blob_file_->IsOpen) {
    blob_file_->FlushModified();
    blob_file_->WriteHeader(options.stamp_blob);
    SyncFileIfDue(*blob_file_, options.sync);
    if (options.trim) blob_file_->Trim();
  }
}

void TDataTable::SyncCreatedOrRemovedFiles() {
  if (!ForcedFlushing()) return;
  for (TBufferedFile* file : {static_cast<TBufferedFile*>(data_file_.get()),
                              static_cast<TBufferedFile*>(index_file_.get()),
                              static_cast<TBufferedFile*>(blob_file_.get())}) {
    if (file->IsOpen) SyncFileIfDue(*file, false);
  }
  // The names last: a name that reaches the disk names a whole file.
  Directory().SyncNames(TableName());
}

void TDataTable::MarkHeadersChanged(const TTableFileSet& files) {
  if (files.data && data_file_->IsOpen) data_file_->MarkHeaderChanged();
  if (files.index && index_file_->IsOpen) index_file_->MarkHeaderChanged();
  if (files.blob && HasBlobFields() && blob_file_->IsOpen) blob_file_->MarkHeaderChanged();
}

void TDataTable::DropCaches(const TDropOptions& options) {
  for (TBufferedFile* file : {static_cast<TBufferedFile*>(data_file_.get()),
                              static_cast<TBufferedFile*>(index_file_.get()),
                              static_cast<TBufferedFile*>(blob_file_.get())}) {
    if (!file->IsOpen) continue;
    file->DropAll();
    if (options.trim) file->Trim();
    if (options.reread_headers) file->ReadHeader();
  }
  if (options.reread_index_definitions && index_file_->IsOpen) index_file_->ReadIndexDescriptors();
}

void TDataTable::FlushOsBuffers() {
  if (read_only_ || ForcedFlushing()) return;
  for (TBufferedFile* file : {static_cast<TBufferedFile*>(data_file_.get()),
                              static_cast<TBufferedFile*>(index_file_.get()),
                              static_cast<TBufferedFile*>(blob_file_.get())}) {
    if (file->IsOpen) file->Flush();
  }
}

void TDataTable::EmptyTable() {
  for (TBufferedFile* file : {static_cast<TBufferedFile*>(data_file_.get()),
                              static_cast<TBufferedFile*>(index_file_.get()),
                              static_cast<TBufferedFile*>(blob_file_.get())}) {
    if (file->IsOpen) file->Empty();
  }
  DropCaches({.trim = true});
}

void TDataTable::CheckStructure() {
  data_file_->CheckStructure();
  if (!index_file_recreated_) index_file_->CheckStructure();
  if (HasBlobFields()) blob_file_->CheckStructure();
}

TDataTable::TVerifyResult TDataTable::VerifyFiles(TCacheCursor* cursor, bool verify_only) {
  TVerifyResult result;
  result.data = data_file_->VerifyElements(cursor, verify_only);
  result.index = index_file_->VerifyElements(cursor, verify_only);
  result.blob = HasBlobFields() ? blob_file_->VerifyElements(cursor, verify_only) : true;
  // A repair mends what was found; writes are allowed again.
  if (!verify_only) damage_.reset();
  return result;
}

bool TDataTable::IsDamageError(uint16_t code) {
  switch (code) {
    case QUIRAM_ENDOFBLOB:
    case QUIRAM_HEADERCORRUPT:
    case QUIRAM_FILECORRUPT:
    case QUIRAM_MEMOCORRUPT:
    case QUIRAM_INDEXCORRUPT:
      return true;
    default:
      return false;
  }
}

void TDataTable::NoteDamage(const EQUIRAMEngineError& error) {
  if (!damage_ && IsDamageError(error.ErrorCode)) damage_ = error;
}

void TDataTable::CheckUndamaged() const {
  if (damage_) throw *damage_;
}

TDataTable::TChangeCounters TDataTable::ChangeCounters() const {
  TChangeCounters counters;
  if (data_file_->IsOpen) counters.data = data_file_->ChangeCount();
  if (index_file_->IsOpen) counters.index = index_file_->ChangeCount();
  if (blob_file_->IsOpen) counters.blob = blob_file_->ChangeCount();
  return counters;
}

}  // namespace quiram
