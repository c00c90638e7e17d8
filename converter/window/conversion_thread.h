// TConversionThread: the thread on which the window's conversions run, one
// after another, so that the window's event loop goes on while a table is
// upgraded.
//
// The engine wants a session, and everything it opens, on one thread. The
// window reaches the engine only through its table component and the
// default session behind it, and only on this thread: the upgrades run
// here, and when the thread ends it deactivates the default session here
// too, which closes the directories and lock files that the conversions
// kept open. The thread lives as long as the window that owns it.
#pragma once

#include <QThread>
#include <functional>
#include <memory>

namespace quiram::converter {

class TConversionThread {
 public:
  TConversionThread();
  // Waits for the jobs posted so far, deactivates the default session on
  // the thread and ends it.
  ~TConversionThread();
  TConversionThread(const TConversionThread&) = delete;
  TConversionThread& operator=(const TConversionThread&) = delete;

  // Runs `job` on the thread after the jobs posted before it. A job must
  // not let an exception out.
  void Post(std::function<void()> job);

 private:
  QThread thread_;
  // Lives on thread_: jobs are delivered to it as queued calls.
  std::unique_ptr<QObject> context_;
};

}  // namespace quiram::converter
