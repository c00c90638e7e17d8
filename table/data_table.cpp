#include "table/data_table.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "engine/file_registry.h"
#include "engine/lock_file.h"
#include "engine/session.h"
#include "engine/table_locks.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "support/charcase.h"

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

// ---- Files -----------------------------------------------------------------------------

void TDataTable::SetFileNames() {
  const TDataEngine& engine = Engine();
  auto name = [&](TBufferedFile& file, const std::string& extension) {
    file.FileName = Directory().TableFileName(TableName(), extension);
    file.Exclusive = exclusive_;
    file.ReadOnly = read_only_;
    file.InMemory = Directory().IsMemory();
  };
  name(*data_file_, engine.DataExtension());
  name(*index_file_, engine.IndexExtension());
  name(*blob_file_, engine.BlobExtension());
}

void TDataTable::Open(bool no_count) {
  if (!no_count) ++open_count_;
  if (files_open_) return;
  index_file_recreated_ = false;
  files_open_ = true;
  try {
    SetFileNames();
    OpenFiles();
  } catch (...) {
    try {
      Close(true);
    } catch (...) {
    }
    // A table that never opened keeps no user.
    if (files_open_) files_open_ = false;
    throw;
  }
}

void TDataTable::OpenFiles() {
  data_file_->SetSession(&Session());
  data_file_->Open();
  password_ = data_file_->Password();
  OpenIndexFile();
  if (HasBlobFields()) {
    PrepareBlobFile();
    blob_file_->Open();
  }

  bool any_read_only = data_file_->ReadOnly || index_file_->ReadOnly;
  bool any_by_attribute = data_file_->ReadOnlyByAttribute || index_file_->ReadOnlyByAttribute;
  if (blob_file_->IsOpen) {
    any_read_only = any_read_only || blob_file_->ReadOnly;
    any_by_attribute = any_by_attribute || blob_file_->ReadOnlyByAttribute;
  }
  if (any_read_only) read_only_ = true;
  if (any_by_attribute) {
    read_only_media_ = true;
    read_only_ = true;
  }
  // A directory whose lock file is unusable locks nothing, so its tables
  // need no slot either (adding one would have to write the lock file).
  table_locks_ = nullptr;
  if (!exclusive_ && !read_only_media_ && !Directory().ReadOnly() && Directory().Locks())
    table_locks_ = Directory().Locks()->TableLocksFor(TableName());
}

void TDataTable::PrepareIndexFile() {
  index_file_->SetPageSize(static_cast<uint32_t>(data_file_->IndexPageSize()));
  index_file_->SetCipherContext(data_file_->CipherContext());
  index_file_->SetFieldLookup([this](int n) { return data_file_->FieldByNumber(n); });
}

void TDataTable::PrepareBlobFile() {
  blob_file_->SetBlockSize(static_cast<uint32_t>(data_file_->BlobBlockSize()));
  blob_file_->SetCipherContext(data_file_->CipherContext());
}

void TDataTable::OpenIndexFile() {
  PrepareIndexFile();
  try {
    index_file_->Open();
    return;
  } catch (const EQUIRAMEngineError& error) {
    if (error.ErrorCode != QUIRAM_OSENOENT) throw;
  }
  // The index file is missing: make an empty one; the first cursor defines
  // the default primary index and builds it from the records.
  index_file_recreated_ = true;
  CreateIndexFile(nullptr);
  index_file_->Close();
  index_file_->Open();
}

namespace {

// The key field number of a field name: 1..F, or the numbers of the system
// fields; 0 when the table has no such field.
uint16_t KeyFieldNumber(const TDataFile& file, std::string_view name) {
  const int n = file.FieldIndexByName(name);
  if (n == kRecordIDFieldNumber) return kKeyFieldRecordID;
  if (n == kRecordHashFieldNumber) return kKeyFieldRecordHash;
  return n > 0 ? static_cast<uint16_t>(n) : 0;
}

bool NameListed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (SameTextNoCase(TrimText(n), TrimText(name))) return true;
  return false;
}

}  // namespace

TIndexDescriptor TDataTable::DescriptorOf(const TIndexDefinition& definition) const {
  TIndexDescriptor descriptor;
  descriptor.SetName(TrimText(definition.Name));
  descriptor.SetCaseInsensitive(definition.CaseInsensitive);
  descriptor.SetUnique(definition.Unique || definition.Primary);
  descriptor.SetCompression(definition.Compression);
  std::vector<TIndexDescriptor::KeyFieldRef> fields;
  for (const std::string& name : definition.Fields) {
    const uint16_t number = KeyFieldNumber(*data_file_, TrimText(name));
    if (number == 0) RaiseError(QUIRAM_SEARCHCOLREQD, name, definition.Name);
    fields.push_back(
        {number, definition.Descending || NameListed(definition.DescendingFields, name)});
  }
  if (fields.size() > kMaxKeyFields) RaiseError(QUIRAM_INDEXLIMIT, {}, definition.Name);
  descriptor.SetKeyFields(fields);
  // The index-wide flag marks an index with any descending key field, whether
  // every field sorts descending or only the named ones; comparisons use the
  // per-field flags alone.
  descriptor.SetDescending(
      std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.Descending; }));
  return descriptor;
}

void TDataTable::CreateIndexFile(const TTableDefinition* definition) {
  index_file_->CreateNew();
  if (definition != nullptr) {
    const TIndexDefinition* primary = nullptr;
    for (const TIndexDefinition& index : definition->Indexes) {
      if (!index.Primary) continue;
      if (primary != nullptr) RaiseError(QUIRAM_PRIMARYKEYREDEFINE);
      primary = &index;
    }
    index_file_->SetPrimaryIndex(primary ? DescriptorOf(*primary) : DefaultPrimaryDescriptor());
    for (const TIndexDefinition& index : definition->Indexes)
      if (!index.Primary) index_file_->AddSecondaryIndex(DescriptorOf(index));
    std::vector<uint16_t> text_fields;
    for (const std::string& name : definition->TextFields) {
      const uint16_t number = KeyFieldNumber(*data_file_, TrimText(name));
      if (number == 0 || number >= kKeyFieldRecordHash)
        RaiseError(QUIRAM_SEARCHCOLREQD, name, kFullTextIndexName);
      text_fields.push_back(number);
    }
    index_file_->ReplaceIndexDefinition(kFullTextSlot, FullTextDescriptor(text_fields));
  }
  index_file_->WriteHeader(true);
  index_file_->WriteIndexDescriptors(true);
}

void TDataTable::Close(bool forced) {
  if (!files_open_) return;
  if (open_count_ > 0) --open_count_;
  if (in_transaction_ || open_count_ > 0) return;
  std::exception_ptr failure;
  if (exclusive_ && !read_only_) {
    try {
      Flush({.trim = true});
    } catch (...) {
      failure = std::current_exception();
    }
  }
  CloseFiles();
  if (failure && !forced) std::rethrow_exception(failure);
}

void TDataTable::CloseFiles() {
  damage_.reset();
  try {
    data_locks_.ReleaseAll();
  } catch (...) {
  }
  if (table_locks_ != nullptr) {
    try {
      table_locks_->ReadUnlock();
    } catch (...) {
    }
    try {
      table_locks_->WriteUnlock(true);
    } catch (...) {
    }
  }
  index_file_->Close();
  blob_file_->Close();
  data_file_->Close();
  index_file_recreated_ = false;
  changed_ = false;
  files_open_ = false;
}

void TDataTable::CreateFiles(const TTableDefinition& definition,
                             const std::vector<TFieldDescriptor>& checked_fields) {
  ++open_count_;
  files_open_ = true;
  SetFileNames();
  try {
    data_file_->SetSession(&Session());
    data_file_->CreateNew();
    std::array<uint8_t, 16> check{};
    if (definition.Encrypted) {
      Session().AddPassword(definition.Password);
      password_ = Session().FindPassword(definition.Password)->BorrowedCopy();
      data_file_->SetPassword(password_);
      check = password_.CheckValue();
    }
    data_file_->SetFieldDescriptors(checked_fields);
    data_file_->SetTableProperties(
        definition.LocaleID, definition.UserMajorVersion, definition.UserMinorVersion,
        definition.LastAutoIncValue == -1 ? 0 : definition.LastAutoIncValue,
        definition.BlobBlockSize, definition.IndexPageSize, definition.Description,
        definition.Encrypted, check);
    data_file_->WriteHeader(true);
    data_file_->WriteFieldDescriptors();
    PrepareIndexFile();
    CreateIndexFile(&definition);
    if (HasBlobFields()) {
      PrepareBlobFile();
      blob_file_->CreateNew();
      blob_file_->WriteHeader(true);
    }
  } catch (...) {
    for (TBufferedFile* file : {static_cast<TBufferedFile*>(index_file_.get()),
                                static_cast<TBufferedFile*>(blob_file_.get()),
                                static_cast<TBufferedFile*>(data_file_.get())}) {
      const bool made = file->IsOpen;
      file->Close();
      if (made) {
        try {
          file->Delete();
        } catch (...) {
        }
      }
    }
    --open_count_;
    files_open_ = false;
    throw;
  }
}

void TDataTable::DeleteFiles() {
  SetFileNames();
  data_file_->Delete();
  index_file_->Delete();
  if (blob_file_->Exists()) blob_file_->Delete();
}

void TDataTable::CopyFiles(TDataDirectory& target, std::string_view new_name) {
  SetFileNames();
  const TDataEngine& engine = Engine();
  auto copy = [&](TBufferedFile& file, const std::string& extension) {
    if (!file.Exists()) return;
    TEngineFile source;
    source.FileName = file.FileName;
    source.InMemory = file.InMemory;
    source.Open();
    source.CopyTo(target.TableFileName(new_name, extension), 0);
    source.Close();
  };
  copy(*data_file_, engine.DataExtension());
  copy(*index_file_, engine.IndexExtension());
  copy(*blob_file_, engine.BlobExtension());
}

void TDataTable::RenameFiles(std::string_view target_directory, std::string_view new_name,
                             bool as_backup) {
  SetFileNames();
  const TDataEngine& engine = Engine();
  const std::string directory = TDataEngine::IncludeTrailingBackslash(target_directory);
  // The directory part of the new name goes; so does a data extension.
  std::string base(new_name);
  const size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base.erase(0, slash + 1);
  base = TDataEngine::StripTableExtension(base, engine.DataExtension());
  auto rename = [&](TBufferedFile& file, const std::string& extension,
                    const std::string& backup_extension) {
    if (!file.Exists()) return;
    const std::string target =
        directory + TDataEngine::ReplaceExtension(base, engine.DataExtension(),
                                                  as_backup ? backup_extension : extension);
    if (as_backup && FileExists(target, file.InMemory)) {
      const int32_t result = DeleteFile(target, file.InMemory);
      if (result < 0) RaiseError(static_cast<uint16_t>(-result));
    }
    file.Rename(target);
  };
  rename(*data_file_, engine.DataExtension(), engine.DataBackupExtension());
  rename(*index_file_, engine.IndexExtension(), engine.IndexBackupExtension());
  rename(*blob_file_, engine.BlobExtension(), engine.BlobBackupExtension());
}

namespace {

std::string IndexBackupName(std::string_view directory, const std::string& table_name) {
  const TDataEngine& engine = Engine();
  return TDataEngine::IncludeTrailingBackslash(directory) +
         TDataEngine::ReplaceExtension(table_name, engine.DataExtension(),
                                       engine.IndexBackupExtension());
}

}  // namespace

void TDataTable::BackupIndexFile(std::string_view directory) {
  Flush();
  index_file_->CopyTo(IndexBackupName(directory, TableName()), 0);
}

void TDataTable::RestoreIndexFile(std::string_view directory, bool keep, bool cleanup) {
  const std::string backup = IndexBackupName(directory, TableName());
  const bool in_memory = Directory().IsMemory();
  if (!keep) {
    index_file_->CopyFrom(backup);
    // The cached pages and the header now describe the replaced file.
    index_file_->DropAll();
    index_file_->ReadHeader();
    index_file_->ReadIndexDescriptors();
  }
  auto remove = [&](const std::string& name) {
    const int32_t result = DeleteFile(name, in_memory);
    if (result < 0) RaiseError(static_cast<uint16_t>(-result));
  };
  if (cleanup) {
    if (FileExists(backup, in_memory)) remove(backup);
    return;
  }
  const std::string own = IndexBackupName(Directory().Path(), TableName());
  if (backup != own && FileExists(backup, in_memory)) {
    TEngineFile source;
    source.FileName = backup;
    source.InMemory = in_memory;
    source.Open();
    source.CopyTo(own, 0);
    source.Close();
    remove(backup);
  }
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

bool TDataTable::ReadLockAndRefresh() {
  if (table_locks_ == nullptr || data_locks_.TableLocked()) return false;
  TableReadLock read(*table_locks_);
  if (!read.Taken()) return false;
  Refresh();
  read.Keep();
  return true;
}

void TDataTable::ReadUnlock() {
  // A read lock taken before the table was locked as a whole goes too.
  if (table_locks_ != nullptr) table_locks_->ReadUnlock();
}

bool TDataTable::WriteLocked() const {
  return table_locks_ != nullptr && table_locks_->WriteLocked();
}

bool TDataTable::WriteLockAndRefresh() {
  if (table_locks_ == nullptr || data_locks_.TableLocked()) return false;
  if (table_locks_->WriteLocked()) return false;
  // The write range covers every read byte of the slot, our own included.
  if (table_locks_->ReadLocked()) table_locks_->ReadUnlock();
  TableWriteLock write(*table_locks_, !in_transaction_);
  // Inside a transaction the transaction byte is held already, so nobody
  // else can have written.
  if (write.TransactionByteTaken()) Refresh();
  write.Keep();
  return true;
}

void TDataTable::WriteUnlock() {
  if (table_locks_ == nullptr || data_locks_.TableLocked()) return;
  table_locks_->WriteUnlock(!in_transaction_);
}

void TDataTable::LockTable() {
  data_locks_.LockTable();
  // Another user may have written until the lock was taken, and the changes
  // made under it check nothing more: the caches are checked now, under a
  // read lock so that no write is seen half done.
  try {
    TableReadLock read(table_locks_);
    Refresh();
    read.Release();
  } catch (...) {
    data_locks_.UnlockTable();
    throw;
  }
}

void TDataTable::UnlockTable() {
  if (!data_locks_.TableLocked()) RaiseError(QUIRAM_UNLOCKFAILED);
  if (!in_transaction_ && !read_only_) {
    if (table_locks_ != nullptr) {
      if (table_locks_->ReadLocked()) table_locks_->ReadUnlock();
      table_locks_->WriteLock(true);
    }
    // The write lock goes whoever took it: a write batch takes it before it
    // locks the table and leaves it to be given back here.
    TableWriteLock write(table_locks_, std::adopt_lock, true);
    Flush({.stamp_data = true, .stamp_index = true, .stamp_blob = true});
    write.Release();
  }
  data_locks_.UnlockTable();
}

// ---- Writing ---------------------------------------------------------------------------

bool TDataTable::ForcedFlushing() const {
  return Session().ForceBufferFlush();
}

void TDataTable::FlushFileIfDue(TBufferedFile& file, bool wrote, bool force_os) {
  if (wrote && (force_os || ForcedFlushing())) file.Flush();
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
    bool wrote = data_file_->FlushModified();
    wrote = data_file_->WriteHeader(options.stamp_data) || wrote;
    wrote = data_file_->WriteFieldDescriptors() || wrote;
    FlushFileIfDue(*data_file_, wrote, options.sync);
    if (options.trim) data_file_->Trim();
  }
  if (index_file_->IsOpen) {
    bool wrote = index_file_->FlushModified();
    wrote = index_file_->WriteHeader(options.stamp_index) || wrote;
    wrote = index_file_->WriteIndexDescriptors(options.stamp_index) || wrote;
    FlushFileIfDue(*index_file_, wrote, options.sync);
    if (options.trim) index_file_->Trim();
  }
  if (HasBlobFields() && blob_file_->IsOpen) {
    bool wrote = blob_file_->FlushModified();
    wrote = blob_file_->WriteHeader(options.stamp_blob) || wrote;
    FlushFileIfDue(*blob_file_, wrote, options.sync);
    if (options.trim) blob_file_->Trim();
  }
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

// ---- Transactions ----------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (read_only_ || in_transaction_) return;
  if (exclusive_) Flush();
  if (table_locks_ != nullptr) {
    if (Directory().RestrictedTransaction()) {
      TableTransactionLock transaction(*table_locks_);
      if (transaction.Taken()) Refresh();
      // The byte is held until the transaction ends.
      transaction.Keep();
    } else {
      table_locks_->SetTransactionBit(true);
      Refresh();
    }
  }
  in_transaction_ = true;
}

void TDataTable::Commit(const TCommitOptions& options) {
  if (!in_transaction_) return;
  const bool force_os = options.force_os;
  if (!options.end_transaction) {
    WriteFiles({.sync = force_os});
    return;
  }
  in_transaction_ = false;
  if (Directory().RestrictedTransaction() && table_locks_ != nullptr) {
    std::exception_ptr failure;
    try {
      table_locks_->WriteLock(false);
      WriteFiles({.trim = true, .sync = force_os});
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      table_locks_->WriteUnlock(false);
      table_locks_->TransactionUnlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) {
      data_locks_.CarryOutDeferredUnlocks();
      std::rethrow_exception(failure);
    }
  } else {
    WriteFiles({.trim = true, .sync = force_os});
  }
  data_locks_.CarryOutDeferredUnlocks();
}

void TDataTable::Rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  std::exception_ptr failure;
  try {
    DropCaches({.trim = true, .reread_headers = true, .reread_index_definitions = true});
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    data_locks_.CarryOutDeferredUnlocks();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (Directory().RestrictedTransaction() && table_locks_ != nullptr) {
    try {
      table_locks_->TransactionUnlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quiram
