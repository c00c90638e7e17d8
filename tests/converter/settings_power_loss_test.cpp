// The settings file's stamp under a power cut at each of its operations:
// afterwards the file holds its old bytes or its new ones, never a torn or
// empty file, and never none at all.
#include <gtest/gtest.h>

#include <string>

#include "converter/conversion.h"
#include "support/database_error.h"
#include "tests/testing/power_cut.h"
#include "tests/testing/temp_dir.h"

namespace quiram::converter {
namespace {

using testing::PowerCut;
using testing::PowerLoss;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Long enough to take more than one sector.
std::string Settings(const std::string& version) {
  return "[Program]\r\nTableVersion=" + version + "\r\n[Notes]\r\nText=" + std::string(1500, 'x') +
         "\r\n";
}

TEST(SettingsPowerLossTest, TheStampIsTheOldFileOrTheNewOneAtEveryCut) {
  int64_t operations = 0;
  {
    TempDir dir;
    WriteFileBytes(dir.File("NAME.brx"), Settings("1.01"));
    PowerCut cut(dir.path());
    WriteTableVersion(dir.File("NAME.brx"), "2.0");
    operations = cut.Operations();
  }
  // The temporary file's create, write and sync, the rename, the directory sync.
  ASSERT_EQ(operations, 5);
  int stamped = 0;
  for (const PowerLoss loss : testing::kAllPowerLosses) {
    for (int64_t at = 1; at <= operations; ++at) {
      for (uint32_t seed = 0;
           seed < (loss == PowerLoss::kTearUnsynced || loss == PowerLoss::kTearSector ? 8u : 1u);
           ++seed) {
        SCOPED_TRACE(std::string(testing::PowerLossName(loss)) + " at operation " +
                     std::to_string(at) + " seed " + std::to_string(seed));
        TempDir dir;
        const std::string path = dir.File("NAME.brx");
        WriteFileBytes(path, Settings("1.01"));
        {
          PowerCut cut(dir.path());
          cut.CutAt(at, loss, seed);
          EXPECT_THROW(WriteTableVersion(path, "2.0"), EDatabaseError);
          cut.Restore();
        }
        const std::string after = ReadFileBytes(path);
        if (after == Settings("2.0")) {
          ++stamped;
        } else {
          EXPECT_EQ(after, Settings("1.01"));
          // The user's next try stamps it.
          WriteTableVersion(path, "2.0");
          EXPECT_EQ(ReadFileBytes(path), Settings("2.0"));
        }
      }
    }
  }
  EXPECT_GT(stamped, 0);
}

}  // namespace
}  // namespace quiram::converter
