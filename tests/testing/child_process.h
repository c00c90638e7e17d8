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
//
// A built program runs the same way, its standard streams on files:
//
//   const ProgramRun r = RunProgram(QUIRAMTOOL_PATH, {"info", dir, "t"});
//   EXPECT_EQ(r.exit_code, 0) << r.err;
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// What a program run as a child process did.
struct ProgramRun {
  int exit_code = -1;  // -1: ended by a signal
  bool hung = false;   // killed for running longer than its limit
  std::string out;
  std::string err;
};

// Starts `program` with `args`, its standard input, output and error on the
// named files (input "" reads nothing; error may name a terminal); returns
// the child's process id.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& in_path, const std::string& out_path,
                   const std::string& err_path);
// Waits for a started program: its exit code, -1 when a signal ended it.
int WaitForProgram(pid_t pid);
// Runs `program` to its end with `input` on its standard input and returns
// its exit code, output and error; a run longer than `limit` is killed and
// reported hung.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "",
                      std::chrono::seconds limit = std::chrono::seconds(600));

}  // namespace quiram::testing
