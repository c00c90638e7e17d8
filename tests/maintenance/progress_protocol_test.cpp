// The progress protocol of the maintenance operations: reports only when
// the percentage has grown by the session's step, and a closing 100.
#include "maintenance/progress_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/session.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram::testing {
namespace {

struct ProtocolCase {
  uint64_t items;
  uint32_t step;
  std::vector<int> reports;
};

class ProgressProtocolTest : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ProgressProtocolTest, ReportsByStepAndClosesWithHundred) {
  const ProtocolCase& c = GetParam();
  CursorSession db;
  TDataCursor cursor(db.directory(), "t");
  std::vector<int> reports;
  cursor.SetProgressCallback(
      [&](void*, const std::string& message, int p) {
        EXPECT_EQ(message, "Working");
        reports.push_back(p);
      },
      nullptr);
  TProgressPhase phase(cursor, "Working", c.step);
  for (uint64_t i = 1; i <= c.items; ++i) phase.Item(i, c.items);
  phase.Finish();
  EXPECT_EQ(reports, c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ProgressProtocolTest,
    ::testing::Values(
        // 20 steps (5 %): 20 items report at every item.
        ProtocolCase{20, 5, {5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                             55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
        // 7 items: 14, 28, 42, 57, 71, 85, 100 (each at least 5 above the last).
        ProtocolCase{7, 5, {14, 28, 42, 57, 71, 85, 100}},
        // 1000 items: every 5 % once.
        ProtocolCase{1000, 5, {5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                               55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
        // 3 steps (33 %): 33, 66, 99 and the closing 100.
        ProtocolCase{300, 33, {33, 66, 99, 100}},
        // No steps (100 %): the 100 of the last item only.
        ProtocolCase{10, 100, {100}},
        // Nothing to do: the closing 100 alone.
        ProtocolCase{0, 5, {100}}));

}  // namespace
}  // namespace quiram::testing
