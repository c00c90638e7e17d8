// The conversion of one project: companion file names and paths, the
// projects that are not converted, a failing upgrade that leaves the
// settings and the backups as they were, a conversion that does not depend
// on the working directory, which backups go and which stay, and the owner
// of every file it writes.
#include "converter/conversion.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/temp_dir.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram::converter {
namespace {

// The backups a clean conversion deletes; the BLOB file's stay.
constexpr const char* kDeletedBackupExtensions[] = {"dup", "iup", "ibk", "dbk"};

using testing::DirectorySnapshot;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// A version 1.04 table of `n` records: ID i, a name and a memo of a few
// BLOB blocks, with a primary and a secondary index.
testing::OldTable OldSample(int n) {
  testing::OldTable t;
  t.version = 2;
  t.fields = {testing::OldField{"ID", 6}, testing::OldField{"Name", 1, 0, 20},
              testing::OldField{"Notes", 3, 22}};
  for (int i = 1; i <= n; ++i)
    t.records.push_back({{testing::OldI32(i), testing::OldText("name " + std::to_string(i)),
                          std::string(900 + 37 * i, static_cast<char>('a' + i % 26))}});
  t.indexes = {testing::OldIndex{"", {1}, true}, testing::OldIndex{"ByName", {2}}};
  return t;
}

// The same table with record 5's ID given to record 6 as well: the final
// repair's index rebuild takes one of the two out of the table (a finding
// it mends, with the record saved to NAME.lost).
testing::OldTable OldSampleWithADuplicateKey(int n) {
  testing::OldTable t = OldSample(n);
  t.records[5].values[0] = testing::OldI32(5);
  return t;
}

// The IDs and notes of every record, in primary-index order.
std::vector<std::pair<int32_t, std::string>> Contents(TQUIRAMTable& table) {
  std::vector<std::pair<int32_t, std::string>> rows;
  table.Open();
  TDataCursor& cursor = *table.Cursor();
  for (bool more = cursor.First(); more; more = cursor.Next()) {
    int32_t id = 0;
    cursor.GetFieldValue(1, reinterpret_cast<uint8_t*>(&id));
    const std::vector<uint8_t> notes = cursor.ReadBlobValue(3);
    rows.emplace_back(id, std::string(notes.begin(), notes.end()));
  }
  table.Close();
  return rows;
}

TEST(CompanionFileNameTest, DropsTheSettingsExtensionAndTheDirectory) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  const Case cases[] = {
      {"/proj/NAME.brx", "dat", "NAME.dat"}, {"/proj/NAME.brx", "dup", "NAME.dup"},
      {"/NAME.brx", "dat", "NAME.dat"},  // a project in the root
      {"NAME.brx", "iup", "NAME.iup"},       {"C:\\Proj\\NAME.brx", "dat", "NAME.dat"},
      {"/a.b/x.brx", "dbk", "x.dbk"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompanionFileName(c.path, c.extension), c.expected) << c.path;
}

TEST(ProjectTest, NamesEveryCompanionByItsFullPath) {
  struct Case {
    const char* path;
    const char* directory;
    const char* table;
    const char* base;
  };
  const Case cases[] = {
      {"/proj/NAME.brx", "/proj", "NAME", "/proj/NAME"},
      {"/NAME.brx", "/", "NAME", "/NAME"},  // a project in the root
      {"/a.b/x y .brx", "/a.b", "x y ", "/a.b/x y "},
      {"/p/A?*.brx", "/p", "A?*", "/p/A?*"},  // no pattern: ordinary characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const TProject project(c.path);
    EXPECT_EQ(project.SettingsFile(), c.path);
    EXPECT_EQ(project.Directory(), c.directory);
    EXPECT_EQ(project.TableName(), c.table);
    EXPECT_EQ(project.CompanionName("dat"), std::string(c.table) + ".dat");
    EXPECT_EQ(project.CompanionPath("blb"), std::string(c.base) + ".blb");
    EXPECT_EQ(project.CompanionPath("dup"), std::string(c.base) + ".dup");
  }
}

TEST(ProjectTest, ARelativePathIsTakenAgainstTheWorkingDirectoryOnce) {
  TempDir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const TProject project("sub/NAME.brx");
  std::filesystem::current_path(saved);
  EXPECT_EQ(project.SettingsFile(), dir.File("sub/NAME.brx"));
  EXPECT_EQ(project.Directory(), dir.File("sub"));
  EXPECT_EQ(project.CompanionPath("dup"), dir.File("sub/NAME.dup"));
}

class ConvertProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    std::filesystem::current_path(saved_);
    FinalizeComponents();
  }

  TempDir dir_;
  std::filesystem::path saved_;
};

TEST_F(ConvertProjectTest, OnlyTableVersion101IsConvertedAndNothingElseIsTouched) {
  const std::string settings[] = {
      "[Program]\r\nTableVersion=1.1\r\n",
      "[Program]\r\nTableVersion=2.0\r\n",
      "[Program]\r\nTableVersion=1.01a\r\n",
      "[Other]\r\nTableVersion=1.01\r\n",
      "",
  };
  for (const std::string& text : settings) {
    WriteFileBytes(dir_.File("NAME.brx"), text);
    WriteFileBytes(dir_.File("NAME.dup"), "backup");
    const auto before = DirectorySnapshot(dir_.path());
    TQUIRAMTable table;
    EXPECT_EQ(Convert(TProject(dir_.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome,
              TConvertOutcome::kNotConvertible)
        << text;
    EXPECT_EQ(DirectorySnapshot(dir_.path()), before) << text;
    EXPECT_FALSE(PathExists(dir_.File("quiram.lck"))) << text;
  }
}

TEST_F(ConvertProjectTest, AFailingUpgradeKeepsTheVersionAndTheBackups) {
  // The settings say 1.01, but the table's data file is missing.
  WriteFileBytes(dir_.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
  for (const char* backup : {"NAME.dup", "NAME.iup", "NAME.ibk", "NAME.dbk"})
    WriteFileBytes(dir_.File(backup), "backup");
  TQUIRAMTable table;
  EXPECT_ANY_THROW(
      Convert(TProject(dir_.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome);
  EXPECT_EQ(ReadTableVersion(dir_.File("NAME.brx")), "1.01");
  for (const char* backup : {"NAME.dup", "NAME.iup", "NAME.ibk", "NAME.dbk"})
    EXPECT_TRUE(PathExists(dir_.File(backup))) << backup;
  EXPECT_EQ(table.DatabaseName(), dir_.path());
  EXPECT_EQ(table.TableName(), "NAME.dat");
}

TEST_F(ConvertProjectTest, AnOldTableIsUpgradedStampedAndOnlyTheFourBackupsDeleted) {
  const testing::OldTable old = OldSample(30);
  testing::WriteOldTable(dir_.File("NAME"), old);
  WriteFileBytes(dir_.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\nOther=kept\r\n");
  for (const char* backup : {"NAME.ibk", "NAME.dbk", "NAME.bbk"})
    WriteFileBytes(dir_.File(backup), "earlier rebuild");
  TQUIRAMTable table;
  EXPECT_EQ(Convert(TProject(dir_.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome,
            TConvertOutcome::kConverted);
  EXPECT_EQ(ReadFileBytes(dir_.File("NAME.brx")),
            "[Program]\r\nTableVersion=2.0\r\nOther=kept\r\n");
  for (const char* gone : {"NAME.dup", "NAME.iup", "NAME.ibk", "NAME.dbk"})
    EXPECT_FALSE(PathExists(dir_.File(gone))) << gone;
  for (const char* kept : {"NAME.bup", "NAME.bbk", "quiram.lck"})
    EXPECT_TRUE(PathExists(dir_.File(kept))) << kept;

  const auto rows = Contents(table);
  ASSERT_EQ(rows.size(), old.records.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, static_cast<int32_t>(i + 1));
    EXPECT_EQ(rows[i].second, *old.records[i].values[2]);
  }

  // Converted once, the project is no longer at 1.01.
  EXPECT_EQ(Convert(TProject(dir_.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome,
            TConvertOutcome::kNotConvertible);
}

TEST_F(ConvertProjectTest, FromAnotherWorkingDirectoryExactlyTheProjectsOwnBackupsAreDeleted) {
  // "A?" is a name, not a pattern: the neighbour AB's backups are not its own.
  const testing::OldTable old = OldSample(8);
  testing::WriteOldTable(dir_.File("A?"), old);
  WriteFileBytes(dir_.File("A?.brx"), "[Program]\r\nTableVersion=1.01\r\n");
  for (const char* own : {"A?.ibk", "A?.dbk"}) WriteFileBytes(dir_.File(own), "own");
  for (const char* extension : kDeletedBackupExtensions)
    WriteFileBytes(dir_.File(std::string("AB.") + extension), "neighbour");
  // A project whose name differs only in case is another project.
  for (const char* extension : {"ibk", "dbk"})
    WriteFileBytes(dir_.File(std::string("a?.") + extension), "neighbour");
  // The working directory holds files of the project's names too.
  TempDir elsewhere;
  for (const char* extension : kDeletedBackupExtensions)
    WriteFileBytes(elsewhere.File(std::string("A?.") + extension), "elsewhere");
  std::filesystem::current_path(elsewhere.path());
  const auto before = DirectorySnapshot(elsewhere.path());
  const std::string private_dir = DefaultSession().PrivateDir();

  TQUIRAMTable table;
  int reports = 0;
  bool untouched_while_upgrading = true;
  // The upgrade's new files are being written while it reports progress:
  // none of them is in the working directory.
  table.OnUpgradeProgress = [&](TComponent&, const std::string&, uint16_t) {
    ++reports;
    untouched_while_upgrading &= DirectorySnapshot(elsewhere.path()) == before;
  };
  EXPECT_EQ(Convert(TProject(dir_.File("A?.brx")), DefaultSession(), {.table = &table}).outcome,
            TConvertOutcome::kConverted);
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(untouched_while_upgrading);
  EXPECT_EQ(DirectorySnapshot(elsewhere.path()), before);
  EXPECT_EQ(DefaultSession().PrivateDir(), private_dir);

  EXPECT_EQ(ReadTableVersion(dir_.File("A?.brx")), "2.0");
  for (const char* extension : kDeletedBackupExtensions) {
    EXPECT_FALSE(PathExists(dir_.File(std::string("A?.") + extension))) << extension;
    EXPECT_EQ(ReadFileBytes(dir_.File(std::string("AB.") + extension)), "neighbour") << extension;
  }
  for (const char* extension : {"ibk", "dbk"})
    EXPECT_EQ(ReadFileBytes(dir_.File(std::string("a?.") + extension)), "neighbour") << extension;
  EXPECT_TRUE(PathExists(dir_.File("A?.bup")));
  const auto rows = Contents(table);
  ASSERT_EQ(rows.size(), old.records.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, static_cast<int32_t>(i + 1));
    EXPECT_EQ(rows[i].second, *old.records[i].values[2]);
  }
}

TEST_F(ConvertProjectTest, ADirectoryTooLongForAPrivateDirectoryIsStillConverted) {
  // Cut to fit, the private directory would name a directory that is not there.
  const std::string directory = testing::MakeDirectoryOfLength(dir_.path(), 267);
  const testing::OldTable old = OldSample(3);
  testing::WriteOldTable(directory + "/NAME", old);
  WriteFileBytes(directory + "/NAME.brx", "[Program]\r\nTableVersion=1.01\r\n");
  TQUIRAMTable table;
  EXPECT_EQ(Convert(TProject(directory + "/NAME.brx"), DefaultSession(), {.table = &table}).outcome,
            TConvertOutcome::kConverted);
  EXPECT_EQ(ReadTableVersion(directory + "/NAME.brx"), "2.0");
  EXPECT_FALSE(PathExists(directory + "/NAME.dup"));
  EXPECT_EQ(Contents(table).size(), old.records.size());
}

// Makes the calling process the superuser of a user namespace of its own,
// mapped to its own user and group, where it may change its root directory.
// False where the system refuses such namespaces.
bool BecomeRootOfOwnNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const auto write = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.close();
    return !out.fail();
  };
  return write("/proc/self/setgroups", "deny") &&
         write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

TEST_F(ConvertProjectTest, AProjectInTheFileSystemRoot) {
  testing::WriteOldTable(dir_.File("NAME"), OldSample(5));
  WriteFileBytes(dir_.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
  // The project directory becomes the root of a child process. Only the
  // superuser may change a process's root directory: another user's child
  // becomes the superuser of a user namespace of its own first (CI runs as
  // root, where the case runs as it is).
  testing::ChildProcess child([&](testing::ChildProcess::Pipe&) {
    testing::ForgetInheritedFiles();
    if (::geteuid() != 0 && !BecomeRootOfOwnNamespace()) return 78;
    if (::chroot(dir_.path().c_str()) != 0 || ::chdir("/") != 0) return 77;
    TQUIRAMTable table;
    Convert(TProject("/NAME.brx"), DefaultSession(), {.table = &table}).outcome;
    if (table.DatabaseName() != "/" || table.TableName() != "NAME.dat") return 2;
    return ReadTableVersion("/NAME.brx") == "2.0" ? 0 : 3;
  });
  const int rc = child.Join();
  if (rc == 78) GTEST_SKIP() << "this system gives no user namespace to change the root in";
  ASSERT_NE(rc, 77) << "the child could not change its root directory";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadTableVersion(dir_.File("NAME.brx")), "2.0");
  EXPECT_TRUE(PathExists(dir_.File("quiram.lck")));
  EXPECT_FALSE(PathExists(dir_.File("NAME.dup")));
}

// The upgrade's backup names, in the case of their letters: NAME.DUP of a
// table copied from a system that ignores case is the table's own, and is
// replaced; nAME.dup is another project's, where case makes names differ,
// and is never removed: the conversion is refused and changes nothing.
TEST_F(ConvertProjectTest, ABackupNameDifferingInCaseIsTheTablesOwnOnlyByItsTablesName) {
  struct Case {
    const char* existing;
    bool converts;
  };
  const Case cases[] = {
      {"NAME.DUP", true}, {"NAME.Iup", true}, {"nAME.dup", false}, {"name.iup", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    testing::WriteOldTable(dir.File("NAME"), OldSample(6));
    WriteFileBytes(dir.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    WriteFileBytes(dir.File(c.existing), "earlier");
    const auto before = DirectorySnapshot(dir.path());
    TQUIRAMTable table;
    if (c.converts) {
      EXPECT_EQ(
          Convert(TProject(dir.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome,
          TConvertOutcome::kConverted);
      // Replaced by this upgrade's backup: no two names that differ in case.
      EXPECT_FALSE(PathExists(dir.File(c.existing)));
    } else {
      EXPECT_THROW(
          Convert(TProject(dir.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome,
          EQUIRAMEngineError);
      auto after = DirectorySnapshot(dir.path());
      std::erase_if(after, [](const auto& file) { return file.first == "quiram.lck"; });
      EXPECT_EQ(after, before);
    }
    FinalizeComponents();
  }
}

TEST_F(ConvertProjectTest, WhenTheRepairMendedAnythingEveryOriginalIsKept) {
  const testing::OldTable old = OldSampleWithADuplicateKey(12);
  testing::WriteOldTable(dir_.File("NAME"), old);
  WriteFileBytes(dir_.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
  for (const char* backup : {"NAME.ibk", "NAME.dbk"}) WriteFileBytes(dir_.File(backup), "rebuild");
  TQUIRAMTable table;
  const TConversion conversion =
      Convert(TProject(dir_.File("NAME.brx")), DefaultSession(), {.table = &table});
  EXPECT_EQ(conversion.outcome, TConvertOutcome::kConverted);
  EXPECT_GT(conversion.Mended(), 0u);
  EXPECT_EQ(ReadTableVersion(dir_.File("NAME.brx")), "2.0");
  EXPECT_EQ(conversion.kept_backups,
            (std::vector<std::string>{dir_.File("NAME.dup"), dir_.File("NAME.iup"),
                                      dir_.File("NAME.bup")}));
  for (const char* kept : {"NAME.dup", "NAME.iup", "NAME.bup", "NAME.ibk", "NAME.dbk"})
    EXPECT_TRUE(PathExists(dir_.File(kept))) << kept;
  // The originals are the old files, byte for byte.
  TempDir original;
  testing::WriteOldTable(original.File("NAME"), old);
  EXPECT_EQ(ReadFileBytes(dir_.File("NAME.dup")), ReadFileBytes(original.File("NAME.dat")));
  EXPECT_EQ(ReadFileBytes(dir_.File("NAME.iup")), ReadFileBytes(original.File("NAME.idx")));
  EXPECT_EQ(ReadFileBytes(dir_.File("NAME.bup")), ReadFileBytes(original.File("NAME.blb")));
  EXPECT_EQ(Contents(table).size(), old.records.size() - 1);
}

// A cut between the upgrade and the stamp (the process ends as the upgrade
// logs its last line): the next conversion finds the table current, stamps
// it and keeps every backup, mended or not, since it cannot know what the
// cut-off run's repair found.
TEST_F(ConvertProjectTest, APowerCutBeforeTheStampLeavesTheBackupsToTheNextRun) {
  const testing::OldTable tables[] = {OldSampleWithADuplicateKey(12), OldSample(12)};
  for (const testing::OldTable& old : tables) {
    TempDir dir;
    testing::WriteOldTable(dir.File("NAME"), old);
    WriteFileBytes(dir.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    testing::ChildProcess cut([&](testing::ChildProcess::Pipe&) {
      testing::ForgetInheritedFiles();
      TQUIRAMTable table;
      table.OnUpgradeLog = [](TComponent&, const std::string& message) {
        if (message.rfind("Upgrade of table NAME to version 4.00 completed at ", 0) == 0)
          ::_exit(42);
      };
      Convert(TProject(dir.File("NAME.brx")), DefaultSession(), {.table = &table}).outcome;
      return 1;
    });
    ASSERT_EQ(cut.Join(), 42);
    EXPECT_EQ(ReadTableVersion(dir.File("NAME.brx")), "1.01");
    for (const char* backup : {"NAME.dup", "NAME.iup", "NAME.bup"})
      ASSERT_TRUE(PathExists(dir.File(backup))) << backup;

    TQUIRAMTable table;
    const TConversion again =
        Convert(TProject(dir.File("NAME.brx")), DefaultSession(), {.table = &table});
    EXPECT_EQ(again.outcome, TConvertOutcome::kAlreadyCurrent);
    EXPECT_FALSE(again.upgrade.converted);
    EXPECT_EQ(ReadTableVersion(dir.File("NAME.brx")), "2.0");
    EXPECT_EQ(again.kept_backups,
              (std::vector<std::string>{dir.File("NAME.dup"), dir.File("NAME.iup"),
                                        dir.File("NAME.bup")}));
    for (const char* backup : {"NAME.dup", "NAME.iup", "NAME.bup"})
      EXPECT_TRUE(PathExists(dir.File(backup))) << backup;
    FinalizeComponents();
  }
}

// Every file the conversion writes belongs to the data file's owner and has
// its mode. The files are given to that user by `give` (a real change of
// owner, or one the platform layer's owners record stands in for); owners
// and modes are read through the platform layer.
void ExpectEveryFileKeepsTheOwnerAndModeOfTheDataFile(
    const std::function<void(const std::string& path, uid_t, gid_t, mode_t)>& give) {
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 4322;
  const testing::OldTable tables[] = {OldSample(10), OldSampleWithADuplicateKey(10)};
  for (const testing::OldTable& old : tables) {
    TempDir dir;
    testing::WriteOldTable(dir.File("NAME"), old);
    WriteFileBytes(dir.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    for (const char* name : {"NAME.dat", "NAME.idx", "NAME.blb", "NAME.brx"})
      give(dir.File(name), kUser, kGroup, 0664);
    // The process's umask would give new files 0644.
    const mode_t saved_mask = ::umask(022);
    TQUIRAMTable table;
    // Once the new data file is in place (the original kept as NAME.dup),
    // it and the marker beside it are the user's already.
    int looked = 0;
    table.OnUpgradeProgress = [&](TComponent&, const std::string&, uint16_t) {
      if (!PathExists(dir.File("NAME.uip")) || !PathExists(dir.File("NAME.dup"))) return;
      ++looked;
      for (const char* name : {"NAME.uip", "NAME.dat", "NAME.dup"}) {
        const platform::PathInfo info = platform::StatPath(dir.File(name));
        ASSERT_TRUE(info.exists) << name;
        EXPECT_EQ(info.owner, kUser) << name;
        EXPECT_EQ(info.mode & 07777, 0664u) << name;
      }
    };
    const TConversion conversion =
        Convert(TProject(dir.File("NAME.brx")), DefaultSession(), {.table = &table});
    ::umask(saved_mask);
    EXPECT_EQ(conversion.outcome, TConvertOutcome::kConverted);
    EXPECT_GT(looked, 0);
    EXPECT_TRUE(PathExists(dir.File("quiram.lck")));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      const platform::PathInfo info = platform::StatPath(entry.path().string());
      ASSERT_TRUE(info.exists);
      EXPECT_EQ(info.owner, kUser);
      EXPECT_EQ(info.group, kGroup);
      // The lost-and-found file keeps its own, closer mode.
      if (name != "NAME.lost") {
        EXPECT_EQ(info.mode & 07777, 0664u);
      }
    }
    FinalizeComponents();
  }
}

TEST_F(ConvertProjectTest, EveryFileItWritesKeepsTheOwnerAndModeOfTheDataFile) {
  // Giving a file to another user needs root; CI runs as root, where this
  // case must run. The case below makes the same condition for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ExpectEveryFileKeepsTheOwnerAndModeOfTheDataFile(
      [](const std::string& path, uid_t user, gid_t group, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), user, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      });
}

TEST_F(ConvertProjectTest, EveryFileItWritesKeepsTheRecordedOwnerAndModeOfTheDataFile) {
  testing::ScopedFileOwners owners;
  ExpectEveryFileKeepsTheOwnerAndModeOfTheDataFile(
      [](const std::string& path, uid_t user, gid_t group, mode_t mode) {
        ASSERT_EQ(platform::SetOwnerAndMode(path, user, group, mode), 0);
      });
}

// The bytes of the files directly in `dir`.
uint64_t BytesIn(const std::string& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

// The space the check asks for covers what the conversion really adds to
// its directory at its fullest: tables of every earlier version, with and
// without BLOB fields, index files and encryption, and a large one.
TEST_F(ConvertProjectTest, TheSpaceEstimateCoversWhatTheConversionWritesAtItsPeak) {
  std::vector<std::pair<std::string, testing::OldTable>> tables;
  for (uint8_t version = 0; version <= 5; ++version) {
    testing::OldTable t = OldSample(40);
    t.version = version;
    if (version % 2 == 1) t.password = "pw";
    tables.emplace_back("v" + std::to_string(version), t);
  }
  testing::OldTable no_blobs = OldSample(300);
  no_blobs.fields.pop_back();
  for (testing::OldRecord& r : no_blobs.records) r.values.pop_back();
  tables.emplace_back("no BLOB fields", no_blobs);
  testing::OldTable no_index = OldSample(50);
  no_index.indexes.clear();
  tables.emplace_back("no index file", no_index);
  testing::OldTable odd_blocks = OldSample(50);
  odd_blocks.blob_block_size = 509;
  tables.emplace_back("odd BLOB block size", odd_blocks);
  testing::OldTable large;
  large.version = 3;
  large.fields = {testing::OldField{"ID", 6}, testing::OldField{"Name", 1, 0, 40},
                  testing::OldField{"Notes", 3, 22}};
  for (int i = 1; i <= 20000; ++i)
    large.records.push_back({{testing::OldI32(i), testing::OldText("name " + std::to_string(i)),
                              std::string(600 + i % 700, static_cast<char>('a' + i % 26))}});
  large.indexes = {testing::OldIndex{"", {1}, true}, testing::OldIndex{"ByName", {2}}};
  tables.emplace_back("large", large);

  DefaultSession().SetActive(true);
  DefaultSession().AddPassword("pw");
  for (const auto& [name, old] : tables) {
    SCOPED_TRACE(name);
    TempDir dir;
    testing::WriteOldTable(dir.File("NAME"), old);
    WriteFileBytes(dir.File("NAME.brx"), "[Program]\r\nTableVersion=1.01\r\n");
    const TProject project(dir.File("NAME.brx"));
    const TConversion check =
        Convert(project, DefaultSession(), {.dry_run = true, .count_records = true});
    ASSERT_EQ(check.outcome, TConvertOutcome::kConverted);
    const uint64_t before = BytesIn(dir.path());
    // Files only grow between deletes: the directory is at its fullest
    // just before a delete, a rename or a write, or at the end.
    uint64_t peak = before;
    testing::ScopedFileFault watch([&](platform::FileCall, const std::string&) {
      peak = std::max(peak, BytesIn(dir.path()));
      return 0;
    });
    TQUIRAMTable table;
    ASSERT_EQ(Convert(project, DefaultSession(), {.table = &table}).outcome,
              TConvertOutcome::kConverted);
    peak = std::max(peak, BytesIn(dir.path()));
    const uint64_t added = peak - before;
    std::printf("space %-20s old files %10llu  peak added %10llu  estimate %10llu\n", name.c_str(),
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(added),
                static_cast<unsigned long long>(check.space_needed));
    EXPECT_GE(check.space_needed, added);
    // Not so far above it that a disk with room enough is refused.
    EXPECT_LE(check.space_needed, 2 * added + (uint64_t{512} << 10));
  }
}

}  // namespace
}  // namespace quiram::converter
