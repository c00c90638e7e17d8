#include "engine/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <set>
#include <sstream>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/session.h"
#include "tests/testing/child_process.h"
#include "tests/testing/error_code.h"
#include "tests/testing/fake_table.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::ChildProcess;
using testing::CodeOf;
using testing::FakeTableJournal;
using testing::TempDir;

// The bytes of a lock file listing `names` under `counter`.
std::string LockFileImage(int32_t counter, const std::vector<std::string>& names) {
  std::string entries;
  for (const std::string& name : names) {
    entries += static_cast<char>(name.size());
    entries += name;
  }
  std::string image(8, '\0');
  const uint32_t length = static_cast<uint32_t>(entries.size() + 4);
  for (int i = 0; i < 4; ++i) {
    image[i] = static_cast<char>((static_cast<uint32_t>(counter) >> (8 * i)) & 0xFF);
    image[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return image + entries;
}

std::vector<std::string> SlotNames(const TDataDirectoryLocks& locks) {
  std::vector<std::string> names;
  for (const auto& table : locks.Tables()) names.push_back(table->TableName());
  return names;
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallFakeTables(&journal_);
    session_ = Engine().CreateSession();
  }
  void TearDown() override {
    Engine().FreeSession(session_);
    testing::InstallFakeTables(nullptr);
  }

  TDataDirectory* Open(const std::string& path) { return session_->OpenDirectory("db", path); }
  std::string LockFile() const { return dir_.File(kLockFileName); }

  TempDir dir_;
  FakeTableJournal journal_;
  TDataSession* session_ = nullptr;
};

TEST(LockFileFormat, ChangeCounterWrapsToOne) {
  EXPECT_EQ(NextChangeCounter(0), 1);
  EXPECT_EQ(NextChangeCounter(1), 2);
  EXPECT_EQ(NextChangeCounter(INT32_MAX), 1);
}

TEST_F(LockFileTest, OpeningCreatesTheFileWithOneSlotPerExistingTable) {
  testing::WriteFileBytes(dir_.File("orders.dat"), "x");
  testing::WriteFileBytes(dir_.File("Customer.DAT"), "x");
  testing::WriteFileBytes(dir_.File("notes.txt"), "x");
  std::filesystem::create_directory(dir_.File("archive.dat"));

  TDataDirectory* directory = Open(dir_.path());
  EXPECT_FALSE(directory->ReadOnly());
  EXPECT_EQ(directory->ListTables(), (std::vector<std::string>{"Customer", "orders"}));
  EXPECT_EQ(testing::ReadFileBytes(LockFile()), LockFileImage(1, {"Customer", "orders"}));
  EXPECT_EQ(SlotNames(*directory->Locks()), (std::vector<std::string>{"Customer", "orders"}));
  EXPECT_EQ(directory->Locks()->ChangeCounter(), 1);
}

TEST_F(LockFileTest, NewTableAppendsASlotThatAnotherProcessSees) {
  testing::WriteFileBytes(dir_.File("first.dat"), "x");
  // The peer starts before this process opens anything, so it has its own
  // descriptors and locks.
  ChildProcess peer([&](ChildProcess::Pipe& pipe) {
    pipe.Wait();
    TDataSession* s = Engine().CreateSession();
    TDataDirectoryLocks& locks = *s->OpenDirectory("db", dir_.path())->Locks();
    if (SlotNames(locks) != std::vector<std::string>{"first"}) return 1;
    pipe.Signal();
    pipe.Wait();
    TDataTableLocks* second = locks.TableLocksFor("SECOND");
    if (second->Slot() != 2 || second->TableName() != "second") return 2;
    if (locks.ChangeCounter() != 2 || locks.Tables().size() != 2) return 3;
    return 0;
  });

  TDataDirectory* directory = Open(dir_.path());
  peer.pipe().Signal();
  ASSERT_EQ(peer.pipe().Wait(), '!');
  TDataTableLocks* second = directory->Locks()->TableLocksFor("second");
  EXPECT_EQ(second->Slot(), 2u);
  EXPECT_EQ(directory->Locks()->TableLocksFor("First")->Slot(), 1u);
  EXPECT_EQ(testing::ReadFileBytes(LockFile()), LockFileImage(2, {"first", "second"}));
  peer.pipe().Signal();
  EXPECT_EQ(peer.Join(), 0);
  // The peer found the slot and wrote nothing.
  EXPECT_EQ(testing::ReadFileBytes(LockFile()), LockFileImage(2, {"first", "second"}));
}

// The entries of a lock file image, in slot order.
std::vector<std::string> EntriesOf(const std::string& image) {
  std::vector<std::string> names;
  for (size_t pos = 8; pos < image.size();) {
    const size_t n = static_cast<uint8_t>(image[pos]);
    names.push_back(image.substr(pos + 1, n));
    pos += 1 + n;
  }
  return names;
}

TEST_F(LockFileTest, ProcessesOpeningAndAddingTablesAtOnceAgreeOnSlots) {
  testing::WriteFileBytes(dir_.File("base.dat"), "x");
  constexpr int kProcesses = 4;
  constexpr int kTables = 15;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>([&, p](ChildProcess::Pipe& pipe) {
      pipe.Wait();  // all start together, racing to create the lock file
      TDataSession* s = Engine().CreateSession();
      TDataDirectory* directory = s->OpenDirectory("db", dir_.path());
      if (directory->ReadOnly()) return 1;
      std::string report;
      std::vector<std::string> names = {"common"};
      for (int i = 0; i < kTables; ++i)
        names.push_back("p" + std::to_string(p) + "t" + std::to_string(i));
      for (const std::string& name : names)
        report +=
            name + " " + std::to_string(directory->Locks()->TableLocksFor(name)->Slot()) + "\n";
      testing::WriteFileBytes(dir_.File("report" + std::to_string(p)), report);
      return 0;
    }));
  }
  for (auto& child : children) child->pipe().Signal();
  for (auto& child : children) EXPECT_EQ(child->Join(), 0);

  const std::vector<std::string> entries = EntriesOf(testing::ReadFileBytes(LockFile()));
  ASSERT_EQ(entries.size(), 2u + kProcesses * kTables);
  EXPECT_EQ(entries[0], "base");
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size());
  // Every process got the slot the file gives the name.
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream report(testing::ReadFileBytes(dir_.File("report" + std::to_string(p))));
    std::string name;
    size_t slot = 0;
    int lines = 0;
    while (report >> name >> slot) {
      ASSERT_GE(slot, 1u);
      ASSERT_LE(slot, entries.size());
      EXPECT_EQ(entries[slot - 1], name);
      ++lines;
    }
    EXPECT_EQ(lines, 1 + kTables);
  }
}

// A process that creates the lock file can lose it to an opener between the
// creation and its lock, leaving the file empty; the first slot then lists
// the directory's tables first, as the creation would have.
TEST_F(LockFileTest, AnEmptyLockFileIsFilledFromTheDirectoryByTheFirstNewSlot) {
  testing::WriteFileBytes(dir_.File("base.dat"), "x");
  testing::WriteFileBytes(LockFile(), "");
  TDataDirectory* directory = Open(dir_.path());
  ASSERT_FALSE(directory->ReadOnly());
  EXPECT_EQ(directory->Locks()->TableLocksFor("new")->Slot(), 2u);
  EXPECT_EQ(EntriesOf(testing::ReadFileBytes(LockFile())),
            (std::vector<std::string>{"base", "new"}));
  EXPECT_EQ(directory->Locks()->TableLocksFor("base")->Slot(), 1u);
}

TEST_F(LockFileTest, ExistingFileIsReadNotRewritten) {
  testing::WriteFileBytes(dir_.File("zeta.dat"), "x");
  testing::WriteFileBytes(LockFile(), LockFileImage(INT32_MAX, {"old", "zeta"}));
  TDataDirectory* directory = Open(dir_.path());
  EXPECT_EQ(SlotNames(*directory->Locks()), (std::vector<std::string>{"old", "zeta"}));
  EXPECT_EQ(directory->Locks()->TableLocksFor("zeta")->Slot(), 2u);
  EXPECT_EQ(testing::ReadFileBytes(LockFile()), LockFileImage(INT32_MAX, {"old", "zeta"}));
  // The next rewrite wraps the counter.
  EXPECT_EQ(directory->Locks()->TableLocksFor("new")->Slot(), 3u);
  EXPECT_EQ(testing::ReadFileBytes(LockFile()), LockFileImage(1, {"old", "zeta", "new"}));
}

TEST_F(LockFileTest, ReadOnlyLockFileMakesTheDatabaseReadOnly) {
  testing::WriteFileBytes(dir_.File("listed.dat"), "x");
  testing::WriteFileBytes(LockFile(), LockFileImage(5, {"listed"}));
  ASSERT_EQ(chmod(LockFile().c_str(), 0444), 0);

  TDataDirectory* directory = Open(dir_.path());
  EXPECT_TRUE(directory->ReadOnly());
  EXPECT_TRUE(directory->Locks()->Unusable());
  // Reads work: a table opens (read-only) and finds its slot.
  TDirectoryTable* table = directory->OpenSharedTable("listed", false);
  EXPECT_TRUE(table->ReadOnly());
  ASSERT_NE(table->TableLocks(), nullptr);
  EXPECT_EQ(table->TableLocks()->Slot(), 1u);
  // Locks succeed without locking.
  EXPECT_TRUE(table->TableLocks()->WriteLock(true));
  table->TableLocks()->WriteUnlock(true);

  for (auto change : std::vector<std::function<void()>>{
           [&] { directory->CreateSharedTable("fresh", [](TDirectoryTable&) {}); },
           [&] { directory->DeleteTable("other"); },
           [&] { directory->CopyTable("other", *directory, "copy"); }}) {
    EXPECT_EQ(CodeOf(change), QUIRAM_OSEACCES);
  }
  // A table the file does not list gets a slot here only; the file stays.
  EXPECT_NE(directory->Locks()->TableLocksFor("unlisted"), nullptr);
  EXPECT_EQ(testing::ReadFileBytes(LockFile()), LockFileImage(5, {"listed"}));
}

// A table list that does not read was cut off while being written (a crash,
// a power cut): nobody writes it now. With no other user it is made anew;
// while another user has it open, the database is read-only for this session
// and the file stays as it is.
TEST_F(LockFileTest, DamagedLockFileIsMadeAnewUnlessAnotherUserHasItOpen) {
  struct Case {
    const char* what;
    std::string image;
  };
  std::string entry_past_end = LockFileImage(3, {"abc"});
  entry_past_end[8] = 9;  // the name claims 9 bytes, 3 follow
  const std::vector<Case> cases = {
      {"length beyond the file", LockFileImage(3, {"abc"}).substr(0, 10)},
      {"entry past the end", entry_past_end},
      {"shorter than the header", std::string("\x01\x00\x00", 3)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::WriteFileBytes(dir.File("abc.dat"), "x");
    testing::WriteFileBytes(dir.File(kLockFileName), c.image);
    TDataDirectory* directory = session_->OpenDirectory("db", dir.path());
    EXPECT_FALSE(directory->ReadOnly()) << c.what;
    EXPECT_EQ(SlotNames(*directory->Locks()), (std::vector<std::string>{"abc"})) << c.what;
    EXPECT_EQ(testing::ReadFileBytes(dir.File(kLockFileName)), LockFileImage(1, {"abc"})) << c.what;

    // Damaged again while this session has it open: another session keeps
    // away from it.
    testing::WriteFileBytes(dir.File(kLockFileName), c.image);
    TDataSession* other = Engine().CreateSession();
    TDataDirectory* second = other->OpenDirectory("db", dir.path());
    EXPECT_TRUE(second->ReadOnly()) << c.what;
    EXPECT_TRUE(second->Locks()->Tables().empty()) << c.what;
    Engine().FreeSession(other);
    session_->CloseDirectory(directory);
    EXPECT_EQ(testing::ReadFileBytes(dir.File(kLockFileName)), c.image) << c.what;
  }
}

TEST_F(LockFileTest, LockFileDamagedWhileOpenRaisesAReadError) {
  TDataDirectory* directory = Open(dir_.path());
  std::string damaged = LockFileImage(7, {"a"});
  damaged[5] = 0x10;  // L now claims 4096 more bytes than the file holds
  testing::WriteFileBytes(LockFile(), damaged);
  try {
    directory->Locks()->TableLocksFor("a");
    FAIL() << "no error raised";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_READERR);
    EXPECT_EQ(e.ErrorDatabaseName, dir_.path());
  }
  // The write lock of the lock file was given back.
  EXPECT_FALSE(directory->Locks()->LockFileWriteLocked());
  EXPECT_TRUE(directory->Locks()->Tables().empty());
}

TEST_F(LockFileTest, TheDatabaseHoldsAtMost4096Tables) {
  // The in-memory database keeps this quick.
  TDataDirectory* directory = session_->OpenDirectory("Memory", "full");
  EXPECT_TRUE(directory->IsMemory());
  TDataDirectoryLocks& locks = *directory->Locks();
  for (uint32_t i = 1; i <= kMaxTableSlots; ++i)
    ASSERT_EQ(locks.TableLocksFor("t" + std::to_string(i))->Slot(), i);
  try {
    locks.TableLocksFor("one too many");
    FAIL() << "no error raised";
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_EQ(e.ErrorCode, QUIRAM_DATABASEFULL);
    EXPECT_EQ(e.MessageText(), "The database 'Memory' is full and cannot contain any more tables");
  }
  EXPECT_EQ(locks.Tables().size(), kMaxTableSlots);
  EXPECT_FALSE(locks.LockFileWriteLocked());
  // Known tables are still found.
  EXPECT_EQ(locks.TableLocksFor("T4096")->Slot(), 4096u);
}

}  // namespace
}  // namespace quiram
