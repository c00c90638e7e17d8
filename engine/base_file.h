// Shared file objects: one per file name and process.
//
// TBaseFile is the object every user of one file name inside the process
// shares. It keeps the engine handles open on the file (each with its own
// position) and the byte-range locks taken on it. TPhysicalFile stores the
// bytes in an operating-system file (one descriptor however many handles are
// open); TMemoryFile keeps them in 65,536-byte pages for in-memory databases.
//
// The objects are made, found and freed only by the engine's file registry
// (engine/file_registry.h); callers normally reach them through TEngineFile.
//
// Contract of every operation:
//   * it takes the object's Lock() for its own duration; the lock is
//     re-entrant, so a caller may hold it across a Seek and the Read or Write
//     that depends on it;
//   * a handle number that is not open makes it do nothing and return 0
//     (FindHandle returns -1);
//   * CreateNew, Open, Rename and Delete return a negative engine code on
//     failure; Read and Write return -1 (or fewer bytes than asked).
//
// Positions, sizes and lengths are signed 64-bit byte counts. A position is
// never negative: a Seek that would make it so fails with -1 and leaves the
// position as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quiram {

class TDataEngine;

// Seek origins.
inline constexpr int kSeekBegin = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

// One open engine handle on a shared file.
struct THandleRecord {
  int32_t Handle = 0;
  int64_t Position = 0;
};

// One held byte-range lock: bytes First..Last inclusive.
struct TLockedRegion {
  int64_t First = 0;
  int64_t Last = 0;
  int64_t Length = 0;
};

class TBaseFile {
 public:
  explicit TBaseFile(TDataEngine& engine);
  virtual ~TBaseFile();
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // Index of the handle's record in Handles, or -1.
  virtual int FindHandle(int32_t handle);
  // Current size of the file in bytes.
  virtual int64_t GetSize();
  // Makes the file anew (empty) and opens a handle at position 0.
  // Returns the handle number or a negative engine code.
  virtual int32_t CreateNew();
  // Opens a handle at position 0 on the existing file.
  virtual int32_t Open();
  // Closes one handle (no effect for a handle that is not open).
  virtual void Close(int32_t handle);
  // Gives the file a new name. 0 or a negative engine code.
  virtual int32_t Rename(const std::string& new_name);
  // Removes the file's storage. 0 or a negative engine code.
  virtual int32_t Delete();
  // Reads up to count bytes at the handle's position and advances it by the
  // count returned. -1 on failure.
  virtual int64_t Read(int32_t handle, void* buffer, int64_t count);
  // Writes count bytes at the handle's position and advances it; a count of 0
  // truncates the file at the position. Returns the bytes written or -1.
  virtual int64_t Write(int32_t handle, const void* buffer, int64_t count);
  // Makes the written bytes durable.
  virtual bool Flush();
  // Moves the handle's position (origin kSeekBegin, kSeekCurrent, kSeekEnd;
  // the offset is ignored for kSeekEnd). Returns the new position, or -1.
  virtual int64_t Seek(int32_t handle, int origin, int64_t offset);
  // Takes bytes offset..offset+length-1 without waiting; false when any byte
  // is held already, by anyone, or when the region is empty or out of range.
  virtual bool LockRegion(int64_t offset, int64_t length);
  // Releases a region held with exactly this offset and length.
  virtual bool UnlockRegion(int64_t offset, int64_t length);

  // True for TMemoryFile.
  virtual bool InMemory() const { return false; }

  TDataEngine& Owner() const { return engine_; }
  std::recursive_mutex& Lock() { return lock_; }

  // ---- State (read and set by the registry under its lock) ----------------
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyByAttribute = false;
  bool Temporary = false;
  bool Hidden = false;
  std::string FileName;
  int64_t Size = 0;
  std::vector<TLockedRegion> Locks;
  uint16_t OpenCount = 0;
  std::vector<THandleRecord> Handles;
  int32_t LastHandleId = 0;

 protected:
  // Adds a handle record at position 0; the handle number, or a negative code
  // when no more handles can be given out.
  int32_t AddHandle();
  // Index of the region in Locks that overlaps offset..offset+length-1, or -1.
  int FindOverlap(int64_t offset, int64_t length) const;
  // Index of the region with exactly this offset and length, or -1.
  int FindRegion(int64_t offset, int64_t length) const;
  // False for an empty or negative region or one that would run past the
  // largest offset.
  static bool ValidRegion(int64_t offset, int64_t length);

 private:
  TDataEngine& engine_;
  std::recursive_mutex lock_;
};

// A shared object over one operating-system file. All engine handles share
// one descriptor; each keeps its own position (reads and writes are
// positioned). The descriptor carries a shared or exclusive whole-file lock
// against other processes while it is open. Byte-range locks are kernel locks
// on the descriptor, also kept in Locks so that two engine handles of this
// process exclude each other as two processes do.
class TPhysicalFile : public TBaseFile {
 public:
  explicit TPhysicalFile(TDataEngine& engine);
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int32_t CreateNew() override;
  int32_t Open() override;
  void Close(int32_t handle) override;
  int32_t Rename(const std::string& new_name) override;
  int32_t Delete() override;
  int64_t Read(int32_t handle, void* buffer, int64_t count) override;
  int64_t Write(int32_t handle, const void* buffer, int64_t count) override;
  bool Flush() override;
  int64_t Seek(int32_t handle, int origin, int64_t offset) override;
  bool LockRegion(int64_t offset, int64_t length) override;
  bool UnlockRegion(int64_t offset, int64_t length) override;

  // The descriptor while OpenCount is above 0, else -1.
  int OSHandle() const { return os_handle_; }
  // The path the descriptor was opened under: FileName, or the existing
  // file whose name differs from it only in case.
  const std::string& DiskName() const { return disk_name_; }

 private:
  void CloseDescriptor();

  int os_handle_ = -1;
  bool read_only_descriptor_ = false;
  std::string disk_name_;
};

// A shared object whose bytes live in memory, in zero-filled pages of
// kPageSize bytes. It stays registered with its contents after its last
// handle closes (until deleted or the engine stops).
class TMemoryFile : public TBaseFile {
 public:
  static constexpr int64_t kPageSize = 65536;

  explicit TMemoryFile(TDataEngine& engine);
  ~TMemoryFile() override;

  int32_t CreateNew() override;
  int64_t Read(int32_t handle, void* buffer, int64_t count) override;
  int64_t Write(int32_t handle, const void* buffer, int64_t count) override;
  bool InMemory() const override { return true; }

  // Bytes the pages hold (a multiple of kPageSize).
  int64_t Capacity() const { return static_cast<int64_t>(pages_.size()) * kPageSize; }

 private:
  // Appends zero-filled pages until Capacity() covers n bytes; false when
  // memory runs out.
  bool Grow(int64_t n);
  void FreePages();

  std::vector<std::unique_ptr<uint8_t[]>> pages_;
};

}  // namespace quiram
