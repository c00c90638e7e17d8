#include "engine/engine_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/data_engine.h"
#include "engine/file_copy.h"
#include "engine/file_registry.h"

namespace quiram {

TEngineFile::TEngineFile() = default;

TEngineFile::~TEngineFile() {
  Close();
}

std::string TEngineFile::GetFileName() const {
  return FileName;
}

void TEngineFile::RaiseFileError(uint16_t code) const {
  const int saved = errno;
  std::string name = GetFileName();
  errno = saved;
  Engine().RaiseError(code, {.table = std::move(name)});
}

void TEngineFile::Open() {
  // Opening again must not leave the earlier handle open for good.
  if (File != nullptr) Close();
  if (!FileExists(FileName, InMemory)) RaiseFileError(QUIRAM_OSENOENT);
  ReadOnlyByAttribute = false;
  bool read_only = ReadOnly;
  bool read_only_by_attribute = false;
  TBaseFile* file = nullptr;
  int32_t handle = OpenFile(FileName, InMemory, Temporary, Hidden, Exclusive, read_only,
                            read_only_by_attribute, &file);
  if (handle < 0) RaiseFileError(static_cast<uint16_t>(-handle));
  File = file;
  Handle = handle;
  ReadOnly = read_only;
  ReadOnlyByAttribute = read_only_by_attribute;
  IsOpen = true;
}

void TEngineFile::Close() {
  // Whatever EnterFile took is given back first: the object may be freed by
  // the close, and a held lock must not outlive it.
  for (TBaseFile*& entered : entered_) {
    if (entered != nullptr) entered->Lock().unlock();
    entered = nullptr;
  }
  if (Handle > 0 && File != nullptr) {
    const int saved = errno;
    CloseFile(File, InMemory, Handle);
    errno = saved;
  }
  File = nullptr;
  Handle = 0;
  IsOpen = false;
  unsynced_writes_ = false;
}

void TEngineFile::CreateNew() {
  if (File != nullptr) Close();
  TBaseFile* file = nullptr;
  int32_t handle = quiram::CreateFile(FileName, InMemory, Temporary, Hidden, &file);
  if (handle < 0) RaiseFileError(static_cast<uint16_t>(-handle));
  File = file;
  Handle = handle;
  ReadOnly = false;
  ReadOnlyByAttribute = false;
  IsOpen = true;
  // The new file's length (none) is not on the disk yet.
  unsynced_writes_ = true;
}

void TEngineFile::Delete() {
  TWriteBarrier::Pass();
  int32_t rc = DeleteFile(FileName, InMemory);
  if (rc < 0) RaiseFileError(static_cast<uint16_t>(-rc));
}

void TEngineFile::Rename(const std::string& new_name) {
  TWriteBarrier::Pass();
  int32_t rc = RenameFile(FileName, InMemory, new_name);
  if (rc < 0) RaiseFileError(static_cast<uint16_t>(-rc));
  FileName = new_name;
}

void TEngineFile::CopyTo(const std::string& destination_name, int compression,
                         const TCopyProgress& progress, int step, void* user_data) {
  CopyFile(*this, destination_name, compression, progress, step, user_data);
}

void TEngineFile::CopyFrom(const std::string& source_name, const TCopyProgress& progress, int step,
                           void* user_data) {
  CopyFileFrom(*this, source_name, progress, step, user_data);
}

void TEngineFile::StoreInto(TEngineFile& target, int compression, const TCopyProgress& progress,
                            int step, void* user_data) {
  StoreFile(*this, target, compression, progress, step, user_data);
}

void TEngineFile::ExtractFrom(TEngineFile& source, int64_t length, const TCopyProgress& progress,
                              int step, void* user_data) {
  ExtractFile(*this, source, length, progress, step, user_data);
}

void TEngineFile::SkipIn(TEngineFile& source, int64_t length) {
  SkipFile(source, length);
}

int64_t TEngineFile::Read(void* buffer, int64_t count, bool allow_short) {
  if (!IsOpen || File == nullptr) RaiseFileError(QUIRAM_READERR);
  int64_t n = File->Read(Handle, buffer, count);
  if (n < 0 || (n < count && !allow_short)) RaiseFileError(QUIRAM_READERR);
  return n;
}

void TEngineFile::Write(const void* buffer, int64_t count) {
  if (!IsOpen || File == nullptr) RaiseFileError(QUIRAM_WRITEERR);
  TWriteBarrier::Pass();
  // Set first: a write that fails half way may still have changed the file.
  unsynced_writes_ = true;
  if (File->Write(Handle, buffer, count) != count) RaiseFileError(QUIRAM_WRITEERR);
}

void TEngineFile::Flush() {
  if (!IsOpen || File == nullptr) return;
  // Bytes that never reached the disk are a failed write, not a success.
  if (!File->Flush()) RaiseFileError(QUIRAM_WRITEERR);
  unsynced_writes_ = false;
}

bool TEngineFile::LockRegion(bool lock, int64_t offset, int64_t length) {
  if (!IsOpen || File == nullptr) return false;
  return lock ? File->LockRegion(offset, length) : File->UnlockRegion(offset, length);
}

int64_t TEngineFile::Seek(int origin, int64_t offset) {
  if (!IsOpen || File == nullptr) return -1;
  return File->Seek(Handle, origin, offset);
}

int64_t TEngineFile::GetSize() {
  if (!IsOpen || File == nullptr) return -1;
  // Each handle keeps its own position, so asking for the size moves none.
  return File->GetSize();
}

bool TEngineFile::Exists() const {
  return FileExists(FileName, InMemory);
}

void TEngineFile::EnterFile() {
  TBaseFile* file = IsOpen ? File : nullptr;
  if (file != nullptr) file->Lock().lock();
  entered_.push_back(file);
}

void TEngineFile::LeaveFile() {
  if (entered_.empty()) return;
  TBaseFile* file = entered_.back();
  entered_.pop_back();
  if (file != nullptr) file->Lock().unlock();
}

namespace {

// The barriers open on this thread, in the order they were opened.
std::vector<TWriteBarrier*>& OpenBarriers() {
  thread_local std::vector<TWriteBarrier*> barriers;
  return barriers;
}

}  // namespace

TWriteBarrier::TWriteBarrier(std::function<void()> action) : action_(std::move(action)) {
  OpenBarriers().push_back(this);
}

TWriteBarrier::~TWriteBarrier() {
  std::vector<TWriteBarrier*>& open = OpenBarriers();
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
}

void TWriteBarrier::Pass() {
  // Innermost first. An action opens and closes no barrier.
  const std::vector<TWriteBarrier*>& open = OpenBarriers();
  for (size_t i = open.size(); i-- > 0;)
    if (open[i]->action_) open[i]->action_();
}

}  // namespace quiram
