// The second thread: tasks run in the order posted, and what a task throws
// reaches its future.
#include "support/task_thread.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quiram
