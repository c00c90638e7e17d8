// Runs a piece of a test in a real child process (fork), for behaviour that
// only shows between processes: sharing, byte-range locks, lock files.
//
//   ChildProcess child([&](ChildProcess::Pipe& pipe) {
//     ... open a file, take a lock ...
//     pipe.Signal('L');          // tell the parent the lock is held
//     pipe.Wait();               // wait until the parent says go on
//     return 0;                  // the child's exit code
//   });
//   child.pipe().Wait();         // parent waits for 'L'
//   ... check from the parent ...
//   child.pipe().Signal('G');
//   EXPECT_EQ(child.Join(), 0);
//
// The child never returns into the test framework: it exits with the code
// the function returns (or 99 after an uncaught exception).
#pragma once

#include <functional>

namespace quiram::testing {

class ChildProcess {
 public:
  // Two pipes, one each way; each end sends or waits for single bytes.
  class Pipe {
   public:
    void Signal(char c = '!');
    // Waits for one byte; returns it, or 0 when the other side went away.
    char Wait();

   private:
    friend class ChildProcess;
    int read_fd_ = -1;
    int write_fd_ = -1;
  };

  explicit ChildProcess(std::function<int(Pipe&)> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  Pipe& pipe() { return parent_pipe_; }
  // Waits for the child and returns its exit code (-1 if it was killed).
  int Join();

 private:
  int pid_ = -1;
  Pipe parent_pipe_;
};

}  // namespace quiram::testing
