// A project as the conversion sees it: the settings file NAME.brx and the
// files named after it. Every name a conversion needs (the directory, the
// table's name, the full paths of the table files and of the backups) is
// computed here once, from the settings file's path, and passed down, so
// that no later step depends on the process's working directory.
#pragma once

#include <string>
#include <string_view>

namespace quiram::converter {

// The bare name of a companion file of the project whose settings file is
// `settings_path`: the path without its last three characters, `extension`
// (three letters, no dot) appended, then only the part after the last
// separator. "/proj/NAME.brx" with "dat" gives "NAME.dat".
std::string CompanionFileName(std::string_view settings_path, std::string_view extension);

class TProject {
 public:
  // `settings_path` names NAME.brx; a relative path is made absolute
  // against the working directory here, once (this may raise).
  explicit TProject(std::string_view settings_path);

  // The settings file's absolute path.
  const std::string& SettingsFile() const { return settings_file_; }
  // The directory that holds the settings file and the table: absolute,
  // without a trailing separator unless it is the root "/".
  const std::string& Directory() const { return directory_; }
  // NAME: the table's name without directory and extension.
  const std::string& TableName() const { return table_name_; }

  // NAME.extension, the bare name (`extension` without its dot).
  std::string CompanionName(std::string_view extension) const;
  // The full path of NAME.extension in Directory().
  std::string CompanionPath(std::string_view extension) const;

 private:
  std::string settings_file_;
  std::string directory_;
  std::string table_name_;
};

}  // namespace quiram::converter
