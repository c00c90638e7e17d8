/*
 * Gives tests a scratch directory, whole-file reads and writes, a forked helper process talking
 * over pipes, and a way to run a built program with its standard streams on files. TempDir makes
 * the directory with mkdtemp and removes everything under it when destroyed. ChildProcess forks in
 * its constructor, and parent and child each keep one read end and one write end. Join closes the
 * parent's write end before it reaps, so a child blocked in Wait wakes up. RunProgram chains
 * TempDir, StartProgram and a polling wait: the input goes to a file first, and the program's two
 * output files are read back before the directory goes away.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {

// mkdtemp replaces the six X's in place, so the string's own buffer must be writable. On failure
// nothing is created and the constructor throws.
TempDir::TempDir() {
  std::string pattern = "/tmp/quiram-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The top directory gets its owner rights back first, so remove_all can list and delete its
// entries even if a test narrowed its mode. Both calls report through ec, so the destructor never
// throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // trunc replaces any earlier content. A failure to open or write raises nothing.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // If the file could not be opened, the inserted buffer yields no characters, so the answer is an
  // empty string.
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::string MakeDirectoryOfLength(const std::string& parent, size_t length) {
  std::string path = parent;
  if (path.size() >= length) throw std::invalid_argument("the parent is long already");
  while (path.size() < length) {
    // Names of at most 200 bytes, and never a last one of none.
    const size_t room = length - path.size() - 1;
    // Keeping two bytes back stops a 200-byte name from leaving room for only "/". For example, if
    // 202 bytes are missing, room is 201 and n is 199, which leaves 2 bytes for a last name of 1.
    // From a 23-byte parent to a length of 267: room 243 gives a 200-byte name (224 bytes), then
    // room 42 gives 42 (267 bytes).
    const size_t n = room <= 200 ? room : std::min<size_t>(200, room - 2);
    path += "/" + std::string(n, 'd');
    std::filesystem::create_directory(path);
  }
  return path;
}

void ChildProcess::Pipe::Signal(char c) {
  // Only a write interrupted by a signal is retried; any other error drops the byte silently.
  while (write(write_fd_, &c, 1) < 0 && errno == EINTR) {
  }
}

char ChildProcess::Pipe::Wait() {
  char c = 0;
  ssize_t n;
  while ((n = read(read_fd_, &c, 1)) < 0 && errno == EINTR) {
  }
  // End of file (the other side closed its end) and a read error both give 0, the same as a
  // received 0 byte.
  return n == 1 ? c : 0;
}

ChildProcess::ChildProcess(std::function<int(Pipe&)> body) {
  int to_child[2], to_parent[2];
  // O_CLOEXEC keeps these ends out of any program either process later execs.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Flushing every stdio stream before fork keeps buffered output from being written twice, once
  // by each process.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    Pipe child_pipe;
    child_pipe.read_fd_ = to_child[0];
    child_pipe.write_fd_ = to_parent[1];
    // 99 stays the exit code when body throws, whatever the exception.
    int code = 99;
    try {
      code = body(child_pipe);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child process: %s\n", e.what());
    } catch (...) {
    }
    // _exit ends the child without running atexit handlers or the static destructors copied from
    // the test process.
    _exit(code);
  }
  // Closing the child's ends here lets the parent's Wait see end of file once the child has
  // exited.
  close(to_child[0]);
  close(to_parent[1]);
  parent_pipe_.read_fd_ = to_parent[0];
  parent_pipe_.write_fd_ = to_child[1];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Join();
  if (parent_pipe_.read_fd_ >= 0) close(parent_pipe_.read_fd_);
  if (parent_pipe_.write_fd_ >= 0) close(parent_pipe_.write_fd_);
}

int ChildProcess::Join() {
  // A child already joined, or never started, gives -1.
  if (pid_ <= 0) return -1;
  if (parent_pipe_.write_fd_ >= 0) {
    // In this order the child is reaped only after it can no longer block on us, which avoids a
    // deadlock in waitpid.
    close(parent_pipe_.write_fd_);  // a child waiting for us sees the end
    parent_pipe_.write_fd_ = -1;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // With pid_ at -1, the destructor and any second Join do nothing more.
  pid_ = -1;
  // A child killed by a signal gives -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& in_path, const std::string& out_path,
                   const std::string& err_path) {
  // execv takes non-const char*, so the program and the arguments are copied into strings whose
  // buffers live until the exec.
  std::vector<std::string> copies = args;
  std::string path = program;
  std::vector<char*> argv{path.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // An empty in_path reads from /dev/null. Exit code 126 means a stream file could not be
    // opened, and 127 means execv failed.
    const int in = open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitForProgram(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, std::chrono::seconds limit) {
  TempDir io;
  WriteFileBytes(io.File("in"), input);
  const pid_t pid = StartProgram(program, args, io.File("in"), io.File("out"), io.File("err"));
  ProgramRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait polls every 2 ms. Past the deadline the child is killed and reaped and hung is set,
  // and because it died by a signal, exit_code becomes -1.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Both files are read after the child has ended and before io removes them on return.
  run.out = ReadFileBytes(io.File("out"));
  run.err = ReadFileBytes(io.File("err"));
  return run;
}

}  // namespace quiram::testing
