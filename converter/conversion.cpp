#include "converter/conversion.h"

#include "components/quiram_table.h"
#include "converter/file_util.h"
#include "converter/ini_file.h"

namespace quiram::converter {

std::string CompanionFileName(std::string_view settings_path, std::string_view extension) {
  std::string name(
      settings_path.substr(0, settings_path.size() - std::min<size_t>(3, settings_path.size())));
  name += extension;
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string ReadTableVersion(const std::string& settings_path) {
  return TIniFile(settings_path).ReadString(kProgramSection, kTableVersionKey, "");
}

void WriteTableVersion(const std::string& settings_path, std::string_view version) {
  TIniFile(settings_path).WriteString(kProgramSection, kTableVersionKey, version);
}

TConvertOutcome ConvertProject(const std::string& settings_path,
                               const std::string& project_directory, TQUIRAMTable& table) {
  TIniFile settings(settings_path);
  if (settings.ReadString(kProgramSection, kTableVersionKey, "") != kConvertibleVersion)
    return TConvertOutcome::kNotConvertible;
  table.SetDatabaseName(project_directory);
  table.SetTableName(CompanionFileName(settings_path, "dat"));
  table.UpgradeTable();
  settings.WriteString(kProgramSection, kTableVersionKey, kConvertedVersion);
  for (const char* extension : kDeletedBackupExtensions)
    DeleteMatchingFiles(CompanionFileName(settings_path, extension));
  return TConvertOutcome::kConverted;
}

}  // namespace quiram::converter
