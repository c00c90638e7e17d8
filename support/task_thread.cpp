/*
 * Runs posted tasks one at a time. In the normal build, a worker thread started by the constructor
 * takes packaged tasks from a mutex-guarded queue, and the destructor sets stopping_, wakes it and
 * joins it. The fuzzing build runs each task inside Post.
 */
#include "support/task_thread.h"

#include <utility>

namespace quiram {

#ifdef QUIRAM_FUZZ_DETERMINISTIC

TTaskThread::TTaskThread() = default;

TTaskThread::~TTaskThread() = default;

std::future<void> TTaskThread::Post(std::function<void()> task) {
  std::packaged_task<void()> run(std::move(task));
  std::future<void> done = run.get_future();
  run();
  return done;
}

void TTaskThread::Loop() {}

#else

// thread_ is the last member, so the mutex, queue and flag exist before Loop starts.
TTaskThread::TTaskThread() : thread_([this] { Loop(); }) {}

TTaskThread::~TTaskThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::future<void> TTaskThread::Post(std::function<void()> task) {
  std::packaged_task<void()> run(std::move(task));
  std::future<void> done = run.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(run));
  }
  wake_.notify_one();
  return done;
}

void TTaskThread::Loop() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // The queue is empty here only when stopping, so tasks queued before destruction still run
      // first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The packaged task keeps what the task throws for its future.
    task();
  }
}

#endif

}  // namespace quiram
