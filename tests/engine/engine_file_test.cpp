// Engine files over disk files: opening and sharing (within the process and
// between processes), byte-range locks, the read-only attribute, temporary
// files, names that differ only in case, and the errors raised.
#include "engine/engine_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <limits>
#include <thread>

#include "engine/data_engine.h"
#include "engine/file_registry.h"
#include "tests/testing/child_process.h"
#include "tests/testing/error_code.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::ChildProcess;
using testing::CodeOf;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// These flags are copied onto a TEngineFile before it opens; designated initializers let each test
// set only the flag it needs.
struct OpenRequest {
  bool exclusive = false;
  bool read_only = false;
  bool temporary = false;
};

// Leaves the file unopened, so a test can call Open or CreateNew itself and check what that
// raises.
std::unique_ptr<TEngineFile> MakeFile(const std::string& name, OpenRequest request = {}) {
  auto file = std::make_unique<TEngineFile>();
  file->FileName = name;
  file->Exclusive = request.exclusive;
  file->ReadOnly = request.read_only;
  file->Temporary = request.temporary;
  return file;
}

// Opens at once, so any error raises from this helper.
std::unique_ptr<TEngineFile> OpenAt(const std::string& name, OpenRequest request = {}) {
  auto file = MakeFile(name, request);
  file->Open();
  return file;
}

// The buffer is sized from GetSize and filled from offset 0. Read raises on a short read, so a
// file that shrank in between would throw.
std::string ReadAll(TEngineFile& file) {
  std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
  file.Seek(kSeekBegin, 0);
  file.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// ---- Opening and sharing --------------------------------------------------------

TEST(EngineFileTest, OpeningAMissingFileRaisesNotFoundNamingIt) {
  TempDir dir;
  auto file = MakeFile(dir.File("missing.dat"));
  try {
    file->Open();
    FAIL() << "opened a missing file";
  } catch (const EQUIRAMEngineError& e) {
    // The error names the full path, and the failed Open leaves the file closed with handle 0.
    EXPECT_EQ(e.ErrorCode, QUIRAM_OSENOENT);
    EXPECT_EQ(e.ErrorTableName, dir.File("missing.dat"));
  }
  EXPECT_FALSE(file->IsOpen);
  EXPECT_EQ(file->Handle, 0);
}

TEST(EngineFileTest, SharingWithinTheProcess) {
  // An exclusive open on either side makes the second open fail with QUIRAM_OSEACCES; only two
  // shared opens both succeed.
  struct Case {
    bool first_exclusive;
    bool second_exclusive;
    uint16_t second_error;
  } cases[] = {
      {true, false, QUIRAM_OSEACCES},
      {false, true, QUIRAM_OSEACCES},
      {true, true, QUIRAM_OSEACCES},
      {false, false, 0},
  };
  TempDir dir;
  WriteFileBytes(dir.File("t.dat"), "abc");
  for (const Case& c : cases) {
    auto first = OpenAt(dir.File("t.dat"), {.exclusive = c.first_exclusive});
    auto second = MakeFile(dir.File("t.dat"), {.exclusive = c.second_exclusive});
    // Each case's files are destroyed at the end of its iteration, so the next case starts with no
    // open handle.
    EXPECT_EQ(CodeOf([&] { second->Open(); }), c.second_error)
        << c.first_exclusive << c.second_exclusive;
    if (c.second_error == 0) {
      // One shared object, one descriptor, distinct handle numbers.
      EXPECT_EQ(first->File, second->File);
      EXPECT_NE(first->Handle, second->Handle);
      EXPECT_EQ(first->File->OpenCount, 2);
    }
  }
  // With every handle gone, the registry has no entry for the path: the last close removes the
  // shared object.
  EXPECT_FALSE(FileRegistry(false).Find(dir.File("t.dat")));
}

// The same rules apply across processes. The child opens first and holds the file until the parent
// sends its go signal.
TEST(EngineFileTest, SharingBetweenProcesses) {
  TempDir dir;
  const std::string name = dir.File("t.dat");
  WriteFileBytes(name, "abc");
  struct Case {
    bool child_exclusive;
    bool parent_exclusive;
    uint16_t parent_error;
  } cases[] = {
      {true, false, QUIRAM_OSEACCES},
      {false, true, QUIRAM_OSEACCES},
      {false, false, 0},
  };
  for (const Case& c : cases) {
    // The child signals O once its file is open and keeps it open until the parent's G.
    ChildProcess child([&](ChildProcess::Pipe& pipe) {
      auto file = OpenAt(name, {.exclusive = c.child_exclusive});
      pipe.Signal('O');
      pipe.Wait();
      return 0;
    });
    ASSERT_EQ(child.pipe().Wait(), 'O');
    auto file = MakeFile(name, {.exclusive = c.parent_exclusive});
    EXPECT_EQ(CodeOf([&] { file->Open(); }), c.parent_error)
        << c.child_exclusive << c.parent_exclusive;
    // The parent closes its own file before it lets the child end.
    file.reset();
    child.pipe().Signal('G');
    EXPECT_EQ(child.Join(), 0);
  }
  // With the child gone, an exclusive open succeeds.
  EXPECT_EQ(CodeOf([&] { OpenAt(name, {.exclusive = true}); }), 0);
}

TEST(EngineFileTest, ReadOnlyAttributeOpensReadOnlyEvenWhenWritingIsAsked) {
  TempDir dir;
  const std::string name = dir.File("ro.dat");
  WriteFileBytes(name, "data");
  // Without write permission, Open falls back to read-only although ReadOnly was not asked for,
  // and ReadOnlyByAttribute records the reason.
  ASSERT_EQ(chmod(name.c_str(), 0444), 0);
  auto file = OpenAt(name);
  EXPECT_TRUE(file->ReadOnly);
  EXPECT_TRUE(file->ReadOnlyByAttribute);
  EXPECT_EQ(ReadAll(*file), "data");
  file->Seek(kSeekBegin, 0);
  // A write through the read-only file raises QUIRAM_WRITEERR and leaves the bytes as they were.
  EXPECT_EQ(CodeOf([&] { file->Write("x", 1); }), QUIRAM_WRITEERR);
  EXPECT_EQ(ReadFileBytes(name), "data");

  // A second opener that asks for writing shares the read-only descriptor
  // and is told so.
  auto second = OpenAt(name);
  EXPECT_TRUE(second->ReadOnly);
  // Creating over a read-only file is refused; the bytes stay.
  auto creator = MakeFile(name);
  second.reset();
  file.reset();
  // Even with every handle closed, CreateNew will not replace a file that lacks write permission.
  EXPECT_EQ(CodeOf([&] { creator->CreateNew(); }), QUIRAM_OSEACCES);
  EXPECT_EQ(ReadFileBytes(name), "data");
}

TEST(EngineFileTest, CreateReplacesAClosedFileAndRefusesAnOpenOne) {
  TempDir dir;
  const std::string name = dir.File("c.dat");
  WriteFileBytes(name, "old contents");
  auto file = MakeFile(name);
  // CreateNew truncates the closed file to zero bytes and holds it exclusively.
  file->CreateNew();
  EXPECT_TRUE(file->IsOpen);
  EXPECT_EQ(file->GetSize(), 0);
  EXPECT_TRUE(file->File->Exclusive);
  file->Write("new", 3);

  auto other = MakeFile(name);
  // While the created file is open, neither a second CreateNew nor a plain Open of the same path
  // is allowed.
  EXPECT_EQ(CodeOf([&] { other->CreateNew(); }), QUIRAM_OSEACCES);
  EXPECT_EQ(CodeOf([&] { other->Open(); }), QUIRAM_OSEACCES);  // created files are exclusive
  file->Close();
  // Only the three new bytes remain after the close.
  EXPECT_EQ(ReadFileBytes(name), "new");
}

TEST(EngineFileTest, TemporaryFileVanishesAtLastClose) {
  TempDir dir;
  const std::string name = dir.File("tmp.dat");
  auto creator = MakeFile(name, {.temporary = true});
  creator->CreateNew();
  creator->Write("abc", 3);
  // Closing the only handle of a temporary file deletes the file and drops its registry entry.
  creator->Close();
  EXPECT_FALSE(PathExists(name));
  EXPECT_FALSE(FileRegistry(false).Find(name));

  WriteFileBytes(name, "abc");
  // Only the first handle asks for a temporary file, yet the file is still deleted when the
  // second, plain handle closes, because that handle is the last one.
  auto first = OpenAt(name, {.temporary = true});
  auto second = OpenAt(name);
  first->Close();
  EXPECT_TRUE(PathExists(name));  // a handle is still open
  second->Close();
  EXPECT_FALSE(PathExists(name));
}

TEST(EngineFileTest, ExistingNameThatDiffersInCaseIsFoundAndUsed) {
  TempDir dir;
  WriteFileBytes(dir.File("NAME.DAT"), "upper");
  auto file = MakeFile(dir.File("name.dat"));
  // Exists finds NAME.DAT although it was asked for name.dat, and Open reads that same file.
  EXPECT_TRUE(file->Exists());
  file->Open();
  EXPECT_EQ(ReadAll(*file), "upper");
  file->Close();

  // Creating under the other case replaces that file rather than adding one.
  file->CreateNew();
  file->Write("new", 3);
  file->Close();
  EXPECT_EQ(ReadFileBytes(dir.File("NAME.DAT")), "new");
  EXPECT_FALSE(PathExists(dir.File("name.dat")));
}

// ---- Reads, writes and positions ---------------------------------------------------

TEST(EngineFileTest, ShortReadRaisesReadErrorNamingTheFile) {
  TempDir dir;
  const std::string name = dir.File("short.dat");
  WriteFileBytes(name, "12345");
  auto file = OpenAt(name);
  char buf[10];
  try {
    // Asking for 10 bytes from a 5-byte file raises QUIRAM_READERR, with the path in both
    // ErrorTableName and the message.
    file->Read(buf, 10);
    FAIL() << "short read accepted";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_READERR);
    EXPECT_EQ(e.ErrorTableName, name);
    EXPECT_NE(std::string(e.what()).find("Error reading from the table '" + name + "'"),
              std::string::npos);
  }
  file->Seek(kSeekBegin, 3);
  // With the third argument true, a short read returns its count instead: from offset 3 of 5 bytes
  // it gets 2, and then 0 at the end.
  EXPECT_EQ(file->Read(buf, 10, true), 2);
  EXPECT_EQ(file->Read(buf, 10, true), 0);  // at the end
  file->Close();
  // After Close, reads raise QUIRAM_READERR and writes raise QUIRAM_WRITEERR.
  EXPECT_EQ(CodeOf([&] { file->Read(buf, 1, true); }), QUIRAM_READERR);
  EXPECT_EQ(CodeOf([&] { file->Write(buf, 1); }), QUIRAM_WRITEERR);
}

TEST(EngineFileTest, FailedWriteRaisesWriteErrorNamingTheFile) {
  TempDir dir;
  const std::string name = dir.File("full.dat");
  // A child with a file-size limit of 100 bytes: writing past it fails.
  ChildProcess child([&](ChildProcess::Pipe&) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    auto file = MakeFile(name);
    file->CreateNew();
    // The first 100 bytes fit the limit exactly, so the one byte after them must raise.
    file->Write(std::string(100, 'a').data(), 100);
    try {
      file->Write("b", 1);
    } catch (const EQUIRAMEngineError& e) {
      // The return codes tell the failures apart: 1 for setrlimit, 2 for a wrong error, 3 for a
      // write that did not raise.
      return e.ErrorCode == QUIRAM_WRITEERR && e.ErrorTableName == name ? 0 : 2;
    }
    return 3;
  });
  EXPECT_EQ(child.Join(), 0);
  // The refused byte never reaches the file.
  EXPECT_EQ(ReadFileBytes(name), std::string(100, 'a'));
}

// A table file names itself by its table name in errors.
class NamedFile : public TEngineFile {
 public:
  // Errors take their name from GetFileName, so this override replaces the path in ErrorTableName.
  std::string GetFileName() const override { return "customer"; }
};

TEST(EngineFileTest, ErrorsNameTheFileThroughGetFileName) {
  NamedFile file;
  // The path lies in a directory that does not exist, so Open fails.
  file.FileName = "/nowhere/customer.dat";
  try {
    file.Open();
    FAIL();
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorTableName, "customer");
  }
}

TEST(EngineFileTest, WriteOfZeroBytesTruncatesAtThePosition) {
  TempDir dir;
  auto file = MakeFile(dir.File("t.dat"));
  file->CreateNew();
  file->Write("0123456789", 10);
  EXPECT_EQ(file->Seek(kSeekBegin, 4), 4);
  // A zero-length write cuts the file at the current position: 10 bytes written, position 4, size
  // 4.
  file->Write(nullptr, 0);
  EXPECT_EQ(file->GetSize(), 4);
  EXPECT_EQ(file->Seek(kSeekCurrent, 0), 4);  // GetSize kept the position
  file->Close();
  EXPECT_EQ(ReadFileBytes(dir.File("t.dat")), "0123");
}

TEST(EngineFileTest, HandlesKeepTheirOwnPositions) {
  TempDir dir;
  WriteFileBytes(dir.File("p.dat"), "abcdef");
  auto a = OpenAt(dir.File("p.dat"));
  auto b = OpenAt(dir.File("p.dat"));
  // The two handles share one object, yet a's seek to 4 does not move b, which still reads from
  // offset 0.
  a->Seek(kSeekBegin, 4);
  char c;
  b->Read(&c, 1);
  EXPECT_EQ(c, 'a');
  a->Read(&c, 1);
  EXPECT_EQ(c, 'e');
  // Seek returns the new position, which at the end of the 6-byte file is 6.
  EXPECT_EQ(a->Seek(kSeekEnd, 0), 6);
  // A position never becomes negative.
  EXPECT_EQ(a->Seek(kSeekCurrent, -7), -1);
  // The refused seek, 6 - 7, returned -1 and kept the old position.
  EXPECT_EQ(a->Seek(kSeekCurrent, 0), 6);
}

TEST(EngineFileTest, OffsetsBeyondFourGigabytes) {
  TempDir dir;
  auto file = MakeFile(dir.File("big.dat"));
  file->CreateNew();
  // 5 << 30 is 5368709120, past the 4-gigabyte mark, so positions and sizes need 64 bits.
  const int64_t far = int64_t{5} << 30;
  EXPECT_EQ(file->Seek(kSeekBegin, far), far);
  file->Write("xyz", 3);
  // Writing 3 bytes at that position makes the size far + 3.
  EXPECT_EQ(file->GetSize(), far + 3);
  file->Seek(kSeekBegin, far + 1);
  char buf[2];
  file->Read(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "yz");
  // Lock areas sit just below the largest offset when large files are on.
  const int64_t top = std::numeric_limits<int64_t>::max();
  // The region from top - 65535 for 65535 bytes ends at top, so its last byte is top - 1, and it
  // can be locked and unlocked.
  EXPECT_TRUE(file->LockRegion(true, top - 65535, 65535));
  EXPECT_TRUE(file->LockRegion(false, top - 65535, 65535));
  EXPECT_FALSE(file->LockRegion(true, top, 1));  // would run past the largest offset
}

// ---- Byte-range locks -----------------------------------------------------------------

TEST(EngineFileTest, RegionLocksBetweenTwoHandlesOfOneProcess) {
  // Two handles in one process conflict as two processes would, although plain fcntl record locks
  // are held per process and would not conflict.
  TempDir dir;
  WriteFileBytes(dir.File("l.dat"), "");
  auto a = OpenAt(dir.File("l.dat"));
  auto b = OpenAt(dir.File("l.dat"));
  // a holds bytes 100 to 109. Each request below that touches one of those bytes is refused, and
  // adjacent ranges are granted.
  ASSERT_TRUE(a->LockRegion(true, 100, 10));
  EXPECT_FALSE(b->LockRegion(true, 109, 1));  // one byte of overlap
  // 90 for 11 bytes ends at byte 100, the first byte of a's range.
  EXPECT_FALSE(b->LockRegion(true, 90, 11));
  EXPECT_FALSE(a->LockRegion(true, 100, 10));  // not even twice through one handle
  EXPECT_TRUE(b->LockRegion(true, 110, 5));
  EXPECT_TRUE(b->LockRegion(true, 90, 10));

  // Unlocking needs the exact region; a wrong length keeps the lock.
  EXPECT_FALSE(a->LockRegion(false, 100, 5));
  EXPECT_FALSE(a->LockRegion(false, 101, 9));
  // The failed unlocks left a's lock whole, so byte 104 is still refused.
  EXPECT_FALSE(b->LockRegion(true, 104, 1));
  EXPECT_TRUE(a->LockRegion(false, 100, 10));
  EXPECT_TRUE(b->LockRegion(true, 104, 1));
  EXPECT_FALSE(b->LockRegion(false, 100, 10));  // no longer held
  a->Close();
  EXPECT_FALSE(a->LockRegion(true, 0, 1));  // closed
}

TEST(EngineFileTest, RegionLocksBetweenProcesses) {
  TempDir dir;
  const std::string name = dir.File("l.dat");
  WriteFileBytes(name, "");
  // The child locks bytes 100 to 109 and then steps through the pipe: L once locked, W after a
  // wrong-length unlock fails, U after the real unlock.
  ChildProcess child([&](ChildProcess::Pipe& pipe) {
    auto file = OpenAt(name);
    if (!file->LockRegion(true, 100, 10)) return 1;
    pipe.Signal('L');
    pipe.Wait();
    // Unlocking with another length fails and keeps the lock.
    if (file->LockRegion(false, 100, 9)) return 2;
    pipe.Signal('W');
    pipe.Wait();
    if (!file->LockRegion(false, 100, 10)) return 3;
    pipe.Signal('U');
    pipe.Wait();
    return 0;
  });
  ASSERT_EQ(child.pipe().Wait(), 'L');
  auto file = OpenAt(name);
  struct Case {
    int64_t offset, length;
    bool granted;
  } cases[] = {{109, 1, false}, {90, 11, false}, {50, 200, false},
               {110, 5, true},  {90, 10, true},  {4294967294, 1, true}};
  // Requests that overlap the child's range are refused. Granted ones are released at once, so
  // each case meets only the child's lock.
  for (const Case& c : cases) {
    EXPECT_EQ(file->LockRegion(true, c.offset, c.length), c.granted) << c.offset;
    if (c.granted) {
      EXPECT_TRUE(file->LockRegion(false, c.offset, c.length));
    }
  }
  child.pipe().Signal('G');
  ASSERT_EQ(child.pipe().Wait(), 'W');
  // After the child's wrong-length unlock, its lock still covers byte 100.
  EXPECT_FALSE(file->LockRegion(true, 100, 1));
  child.pipe().Signal('G');
  ASSERT_EQ(child.pipe().Wait(), 'U');
  // Once the child has unlocked, the whole range is free to the parent.
  EXPECT_TRUE(file->LockRegion(true, 100, 10));
  child.pipe().Signal('G');
  EXPECT_EQ(child.Join(), 0);
}

TEST(EngineFileTest, EnterFileHoldsTheSharedObjectAgainstOtherThreads) {
  TempDir dir;
  WriteFileBytes(dir.File("e.dat"), "abc");
  auto a = OpenAt(dir.File("e.dat"));
  auto b = OpenAt(dir.File("e.dat"));
  std::atomic<bool> other_got_it{true};
  {
    // TEngineFileLock enters the shared file object for this scope, and the EnterFile below enters
    // it again from the same thread.
    TEngineFileLock hold(*a);
    a->EnterFile();  // re-entrant
    char c;
    b->Read(&c, 1);  // the same thread may use the object while holding it
    std::thread([&] {
      // try_lock from another thread fails while this thread has the object entered.
      other_got_it = b->File->Lock().try_lock();
      if (other_got_it) b->File->Lock().unlock();
    }).join();
    a->LeaveFile();
  }
  EXPECT_FALSE(other_got_it);
  std::thread([&] {
    other_got_it = b->File->Lock().try_lock();
    if (other_got_it) b->File->Lock().unlock();
  }).join();
  // After both enters are left, another thread can take the lock.
  EXPECT_TRUE(other_got_it);

  // Closing while entered gives the lock back before the object goes away.
  a->EnterFile();
  a->Close();
  a->LeaveFile();
  // a was already closed, so this is the last handle on the shared object.
  b->Close();
}

}  // namespace
}  // namespace quiram
