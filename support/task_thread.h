// TTaskThread: a second thread for work that can run beside the caller's,
// such as sorting keys or hashing records while the caller reads on.
//
// Tasks run one at a time in the order they were posted. A task must not
// touch what the caller touches meanwhile, and it does not call into the
// engine (errors, files, caches): it computes, or writes files of its own,
// and tells the caller what happened through its result.
//
// The fuzzing build runs each task at once on the caller's thread, so that a
// run takes the same paths each time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quiram {

class TTaskThread {
 public:
  TTaskThread();
  // Runs the tasks still waiting, then ends the thread.
  ~TTaskThread();
  TTaskThread(const TTaskThread&) = delete;
  TTaskThread& operator=(const TTaskThread&) = delete;

  // Queues `task`. The future is ready when it has run; get() rethrows what
  // it threw.
  std::future<void> Post(std::function<void()> task);

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quiram
