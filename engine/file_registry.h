// The engine's file registry: which shared file objects exist in the process.
//
// The engine keeps two TFileRegistry lists, one of disk files (TPhysicalFile)
// and one of in-memory files (TMemoryFile), each sorted by file name and
// behind its own lock (Engine().PhysicalFiles(), Engine().MemoryFiles()).
// Names compare after trimming blanks, without regard to case, so one name
// always finds one object, and every user of a name in the process shares
// that object and its one operating-system descriptor.
//
// A physical object stays registered while a handle is open on it; an
// in-memory object from its creation until it is deleted (its bytes exist
// nowhere else), or until the last close of a temporary one.
//
// The registry operations below are the only way objects are made, opened,
// closed, renamed and deleted. They return 0 or a handle number on success
// and a negative engine code on failure, for the caller to raise:
//   -QUIRAM_OSENOENT (-11010)  the name names nothing;
//   -QUIRAM_OSEACCES (-11013)  it would break exclusivity or touch an open file;
//   other negative codes       the operating system's failure, mapped.
// Lock order: a registry's lock, then an object's Lock().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base_file.h"

namespace quiram {

class TBaseFile;

class TFileRegistry {
 public:
  TFileRegistry();
  ~TFileRegistry();
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  // The registry's lock; Find, Add and Remove expect it held.
  std::mutex& Lock() { return lock_; }
  // The object registered under name, or nullptr.
  TBaseFile* Find(std::string_view name) const;
  // True when file is one of the registered objects (compares addresses
  // only, so a stale pointer is safe to ask about).
  bool Contains(const TBaseFile* file) const;
  // Registers file under its FileName.
  void Add(std::unique_ptr<TBaseFile> file);
  // Unregisters file and hands it back (nullptr when it was not registered).
  std::unique_ptr<TBaseFile> Remove(const TBaseFile* file);
  // Number of registered objects.
  size_t Count() const;
  // The FileName of every registered object, in key order. Takes the lock
  // itself (used to list the tables of the in-memory database).
  std::vector<std::string> FileNames() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& entry : files_) names.push_back(entry.second->FileName);
    return names;
  }

  // Frees every registered file object (engine stop): closes its handles,
  // deletes temporary files, and forgets it. Takes the lock itself.
  void FreeAll();

  // The key a name is registered under: trimmed, upper case.
  static std::string NameKey(std::string_view name);

 private:
  // Position of the first entry whose key is not below key.
  size_t LowerBound(const std::string& key) const;

  mutable std::mutex lock_;
  // Sorted by key.
  std::vector<std::pair<std::string, std::unique_ptr<TBaseFile>>> files_;
};

// The engine's registry of one kind.
TFileRegistry& FileRegistry(bool in_memory);

// ---- Registry operations ------------------------------------------------------

// In memory: the name is registered. On disk: the name is registered, or a
// file (not a directory) of that name exists, also under a name differing
// only in case.
bool FileExists(std::string_view name, bool in_memory);

// A name in directory that does not exist yet: directory (trimmed, with a
// trailing "/" when not empty), the first five digits of the calling thread's
// id, a counter from 0, and extension. For example "data/47110.dat".
std::string MakeTempFileName(std::string_view directory, std::string_view extension,
                             bool in_memory);

// Creates name anew for exclusive use (an existing closed file is replaced).
// On success *file is the shared object and the result the handle number.
int32_t CreateFile(std::string_view name, bool in_memory, bool temporary, bool hidden,
                   TBaseFile** file);

// Opens an existing name. read_only is the request on entry and the outcome
// on return; read_only_by_attribute reports a file that is read-only on disk.
int32_t OpenFile(std::string_view name, bool in_memory, bool temporary, bool hidden, bool exclusive,
                 bool& read_only, bool& read_only_by_attribute, TBaseFile** file);

// Closes one handle of file. The last close frees and unregisters a physical
// object (deleting a temporary one first); an in-memory object stays
// registered unless it is temporary.
int32_t CloseFile(TBaseFile* file, bool in_memory, int32_t handle);

// Renames a file that no handle has open, to a name that is not registered.
int32_t RenameFile(std::string_view name, bool in_memory, std::string_view new_name);

// Deletes a file that no handle has open.
int32_t DeleteFile(std::string_view name, bool in_memory);

}  // namespace quiram
