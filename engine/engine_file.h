// TEngineFile: one handle-bearing view onto a shared file object.
//
// Whoever opens a file owns one of these: a table's data, index and BLOB
// files (as TBufferedFile), the lock file of a database directory, the old
// and new files of a table upgrade. The owner sets FileName, InMemory and the
// request flags, then calls Open or CreateNew. Every failure is raised as an
// engine error (Engine().RaiseError) naming the file through GetFileName:
// registry refusals with the absolute value of their code, short or failed
// reads with QUIRAM_READERR, short or failed writes with QUIRAM_WRITEERR.
//
// All handles on one physical file share one descriptor. A caller that seeks
// and then reads or writes holds the shared object across both with
// EnterFile/LeaveFile (or a TEngineFileLock), so that no other thread moves
// the file under it. Destroying an open file closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base_file.h"

namespace quiram {

// Progress of a whole-file copy: the caller's data, the source's file name
// and a percentage (0 first, 100 last, and every `step` percent between).
using TCopyProgress =
    std::function<void(void* user_data, const std::string& file_name, int percent)>;

class TEngineFile {
 public:
  TEngineFile();
  virtual ~TEngineFile();
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // The name used in error messages: FileName here; table files give the
  // table name instead.
  virtual std::string GetFileName() const;
  // Opens the existing file through the registry with the request fields.
  // Raises QUIRAM_OSENOENT when it does not exist.
  virtual void Open();
  // Closes the handle; never raises. Clears IsOpen.
  virtual void Close();
  // Creates the file anew (for exclusive use), replacing an existing one.
  virtual void CreateNew();
  // Deletes the (closed) file.
  virtual void Delete();
  // Renames the (closed) file; FileName follows.
  virtual void Rename(const std::string& new_name);

  // Whole-file copying (engine/file_copy.h). compression 0 copies plainly,
  // 1 to 9 writes the compressed layout at that level.
  virtual void CopyTo(const std::string& destination_name, int compression,
                      const TCopyProgress& progress = {}, int step = 0, void* user_data = nullptr);
  virtual void CopyFrom(const std::string& source_name, const TCopyProgress& progress = {},
                        int step = 0, void* user_data = nullptr);
  virtual void StoreInto(TEngineFile& target, int compression, const TCopyProgress& progress = {},
                         int step = 0, void* user_data = nullptr);
  virtual void ExtractFrom(TEngineFile& source, int64_t length, const TCopyProgress& progress = {},
                           int step = 0, void* user_data = nullptr);
  virtual void SkipIn(TEngineFile& source, int64_t length);

  // Reads count bytes at the current position; returns the count read.
  // Raises QUIRAM_READERR when not open, on failure, or when fewer bytes
  // arrive and allow_short is false.
  virtual int64_t Read(void* buffer, int64_t count, bool allow_short = false);
  // Writes count bytes at the current position; a count of 0 truncates the
  // file there. Raises QUIRAM_WRITEERR when not open or not all were written.
  virtual void Write(const void* buffer, int64_t count);
  // Makes written bytes durable (nothing when not open).
  virtual void Flush();
  // Whether bytes were written, or the file created or cut, through this
  // handle since its last Flush: what a sync would still have to make
  // durable. Copies between whole files (CopyTo, StoreInto, ...) write past
  // it and sync themselves where they must.
  bool HasUnsyncedWrites() const { return unsynced_writes_; }

  // Locks (lock true) or unlocks a byte range; false when refused or not open.
  bool LockRegion(bool lock, int64_t offset, int64_t length);
  // Moves the position; returns the new one, or -1 (also when not open).
  int64_t Seek(int origin, int64_t offset);
  // The file's size; the position is left where it was. -1 when not open.
  int64_t GetSize();
  // The registry's FileExists for FileName.
  bool Exists() const;
  // Take and release the shared object's lock (nothing when not open).
  void EnterFile();
  void LeaveFile();

  // ---- Fields ---------------------------------------------------------------
  bool InMemory = false;
  TBaseFile* File = nullptr;
  std::string FileName;
  int32_t Handle = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyByAttribute = false;
  bool IsOpen = false;
  bool Temporary = false;
  bool Hidden = false;

 protected:
  // Raises code naming this file through GetFileName.
  [[noreturn]] void RaiseFileError(uint16_t code) const;

 private:
  // The objects EnterFile locked, innermost last, so that LeaveFile releases
  // the one it took even when the file was closed or reopened in between.
  std::vector<TBaseFile*> entered_;
  bool unsynced_writes_ = false;
};

// A write barrier: while one is open on a thread, every write, truncation,
// rename or deletion through an engine file on that thread first runs the
// action of each barrier open there. A repair's lost-and-found file makes
// what it saved durable this way, once before the first byte of the table
// it protects changes (a commit, or a page the cache writes to make room),
// instead of once per item. An action that raises stops the write.
class TWriteBarrier {
 public:
  explicit TWriteBarrier(std::function<void()> action);
  ~TWriteBarrier();
  TWriteBarrier(const TWriteBarrier&) = delete;
  TWriteBarrier& operator=(const TWriteBarrier&) = delete;

  // Runs the action of every barrier open on this thread.
  static void Pass();

 private:
  std::function<void()> action_;
};

// Holds an engine file's shared object for a scope (EnterFile/LeaveFile).
class TEngineFileLock {
 public:
  explicit TEngineFileLock(TEngineFile& file) : file_(file) { file_.EnterFile(); }
  ~TEngineFileLock() { file_.LeaveFile(); }
  TEngineFileLock(const TEngineFileLock&) = delete;
  TEngineFileLock& operator=(const TEngineFileLock&) = delete;

 private:
  TEngineFile& file_;
};

}  // namespace quiram
