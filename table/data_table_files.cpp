// TDataTable: opening, closing, creating, deleting, copying and renaming the
// table's three files, and the index file's backup.

#include <exception>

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
#include "table/data_table.h"

namespace quiram {

// ---- Files -----------------------------------------------------------------------------

void TDataTable::SetFileNames() {
  // The three files get the same Exclusive, ReadOnly and in-memory settings; only the extension
  // sets their names apart.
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

// Each call adds a user, even when the files are already open. Only the first open does the work
// below.
void TDataTable::Open(bool no_count) {
  if (!no_count) ++open_count_;
  if (files_open_) return;
  index_file_recreated_ = false;
  // This is set before the files open so that Close(true) in the handler gets past its guard and
  // closes whatever did open. On the first counted open the count is 1, and Close takes it back to
  // 0.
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

// The data file opens first. Its header supplies the password, the index page size, the BLOB block
// size and the cipher context that the other two files need. Its descriptors also decide whether a
// BLOB file exists.
void TDataTable::OpenFiles() {
  data_file_->SetSession(&Session());
  data_file_->Open();
  password_ = data_file_->Password();
  OpenIndexFile();
  if (HasBlobFields()) {
    PrepareBlobFile();
    blob_file_->Open();
  }

  // If any open file is read-only, the whole table is read-only. A read-only file attribute also
  // marks the media as read-only. The BLOB file counts only when it is open.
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
  // Only a shared table on writable media, in a writable directory that has a lock file, gets a
  // slot in the table locks. Otherwise table_locks_ stays null, and CloseFiles skips it.
  if (!exclusive_ && !read_only_media_ && !Directory().ReadOnly() && Directory().Locks())
    table_locks_ = Directory().Locks()->TableLocksFor(TableName());
}

// This must run before the index file is opened or created. The lookup captures this, so fields
// are resolved through the data file each time they are used, not copied.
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
    // Only a missing file leads to a rebuild. Any other failure propagates, and the catch in Open
    // closes the files.
    if (error.ErrorCode != QUIRAM_OSENOENT) throw;
  }
  // The index file is missing: make an empty one; the first cursor defines
  // the default primary index and builds it from the records.
  index_file_recreated_ = true;
  CreateIndexFile(nullptr);
  SyncCreatedOrRemovedFiles();
  // After it is created and synced, the file is closed and opened again, so it is read through the
  // normal open path.
  index_file_->Close();
  index_file_->Open();
}

void TDataTable::Close(bool forced) {
  if (!files_open_) return;
  // Each close drops one user. The files stay open while users remain or a transaction holds the
  // table.
  if (open_count_ > 0) --open_count_;
  if (in_transaction_ || open_count_ > 0) return;
  std::exception_ptr failure;
  // Only an exclusive, writable table has changes left in its caches at this point, because a
  // shared table writes each change as it is made. The trim also returns the unused tail of each
  // file.
  if (exclusive_ && !read_only_) {
    try {
      Flush({.trim = true});
    } catch (...) {
      // The failure is kept so that the files still close. It is raised afterwards only for a
      // close that is not forced.
      failure = std::current_exception();
    }
  }
  CloseFiles();
  if (failure && !forced) std::rethrow_exception(failure);
}

void TDataTable::CloseFiles() {
  // Errors from releasing locks are swallowed, so a failed unlock never leaves the files open.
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
  // The user count and the open flag are set before anything else, so the handler below can undo
  // both.
  ++open_count_;
  files_open_ = true;
  SetFileNames();
  try {
    data_file_->SetSession(&Session());
    data_file_->CreateNew();
    std::array<uint8_t, 16> check{};
    if (definition.Encrypted) {
      // The password is first added to the session. The table then keeps a borrowed copy of the
      // session's entry, and the header stores its check value.
      Session().AddPassword(definition.Password);
      password_ = Session().FindPassword(definition.Password)->BorrowedCopy();
      data_file_->SetPassword(password_);
      check = password_.CheckValue();
    }
    data_file_->SetFieldDescriptors(checked_fields);
    // A LastAutoIncValue of -1 is stored as 0.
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
    SyncCreatedOrRemovedFiles();
  } catch (...) {
    for (TBufferedFile* file : {static_cast<TBufferedFile*>(index_file_.get()),
                                static_cast<TBufferedFile*>(blob_file_.get()),
                                static_cast<TBufferedFile*>(data_file_.get())}) {
      // IsOpen has to be read before Close. It tells which files this call actually made, and only
      // those are deleted. Errors from deleting are ignored so that the original failure is the
      // one raised.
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
  // A missing data or index file raises an error here. The BLOB file is deleted only if it exists.
  data_file_->Delete();
  index_file_->Delete();
  if (blob_file_->Exists()) blob_file_->Delete();
  SyncCreatedOrRemovedFiles();
}

void TDataTable::CopyFiles(TDataDirectory& target, std::string_view new_name) {
  SetFileNames();
  const TDataEngine& engine = Engine();
  // Each file that exists is copied by its name through a separate engine file, not through the
  // table's cache. Files that do not exist are skipped.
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
  // For example, the name "old/orders" becomes "orders". Only the part after the last slash or
  // backslash is kept, and any data extension is stripped.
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
      // A negative result is a negated error code: a result of -N raises error N.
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

// The directory, with a trailing separator, plus the table name with its data extension replaced
// by the index backup extension.
std::string IndexBackupName(std::string_view directory, const std::string& table_name) {
  const TDataEngine& engine = Engine();
  return TDataEngine::IncludeTrailingBackslash(directory) +
         TDataEngine::ReplaceExtension(table_name, engine.DataExtension(),
                                       engine.IndexBackupExtension());
}

}  // namespace

void TDataTable::BackupIndexFile(std::string_view directory) {
  // Cached index changes are written first, so the copy contains them. Inside a transaction, Flush
  // writes nothing, so the copy holds only what was already on disk.
  Flush();
  index_file_->CopyTo(IndexBackupName(directory, TableName()), 0);
}

void TDataTable::RestoreIndexFile(std::string_view directory, bool keep, bool cleanup) {
  const std::string backup = IndexBackupName(directory, TableName());
  const bool in_memory = Directory().IsMemory();
  // Unless keep is set, the backup is copied over the index file.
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
  // A cleanup removes the backup and stops there.
  if (cleanup) {
    if (FileExists(backup, in_memory)) remove(backup);
    return;
  }
  const std::string own = IndexBackupName(Directory().Path(), TableName());
  // A backup kept in another directory is copied into the table's own directory under the same
  // backup name, and then the source is removed.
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

}  // namespace quiram
