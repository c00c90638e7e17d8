/*
 * Derives a project's absolute settings path, directory and table name once, from the settings
 * file's path. Companion names replace that path's last three characters with an extension.
 * CompanionPath joins the directory and the bare name, adding a slash only when the directory does
 * not already end in one, so "/" gives "/AB.dat".
 */
#include "converter/project.h"

#include <algorithm>
#include <filesystem>

namespace quiram::converter {

namespace {

constexpr std::string_view kDataExtension = "dat";

// Appended piece by piece: g++ 12 reports a false overlap in `a + '/' + b`.
std::string JoinPath(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

std::string CompanionFileName(std::string_view settings_path, std::string_view extension) {
  std::string name(
      settings_path.substr(0, settings_path.size() - std::min<size_t>(3, settings_path.size())));
  name += extension;
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

TProject::TProject(std::string_view settings_path)
    : settings_file_(std::filesystem::absolute(std::filesystem::path(settings_path)).string()) {
  directory_ = std::filesystem::path(settings_file_).parent_path().string();
  if (directory_.empty()) directory_.push_back('/');
  // The data file's name less its ".dat".
  const std::string data = CompanionFileName(settings_file_, kDataExtension);
  // For "/p/AB.brx" the data name is "AB.dat"; dropping four characters leaves "AB", and a name
  // shorter than four characters becomes empty instead of underflowing.
  table_name_ = data.substr(0, data.size() - std::min(data.size(), kDataExtension.size() + 1));
}

std::string TProject::CompanionName(std::string_view extension) const {
  return CompanionFileName(settings_file_, extension);
}

std::string TProject::CompanionPath(std::string_view extension) const {
  return JoinPath(directory_, CompanionName(extension));
}

}  // namespace quiram::converter
