/*
 * Forwards an upgrade's errors, encryption and log lines to the engine and the cursor, and builds
 * the current version's name for its messages.
 */
#include "maintenance/upgrade_context.h"

#include "engine/data_engine.h"
#include "storage/data_file_format.h"

namespace quiram {

void TUpgradeContext::Raise(uint16_t code) const {
  Engine().RaiseError(code, {.database = database, .table = table});
}

void TUpgradeContext::Encrypt(uint8_t* data, size_t length) const {
  // Dereferences `password`, so it may be called only when Encrypted() is true.
  Engine().EncryptBuffer(password->Context(), data, length);
}

void TUpgradeContext::Log(const std::string& message) const {
  cursor->ReportLog(message.substr(0, 255));
}

std::string CurrentVersionName() {
  return TDataEngine::VersionName(kCurrentTableVersion);
}

std::string UpgradedToLatest() {
  return " upgraded to latest table version " + CurrentVersionName();
}

}  // namespace quiram
