#include "converter/conversion.h"

#include "components/quiram_table.h"
#include "converter/file_util.h"
#include "converter/ini_file.h"

namespace quiram::converter {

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
  table.UpgradeTable();
  settings.WriteString(kProgramSection, kTableVersionKey, kConvertedVersion);
  // The results are not looked at: a backup that is not there is no error.
  for (const std::string& backup : project.BackupPaths()) DeleteFileByPath(backup);
  return TConvertOutcome::kConverted;
}

}  // namespace quiram::converter
