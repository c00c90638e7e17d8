// The thin layer between the engine's files and the operating system.
//
// Everything the file layer needs of POSIX goes through here, so the engine
// code above never calls the system directly. Functions that can fail return
// a non-negative result (a descriptor, a byte count, 0) on success and the
// negated errno on failure; TDataEngine::OSErrorToEngineCode turns that errno
// into an engine code.
//
// Names: an existing file whose name differs from the one asked only in case
// is found and used (ResolveExistingName); new files are made under the name
// asked. Reads and writes loop over short transfers and EINTR.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quiram::platform {

struct PathInfo {
  bool exists = false;
  bool directory = false;
  // No write permission bit at all (the read-only attribute of the file).
  bool read_only = false;
  int64_t size = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;  // user and group ids
  uint32_t group = 0;
};

// Information on path as named (no case-insensitive search).
PathInfo StatPath(const std::string& path);

// The name of an existing file or directory that differs from path only in
// the case of its letters (in any of its components); path itself when it
// exists as named or when nothing matches.
std::string ResolveExistingName(const std::string& path);

// Opens an existing file, read-only or for reading and writing, and takes a
// non-waiting whole-file lock: exclusive, or shared so that another
// exclusive opener is refused. A held conflicting lock gives -EWOULDBLOCK.
int OpenExisting(const std::string& path, bool read_only, bool exclusive);
// Creates path (or opens it when it exists), takes the exclusive whole-file
// lock and only then empties it, so a file someone else has open is never
// cut short. An existing file without write permission gives -EACCES.
int CreateAlways(const std::string& path);
void CloseDescriptor(int fd);

// Positioned transfers. ReadAt returns fewer bytes than asked only at the
// end of the file; WriteAt returns count or an error.
int64_t ReadAt(int fd, void* buffer, int64_t count, int64_t offset);
int64_t WriteAt(int fd, const void* buffer, int64_t count, int64_t offset);
// Size of the open file, or -errno.
int64_t DescriptorSize(int fd);
int Truncate(int fd, int64_t size);
int SyncData(int fd);
// Starts writing a range of the file to the disk without waiting for it, so
// that a later SyncData has less to wait for. A hint: it promises nothing,
// and its errors are left to the sync that follows.
void StartWriteback(int fd, int64_t offset, int64_t count);
// Hint that the file is read from start to end.
void AdviseSequential(int fd);

// Non-waiting byte-range locks on an open file description (they exclude
// other processes and other descriptors, not the same descriptor).
int LockRange(int fd, int64_t offset, int64_t length);
int UnlockRange(int fd, int64_t offset, int64_t length);

// Renames a file without replacing an existing target (-EEXIST). Across file
// systems it copies the bytes and mode, syncs the copy, then removes the source.
int RenamePath(const std::string& from, const std::string& to);
// Removes a file, unless an opener holds its whole-file lock (OpenExisting,
// CreateAlways): then -EWOULDBLOCK, as systems that refuse to delete a file
// in use answer, so that a table is never deleted under another process.
int RemoveFile(const std::string& path);
// Removes a file that the caller itself holds open and locked (RemoveFile
// would refuse it for that lock); nobody else can have it open.
int RemoveHeldFile(const std::string& path);
// Makes the directory's entries (names created, renamed or removed in it)
// durable.
int SyncDirectory(const std::string& path);
// Gives the file the user and group ids and the permission bits (mode &
// 07777). Only a privileged process may give a file to another user; the
// mode is set also when the owner could not be (the first error is returned).
int SetOwnerAndMode(const std::string& path, uint32_t owner, uint32_t group, uint32_t mode);
int SetDescriptorOwnerAndMode(int fd, uint32_t owner, uint32_t group, uint32_t mode);
// Bytes that an unprivileged writer may still write on the file system
// that holds path, or -errno.
int64_t FreeSpace(const std::string& path);

// For a file replaced whole (written beside it, then renamed over it):
// creates a new file from `path_template`, whose name ends in "XXXXXX", under
// a name of its own that replaces those characters, and returns its
// descriptor (no whole-file lock); -errno on failure.
int CreateUnique(std::string& path_template);
// Sets the permission bits of an open file.
int SetMode(int fd, uint32_t mode);
// Makes the file's data and its metadata (size, mode) durable.
int SyncFile(int fd);
// Renames a file over `to`, replacing a file of that name in one step.
int ReplacePath(const std::string& from, const std::string& to);

struct DirEntry {
  std::string name;
  bool directory = false;
  bool read_only = false;
  int64_t size = 0;
};
// Entries of directory (not "." and "..") whose names match pattern, where
// "*" matches any run of characters and "?" any one, without regard to case.
// -errno in *error (0 on success).
std::vector<DirEntry> ListDirectory(const std::string& directory, std::string_view pattern,
                                    int* error = nullptr);
bool WildcardMatch(std::string_view pattern, std::string_view name);

// ---- Append-only files -------------------------------------------------------
//
// For files that are only ever added to (a repair's lost-and-found file):
// never truncated, never replaced, and never reached through a symbolic
// link.

// Opens path for appending, without following a symbolic link at its end
// (-ELOOP). A file that does not exist is created with exactly `mode`
// (whatever the umask) and *created is set. Every WriteAt on the
// descriptor goes to the end of the file, whatever its offset.
int OpenForAppend(const std::string& path, uint32_t mode, bool* created);
// True when the process runs with the superuser's rights (effective uid 0).
bool RunningAsSuperuser();

// ---- Fault injection ------------------------------------------------------
//
// Lets a test make a condition the machine lacks: a delete the system
// refuses (root is refused none for permissions), a rename between two file
// systems where there is only one. An injected fault stands for the system
// call's own answer, so everything the platform layer does around that call
// (locks, the copy across file systems, clean-up) runs as it would.
//
// Compiled only into builds with tests (QUIRAM_FAULT_INJECTION); a program
// of any other build that calls SetFileFault does not link. While none is
// set, a call pays one flag test.

enum class FileCall {
  kUnlink,     // RemoveFile, RemoveHeldFile, and a moved file's source
  kRename,     // RenamePath's rename in place (the path is the source)
  kCreate,     // CreateAlways (EACCES or EROFS: a directory that takes no new file)
  kWrite,      // WriteAt (the path is the open file's; ENOSPC: the disk is full)
  kFreeSpace,  // FreeSpace (any error: nothing is free, as on a full disk)
};
// Answers the errno the system call gives instead of being made, or 0 to
// let the call through. Called on the calling thread, with the path as the
// caller named it.
using FileFault = std::function<int(FileCall call, const std::string& path)>;
// Installs fault for every thread of the process; an empty one removes it.
void SetFileFault(FileFault fault);

// ---- Observing what reaches the disk --------------------------------------
//
// A test may watch every call that changes files or names, or makes them
// durable, to model what a disk holds when the power goes (a file whose
// writes were never synced, a rename whose directory was never synced), and
// may refuse a call as a machine without power would. Same build switch as
// the faults above.

struct FileEvent {
  enum class Kind {
    kOpen,           // an existing file opened: path, fd (after only)
    kCreate,         // CreateAlways or CreateUnique: path, fd (after)
    kClose,          // fd (after only)
    kWrite,          // fd, offset, data, count
    kTruncate,       // fd, offset (the new size)
    kSync,           // fd (SyncData, SyncFile)
    kRename,         // path, target; replace when the target is replaced
    kRemove,         // path
    kSyncDirectory,  // path (the directory)
  };
  Kind kind;
  int fd = -1;
  std::string path{};
  std::string target{};
  int64_t offset = 0;
  const void* data = nullptr;
  int64_t count = 0;
  bool replace = false;
};

class FileObserver {
 public:
  virtual ~FileObserver() = default;
  // Before a call that changes something or makes it durable: an errno to
  // answer instead of making the call, 0 to make it, or for a sync
  // kSyncNotNeeded: the call succeeds without asking the system (the
  // observer keeps what is durable itself; a sync changes nothing a program
  // can read).
  static constexpr int kSyncNotNeeded = -1;
  virtual int Before(const FileEvent& event) = 0;
  // After a call that was made and succeeded; for kOpen and kCreate with
  // the new descriptor in event.fd.
  virtual void After(const FileEvent& event) = 0;
};
// Installs observer (not owned) for every thread; nullptr removes it. The
// observer is called under the layer's own lock, one call at a time.
void SetFileObserver(FileObserver* observer);

// ---- Owners a test stands in for ------------------------------------------
//
// Lets a test give files to another user, which only the superuser may do:
// while an owners record is installed, a change of owner (SetOwnerAndMode,
// SetDescriptorOwnerAndMode) is put in the record instead of being asked of
// the system, and StatPath answers the owner and group the record holds for
// a file. Modes are set for real. Same build switch as the faults above.
class FileOwners {
 public:
  virtual ~FileOwners() = default;
  // The owner and group recorded for the file at path; false when none is.
  virtual bool Find(const std::string& path, uint32_t* owner, uint32_t* group) = 0;
  // Records that the file at path was given owner and group; answers the
  // errno the system would, or 0.
  virtual int Give(const std::string& path, uint32_t owner, uint32_t group) = 0;
};
// Installs owners (not owned) for every thread; nullptr removes it. Called
// under the layer's own lock, one call at a time.
void SetFileOwners(FileOwners* owners);

}  // namespace quiram::platform
