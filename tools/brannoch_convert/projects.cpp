/*
 * Turns the paths given on the command line into a list of absolute, lexically normalized
 * settings-file paths. A file is kept only if its name matches the settings mask. A directory adds
 * the matching regular files it holds, either directly or through its whole tree. The std::set
 * drops a project reached by two paths and gives the sorted order of the result.
 */
#include "tools/brannoch_convert/projects.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "converter/conversion.h"
#include "support/platform_file.h"

namespace quiram::brannoch {

namespace fs = std::filesystem;

std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error, std::vector<std::string>* notes) {
  std::set<std::string> found;
  // Returns whether the file matched, so each directory's loop can tell an empty directory from
  // one that holds projects.
  auto take = [&](const fs::path& file) {
    if (!platform::WildcardMatch(converter::kSettingsMask, file.filename().string())) return false;
    found.insert(fs::absolute(file).lexically_normal().string());
    return true;
  };
  for (const std::string& given : paths) {
    std::error_code ec;
    const fs::path path(given);
    const fs::file_status status = fs::status(path, ec);
    // A status error counts the same as a missing path. Any projects already collected are
    // discarded, because the result is empty.
    if (ec || !fs::exists(status)) {
      if (error) *error = "no such file or directory: " + given;
      return {};
    }
    if (!fs::is_directory(status)) {
      if (!platform::WildcardMatch(converter::kSettingsMask, path.filename().string())) {
        // A table's file, most likely: the project is its settings file.
        fs::path settings = path;
        // For a table's file such as NAME.dat, the message names NAME.brx only when that file
        // exists beside it.
        settings.replace_extension(".brx");
        if (error) {
          *error = fs::is_regular_file(settings, ec)
                       ? given + " is not a project; its settings file is " + settings.string()
                       : given +
                             " is not a project: a project is given by its settings file "
                             "NAME.brx or by a directory";
        }
        return {};
      }
      found.insert(fs::absolute(path).lexically_normal().string());
      continue;
    }
    bool any = false;
    if (recursive) {
      // Subdirectories that deny permission are skipped. Any other iteration error ends the walk
      // quietly and keeps what was found so far.
      for (auto it = fs::recursive_directory_iterator(
               path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) any |= take(it->path());
    } else {
      for (const auto& entry : fs::directory_iterator(path, ec))
        if (entry.is_regular_file(ec)) any |= take(entry.path());
    }
    if (!any && notes != nullptr)
      notes->push_back(recursive ? "no projects (*.brx) in " + given + " or below it"
                                 : "no projects (*.brx) directly in " + given +
                                       "; --recursive also takes its subdirectories");
  }
  return {found.begin(), found.end()};
}

}  // namespace quiram::brannoch
