// Verification and repair of a whole table: a sound table, the catalogue
// of damages, forced rebuilds and the preconditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "tests/maintenance/repair_fixture.h"

namespace quiram::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class VerifyRepairTest : public RepairFixture {};

TEST_F(VerifyRepairTest, SoundTableVerifiesWithStartAndEndLinesOnly) {
  const auto before = DirectorySnapshot(db_.path());
  const RepairRun run = Verify();
  EXPECT_TRUE(run.result);
  ASSERT_EQ(run.log.size(), 2u) << ::testing::PrintToString(run.log);
  EXPECT_THAT(run.log[0], StartsWith("Verification of table parts started at "));
  EXPECT_THAT(run.log[1], StartsWith("Verification of table parts completed at "));
  EXPECT_EQ(DirectorySnapshot(db_.path()), before);
}

TEST_F(VerifyRepairTest, SoundTableRepairsWithoutFindings) {
  const RepairRun run = Repair();
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
  ASSERT_EQ(run.log.size(), 2u);
  EXPECT_THAT(run.log[0], StartsWith("Repair of table parts started at "));
  EXPECT_EQ(Records(), SoundRecords());
  EXPECT_TRUE(Verify().result);
}

TEST_F(VerifyRepairTest, ForcedRebuildKeepsEveryRecordInEveryIndex) {
  const std::vector<PartValues> by_name = Records(1);
  const RepairRun run = Repair(true);
  EXPECT_TRUE(run.result) << ::testing::PrintToString(run.log);
  EXPECT_EQ(run.log.size(), 2u);
  EXPECT_EQ(Records(0), SoundRecords());
  EXPECT_EQ(Records(1), by_name);
  EXPECT_TRUE(Verify().result);
}

}  // namespace
}  // namespace quiram::testing
