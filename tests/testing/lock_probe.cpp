/*
 * Opens the file read-only on a descriptor of its own, asks F_OFD_GETLK whether a write lock over
 * the range would conflict, closes the descriptor and turns the kernel's answer into a HeldLock.
 */
#include "tests/testing/lock_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace quiram::testing {

HeldLock ProbeLock(const std::string& path, uint64_t offset, uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;
  int rc = ::fcntl(fd, F_OFD_GETLK, &request);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("F_OFD_GETLK failed on " + path);
  HeldLock result;
  // F_UNLCK back means no lock conflicts with the range; otherwise l_start and l_len describe the
  // first conflicting lock.
  if (request.l_type == F_UNLCK) return result;
  result.held = true;
  result.start = static_cast<uint64_t>(request.l_start);
  result.length = static_cast<uint64_t>(request.l_len);
  return result;
}

}  // namespace quiram::testing
