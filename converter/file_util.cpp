/*
 * Deletes files through the platform file layer, either every match of a wildcard pattern or one
 * exact path. DeleteMatchingFiles splits the pattern at its last slash, lists the absolute parent
 * directory through FindMatches and removes each plain file it finds. DeleteFileByPath checks the
 * path first, so a directory is never removed.
 */
#include "converter/file_util.h"

#include <filesystem>
#include <vector>

#include "support/platform_file.h"

namespace quiram::converter {

namespace {

struct Match {
  std::string name;
  bool directory = false;
};

// The directory entries that match, as a listing of the original platform
// gives them: "." and ".." (directories) included.
std::vector<Match> FindMatches(const std::string& directory, std::string_view pattern) {
  std::vector<Match> matches;
  int error = 0;
  const std::vector<platform::DirEntry> entries =
      platform::ListDirectory(directory, pattern, &error);
  if (error != 0) return matches;
  // The listing leaves out "." and ".."; they are added, as directories, only when the pattern
  // matches them, so "*" yields both while "*.dup" yields neither.
  for (const char* dot : {".", ".."})
    if (platform::WildcardMatch(pattern, dot)) matches.push_back({dot, true});
  for (const platform::DirEntry& entry : entries) matches.push_back({entry.name, entry.directory});
  return matches;
}

}  // namespace

bool DeleteMatchingFiles(std::string_view pattern) {
  const std::string given(pattern);
  const size_t slash = given.rfind('/');
  const std::string directory_as_given =
      slash == std::string::npos ? "" : given.substr(0, slash + 1);
  const std::string name_pattern = slash == std::string::npos ? given : given.substr(slash + 1);

  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(given, ec);
  if (ec) return false;
  const std::string search_directory = full.parent_path().string();

  bool result = false;
  const std::vector<Match> matches = FindMatches(search_directory, name_pattern);
  if (matches.empty()) return false;
  result = true;
  for (const Match& match : matches) {
    if (match.name == "." || match.directory) continue;
    result = platform::RemoveFile(directory_as_given + match.name) == 0;
    if (!result) break;
  }
  return result;
}

bool DeleteFileByPath(const std::string& path) {
  const platform::PathInfo info = platform::StatPath(path);
  if (!info.exists || info.directory) return false;
  return platform::RemoveFile(path) == 0;
}

}  // namespace quiram::converter
