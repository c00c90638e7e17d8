/*
 * Keeps the engine's open files in two registries, one for in-memory files and one for files on
 * disk, and runs create, open, close, rename and delete against them. Each registry is a vector of
 * name keys and owned file objects sorted by key, so lookups by name are binary searches while
 * lookups by object scan the vector. Every operation takes the registry lock first and a file's
 * own lock second, never the other way round. Errors come back as negative codes; a successful
 * create or open returns the non-negative handle.
 */
#include "engine/file_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/base_file.h"
#include "engine/data_engine.h"
#include "support/charcase.h"
#include "support/platform_file.h"
#include "support/platform_thread.h"

namespace quiram {

namespace {

// Errors are returned as the negated engine code, so any negative result is a failure and never
// collides with a handle.
constexpr int32_t kNoSuchFile = -static_cast<int32_t>(QUIRAM_OSENOENT);
constexpr int32_t kAccessDenied = -static_cast<int32_t>(QUIRAM_OSEACCES);

// Keeps errno across the clean-up of a failed operation, so the error raised
// from its code still carries the operating system's value.
class ErrnoKeeper {
 public:
  // Saves errno when constructed and writes it back when destroyed.
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Builds an unregistered object of the kind the registry holds, with the name trimmed; the caller
// adds it only once a create or open has succeeded.
std::unique_ptr<TBaseFile> MakeFile(bool in_memory, std::string_view name) {
  std::unique_ptr<TBaseFile> file;
  if (in_memory)
    file = std::make_unique<TMemoryFile>(Engine());
  else
    file = std::make_unique<TPhysicalFile>(Engine());
  file->FileName = std::string(TrimText(name));
  return file;
}

}  // namespace

// ---- TFileRegistry -------------------------------------------------------------

TFileRegistry::TFileRegistry() = default;

TFileRegistry::~TFileRegistry() {
  FreeAll();
}

// Lookups ignore case and surrounding blanks: " data.db " and "DATA.DB" give the same key.
std::string TFileRegistry::NameKey(std::string_view name) {
  return UpperCase1252(TrimText(name));
}

// Index of the first entry whose key is not less than key; the result is only meaningful because
// Add keeps files_ sorted.
size_t TFileRegistry::LowerBound(const std::string& key) const {
  auto it =
      std::lower_bound(files_.begin(), files_.end(), key,
                       [](const auto& entry, const std::string& k) { return entry.first < k; });
  return static_cast<size_t>(it - files_.begin());
}

TBaseFile* TFileRegistry::Find(std::string_view name) const {
  const std::string key = NameKey(name);
  size_t i = LowerBound(key);
  if (i < files_.size() && files_[i].first == key) return files_[i].second.get();
  return nullptr;
}

// Matches by object identity with a linear scan, so a pointer that was removed, or never added,
// reads as absent.
bool TFileRegistry::Contains(const TBaseFile* file) const {
  return file != nullptr && std::any_of(files_.begin(), files_.end(), [file](const auto& entry) {
           return entry.second.get() == file;
         });
}

void TFileRegistry::Add(std::unique_ptr<TBaseFile> file) {
  std::string key = NameKey(file->FileName);
  size_t i = LowerBound(key);
  // Inserting at the lower bound keeps files_ sorted for later binary searches.
  files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(i), {std::move(key), std::move(file)});
}

// Hands ownership back to the caller; dropping the result destroys the object.
std::unique_ptr<TBaseFile> TFileRegistry::Remove(const TBaseFile* file) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->second.get() == file) {
      std::unique_ptr<TBaseFile> out = std::move(it->second);
      files_.erase(it);
      return out;
    }
  }
  return nullptr;
}

size_t TFileRegistry::Count() const {
  return files_.size();
}

void TFileRegistry::FreeAll() {
  std::lock_guard guard(lock_);
  for (auto& entry : files_) {
    TBaseFile& file = *entry.second;
    std::lock_guard file_guard(file.Lock());
    while (!file.Handles.empty()) file.Close(file.Handles.back().Handle);
    if (file.Temporary) file.Delete();
  }
  files_.clear();
}

TFileRegistry& FileRegistry(bool in_memory) {
  return in_memory ? Engine().MemoryFiles() : Engine().PhysicalFiles();
}

// ---- Registry operations -------------------------------------------------------

bool FileExists(std::string_view name, bool in_memory) {
  TFileRegistry& registry = FileRegistry(in_memory);
  {
    std::lock_guard guard(registry.Lock());
    // A registered name exists even if nothing has been written to disk yet.
    if (registry.Find(name) != nullptr) return true;
  }
  if (in_memory) return false;
  ErrnoKeeper keep_errno;
  const std::string trimmed(TrimText(name));
  if (trimmed.empty()) return false;
  // Names not in the registry are looked up on disk; only an existing non-directory counts.
  platform::PathInfo info = platform::StatPath(platform::ResolveExistingName(trimmed));
  return info.exists && !info.directory;
}

std::string MakeTempFileName(std::string_view directory, std::string_view extension,
                             bool in_memory) {
  std::string prefix(TrimText(directory));
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // The prefix is the directory plus at most five digits of the thread id: thread -123456789 in
  // "tmp" gives "tmp/12345", then "tmp/123450.tmp", "tmp/123451.tmp" and so on until a free name
  // turns up.
  prefix += std::to_string(std::llabs(platform::CurrentThreadId())).substr(0, 5);
  for (uint64_t counter = 0;; ++counter) {
    std::string name = prefix + std::to_string(counter) + std::string(extension);
    if (!FileExists(name, in_memory)) return name;
  }
}

int32_t CreateFile(std::string_view name, bool in_memory, bool temporary, bool hidden,
                   TBaseFile** file) {
  TFileRegistry& registry = FileRegistry(in_memory);
  std::lock_guard guard(registry.Lock());
  TBaseFile* existing = registry.Find(name);
  // An object may be recreated only while no handle is open on it.
  if (existing != nullptr && existing->OpenCount > 0) return kAccessDenied;
  std::unique_ptr<TBaseFile> made;
  TBaseFile* target = existing;
  if (target == nullptr) {
    made = MakeFile(in_memory, name);
    target = made.get();
  }
  std::lock_guard file_guard(target->Lock());
  // Creating always resets the flags, so a reused object loses whatever read-only state it had.
  target->Exclusive = true;
  target->Temporary = temporary;
  target->Hidden = hidden;
  target->ReadOnly = false;
  target->ReadOnlyByAttribute = false;
  int32_t handle = target->CreateNew();
  if (handle < 0) {
    ErrnoKeeper keep_errno;
    return handle;  // a new object is discarded; a registered one stays as it was
  }
  if (made) registry.Add(std::move(made));
  if (file != nullptr) *file = target;
  return handle;
}

int32_t OpenFile(std::string_view name, bool in_memory, bool temporary, bool hidden, bool exclusive,
                 bool& read_only, bool& read_only_by_attribute, TBaseFile** file) {
  TFileRegistry& registry = FileRegistry(in_memory);
  std::lock_guard guard(registry.Lock());
  TBaseFile* existing = registry.Find(name);
  std::unique_ptr<TBaseFile> made;
  TBaseFile* target = existing;
  if (existing != nullptr && existing->OpenCount > 0) {
    // A second opener is refused if the first opened exclusively or the second asks to.
    if (existing->Exclusive || exclusive) return kAccessDenied;
    std::lock_guard file_guard(existing->Lock());
    existing->ReadOnly = read_only;
  } else {
    if (existing == nullptr) {
      // In-memory files exist only once created, so an unregistered memory name cannot be opened.
      if (in_memory) return kNoSuchFile;
      made = MakeFile(in_memory, name);
      target = made.get();
    }
    std::lock_guard file_guard(target->Lock());
    target->Exclusive = exclusive;
    target->Temporary = temporary;
    target->Hidden = hidden;
    target->ReadOnly = read_only;
  }
  std::lock_guard file_guard(target->Lock());
  int32_t handle = target->Open();
  if (handle < 0) {
    ErrnoKeeper keep_errno;
    return handle;
  }
  // Open may change these flags, so the caller gets the values in effect rather than those it
  // asked for.
  read_only = target->ReadOnly;
  read_only_by_attribute = target->ReadOnlyByAttribute;
  if (made) registry.Add(std::move(made));
  if (file != nullptr) *file = target;
  return handle;
}

int32_t CloseFile(TBaseFile* file, bool in_memory, int32_t handle) {
  TFileRegistry& registry = FileRegistry(in_memory);
  std::lock_guard guard(registry.Lock());
  if (!registry.Contains(file) || file->OpenCount == 0) return kNoSuchFile;
  bool last;
  {
    std::lock_guard file_guard(file->Lock());
    file->Close(handle);
    last = file->OpenCount == 0;
    if (last && file->Temporary) file->Delete();
  }
  // A non-temporary in-memory file stays registered after its last close, so its contents can be
  // opened again; disk files and temporaries leave the registry.
  if (last && (file->Temporary || !in_memory)) registry.Remove(file);
  return 0;
}

int32_t RenameFile(std::string_view name, bool in_memory, std::string_view new_name) {
  TFileRegistry& registry = FileRegistry(in_memory);
  std::lock_guard guard(registry.Lock());
  // Renaming onto any registered name is refused, even when that file is closed.
  if (registry.Find(new_name) != nullptr) return kAccessDenied;
  TBaseFile* existing = registry.Find(name);
  if (existing != nullptr) {
    if (existing->OpenCount > 0) return kAccessDenied;
    // The entry is taken out and added back because its key comes from the name and so must change
    // position in the sorted vector.
    std::unique_ptr<TBaseFile> file = registry.Remove(existing);
    int32_t rc = file->Rename(std::string(TrimText(new_name)));
    ErrnoKeeper keep_errno;
    registry.Add(std::move(file));  // under the new name, or the old one after a failure
    return rc;
  }
  if (in_memory) return kNoSuchFile;
  // Unregistered disk files are renamed through a short-lived object that never enters the
  // registry.
  TPhysicalFile file(Engine());
  file.FileName = std::string(TrimText(name));
  return file.Rename(std::string(TrimText(new_name)));
}

int32_t DeleteFile(std::string_view name, bool in_memory) {
  TFileRegistry& registry = FileRegistry(in_memory);
  std::lock_guard guard(registry.Lock());
  TBaseFile* existing = registry.Find(name);
  if (existing != nullptr) {
    if (existing->OpenCount > 0) return kAccessDenied;
    int32_t rc = existing->Delete();
    // On failure the entry stays registered, so the name still refers to the same object.
    if (rc < 0) return rc;
    registry.Remove(existing);
    return 0;
  }
  if (in_memory) return kNoSuchFile;
  TPhysicalFile file(Engine());
  file.FileName = std::string(TrimText(name));
  return file.Delete();
}

}  // namespace quiram
