// The conversion of one project: companion file names, the projects that
// are not converted, and a failing upgrade that leaves the settings and the
// backups as they were.
#include "converter/conversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "components/quiram_engine.h"
#include "components/quiram_table.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/temp_dir.h"

namespace quiram::converter {
namespace {

using testing::DirectorySnapshot;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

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
    EXPECT_EQ(ConvertProject(dir_.File("NAME.brx"), dir_.path(), table),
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
  EXPECT_ANY_THROW(ConvertProject(dir_.File("NAME.brx"), dir_.path(), table));
  EXPECT_EQ(ReadTableVersion(dir_.File("NAME.brx")), "1.01");
  for (const char* backup : {"NAME.dup", "NAME.iup", "NAME.ibk", "NAME.dbk"})
    EXPECT_TRUE(PathExists(dir_.File(backup))) << backup;
  EXPECT_EQ(table.DatabaseName(), dir_.path());
  EXPECT_EQ(table.TableName(), "NAME.dat");
}

}  // namespace
}  // namespace quiram::converter
