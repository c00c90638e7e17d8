// A fresh directory under /tmp for one test, removed with everything in it
// when the object goes away.
#pragma once

#include <cstddef>
#include <string>

namespace quiram::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's path, without a trailing separator.
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes bytes to a file, replacing it; reads a whole file (empty if missing).
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
bool PathExists(const std::string& path);

// Makes directories below `parent` until the path of the deepest is
// exactly `length` bytes long, and returns it (each name at most 200 bytes).
std::string MakeDirectoryOfLength(const std::string& parent, size_t length);

}  // namespace quiram::testing
