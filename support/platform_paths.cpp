// The platform layer's paths and names: what a path names, the existing
// name that differs only in case, and directory listings by pattern.

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/charcase.h"
#include "support/platform_file.h"
#include "support/platform_file_internal.h"

namespace quiram::platform {

using namespace internal;

namespace {

// unique_ptr calls this only for a non-null DIR, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The entry of directory whose name equals name without regard to case, or
// the empty text.
std::string FindNoCase(const std::string& directory, const std::string& name) {
  // A directory that cannot be opened counts as no match. Entries come in readdir order, so when
  // several differ from name only in case, the first one listed wins.
  DirPtr dir(::opendir(directory.c_str()));
  if (!dir) return {};
  while (dirent* entry = ::readdir(dir.get())) {
    if (SameTextNoCase(entry->d_name, name)) return entry->d_name;
  }
  return {};
}

}  // namespace

bool internal::Exists(const std::string& path) {
  struct stat st;
  // lstat succeeds on the link itself, so a symbolic link counts even when its target is gone;
  // stat is asked only when lstat fails.
  return ::lstat(path.c_str(), &st) == 0 || ::stat(path.c_str(), &st) == 0;
}

PathInfo StatPath(const std::string& path) {
  PathInfo info;
  struct stat st;
  // A failed stat leaves the info as a default PathInfo holds it. stat follows links, so the
  // answers describe the target. read_only means no write bit for owner, group or others, not a
  // test of access.
  if (::stat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.directory = S_ISDIR(st.st_mode);
  info.read_only = (st.st_mode & kAnyWriteBit) == 0;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  if (OwnersRecorded()) FindRecordedOwner(path, info);
  return info;
}

std::string ResolveExistingName(const std::string& path) {
  // An empty path, or one that already exists, is returned as given.
  if (path.empty() || Exists(path)) return path;
  // Walk the components from the root, replacing each one that is missing by
  // an entry that differs only in case.
  std::string resolved;
  size_t pos = 0;
  if (path[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;
    std::string candidate = resolved.empty() || resolved.back() == '/' ? resolved + component
                                                                       : resolved + "/" + component;
    // "." and ".." are kept as written. A missing component is replaced by its case-insensitive
    // match in the directory built so far ("." for a relative start). Example: with a/Data.DB on
    // disk, a/data.db becomes a/Data.DB. If any component has no match, the caller's path comes
    // back unchanged.
    if (component != "." && component != ".." && !Exists(candidate)) {
      std::string match = FindNoCase(resolved.empty() ? "." : resolved, component);
      if (match.empty()) return path;
      candidate =
          resolved.empty() || resolved.back() == '/' ? resolved + match : resolved + "/" + match;
    }
    resolved = std::move(candidate);
  }
  return Exists(resolved) ? resolved : path;
}

// Example: "*.DB" against "t.db". The star records resume 0, and "." fails on "t", so the star
// retries from n 1. There ".DB" matches case-folded, and the final check finds p at the pattern's
// end.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point for the last "*".
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || UpperChar1252(pattern[p]) == UpperChar1252(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<DirEntry> ListDirectory(const std::string& directory, std::string_view pattern,
                                    int* error) {
  std::vector<DirEntry> entries;
  if (error) *error = 0;
  // An empty directory lists the current one. A failure to open gives no entries and -errno in
  // *error; otherwise *error stays 0. An entry whose stat fails still appears, with the flags and
  // size of a default PathInfo.
  DirPtr dir(::opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir) {
    if (error) *error = -errno;
    return entries;
  }
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(pattern, name)) continue;
    PathInfo info =
        StatPath((directory.empty() ? std::string(".") : directory) + "/" + std::string(name));
    entries.push_back({std::string(name), info.directory, info.read_only, info.size});
  }
  return entries;
}

}  // namespace quiram::platform
