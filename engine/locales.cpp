// The engine's locale list. (Placeholder: only locale 0 until built on ICU.)
#include "engine/data_engine.h"
#include "support/charcase.h"

namespace quiram {

void TDataEngine::BuildLocaleList() {
  locales_.clear();
  locales_.push_back({0, "ANSI Standard", "ANSI"});
}

const std::vector<TLocaleEntry>& TDataEngine::Locales() const { return locales_; }
bool TDataEngine::IsLocaleSupported(uint32_t id) const { return id == 0; }
bool TDataEngine::LocaleExists(std::string_view name) const {
  for (auto& l : locales_)
    if (SameTextNoCase(l.Name, name)) return true;
  return false;
}
uint32_t TDataEngine::LocaleIdOf(std::string_view name) const {
  for (auto& l : locales_)
    if (SameTextNoCase(l.Name, name)) return l.Id;
  return 0;
}
const TLocaleEntry& TDataEngine::LocaleById(uint32_t id) const {
  for (auto& l : locales_)
    if (l.Id == id) return l;
  return locales_.front();
}

}  // namespace quiram
