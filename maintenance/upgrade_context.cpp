#include "maintenance/upgrade_context.h"

#include "engine/data_engine.h"
#include "storage/data_file_format.h"

namespace quiram {

void TUpgradeContext::Raise(uint16_t code) const {
  Engine().RaiseError(code, {.database = database, .table = table});
}

void TUpgradeContext::Encrypt(uint8_t* data, size_t length) const {
  Engine().EncryptBuffer(password->Context(), data, length);
}

void TUpgradeContext::Log(const std::string& message) const {
  cursor->ReportLog(message.substr(0, 255));
}

std::string CurrentVersionName() {
  return TDataEngine::VersionName(kDataFileVersion);
}

std::string UpgradedToLatest() {
  return " upgraded to latest table version " + CurrentVersionName();
}

void TPhaseProgress::Item(uint64_t i) {
  if (items_ == 0) return;
  const double percent = static_cast<double>(i) / static_cast<double>(items_) * 100.0;
  const auto p = static_cast<uint16_t>(percent);
  if (p >= context_.progress_step + last_) {
    context_.cursor->ReportProgress(message_.substr(0, 255), p);
    last_ = p;
  }
}

void TPhaseProgress::Finish() {
  if (last_ != 100) {
    context_.cursor->ReportProgress(message_.substr(0, 255), 100);
    last_ = 100;
  }
}

}  // namespace quiram
