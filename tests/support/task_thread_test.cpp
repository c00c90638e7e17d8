// The second thread: tasks run in the order posted, RunBoth runs its two
// parts at once and hands back what either threw.
#include "support/task_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace quiram {
namespace {

TEST(TaskThread, RunsTasksInOrderAndKeepsTheirFailures) {
  std::vector<int> seen;
  std::future<void> failed;
  {
    TTaskThread worker;
    for (int i = 0; i < 50; ++i) worker.Post([&seen, i] { seen.push_back(i); });
    failed = worker.Post([] { throw std::runtime_error("task failed"); });
    // The thread's end waits for every task posted.
  }
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(TaskThread, RunBothWaitsForBothAndRethrows) {
  TTaskThread worker;
  std::atomic<int> done{0};
  worker.RunBoth([&] { ++done; }, [&] { ++done; });
  EXPECT_EQ(done.load(), 2);

  // A failure on either side reaches the caller once both have ended.
  EXPECT_THROW(worker.RunBoth([] { throw std::logic_error("here"); }, [&] { ++done; }),
               std::logic_error);
  EXPECT_EQ(done.load(), 3);
  EXPECT_THROW(worker.RunBoth([&] { ++done; }, [] { throw std::runtime_error("beside"); }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 4);
  // The thread goes on taking tasks after a failure.
  worker.RunBoth([&] { ++done; }, [&] { ++done; });
  EXPECT_EQ(done.load(), 6);
}

}  // namespace
}  // namespace quiram
