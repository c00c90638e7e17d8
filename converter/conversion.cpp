#include "converter/conversion.h"

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/file_util.h"
#include "converter/ini_file.h"
#include "engine/session.h"

namespace quiram::converter {

namespace {

// Keeps a session's private directory on a project's directory while it
// lives and gives the earlier value back on every path.
class TPrivateDirectoryScope {
 public:
  TPrivateDirectoryScope(TQUIRAMSession& session, const std::string& directory)
      : session_(session), saved_(session.PrivateDir()) {
    // With its separator, so that the engine's trimming keeps a name that
    // ends in a blank.
    std::string with_separator = directory;
    if (with_separator.back() != '/') with_separator.push_back('/');
    // A cut name would send the temporary files elsewhere: such a directory
    // leaves the private directory as it was.
    if (with_separator.size() <= kMaxPrivateDirectory) session_.SetPrivateDir(with_separator);
  }
  ~TPrivateDirectoryScope() { session_.SetPrivateDir(saved_); }
  TPrivateDirectoryScope(const TPrivateDirectoryScope&) = delete;
  TPrivateDirectoryScope& operator=(const TPrivateDirectoryScope&) = delete;

 private:
  TQUIRAMSession& session_;
  std::string saved_;
};

}  // namespace

std::string ReadTableVersion(const std::string& settings_path) {
  return TIniFile(settings_path).ReadString(kProgramSection, kTableVersionKey, "");
}

void WriteTableVersion(const std::string& settings_path, std::string_view version) {
  TIniFile(settings_path).WriteString(kProgramSection, kTableVersionKey, version);
}

TConvertOutcome ConvertProject(const TProject& project, TQUIRAMTable& table) {
  TIniFile settings(project.SettingsFile());
  if (settings.ReadString(kProgramSection, kTableVersionKey, "") != kConvertibleVersion)
    return TConvertOutcome::kNotConvertible;
  table.SetDatabaseName(project.Directory());
  table.SetTableName(project.CompanionName("dat"));
  {
    const TPrivateDirectoryScope on_project(TQUIRAMSession::SessionByName(table.SessionName()),
                                            project.Directory());
    table.UpgradeTable();
  }
  settings.WriteString(kProgramSection, kTableVersionKey, kConvertedVersion);
  // The results are not looked at: a backup that is not there is no error.
  for (const std::string& backup : project.BackupPaths()) DeleteFileByPath(backup);
  return TConvertOutcome::kConverted;
}

}  // namespace quiram::converter
