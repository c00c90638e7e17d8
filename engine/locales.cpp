// The engine's locale list: one entry per locale ICU knows a numeric
// identifier for, the German phone-book order as an extra entry, sorted by
// display name, with locale 0 ("ANSI Standard") in front. Built once, on first
// use, and never changed afterwards, so readers need no lock.
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <memory>
#include <set>

#include "engine/data_engine.h"
#include "support/charcase.h"
#include "support/locale_text.h"

namespace quiram {

namespace {

constexpr uint32_t kGermanGermanyLcid = 0x0407;

// A stable three-letter abbreviation: the first two letters of the language
// and the first letter of the country ("ENU" for en_US, "DED" for de_DE).
std::string AbbreviationOf(const char* locale) {
  char language[ULOC_LANG_CAPACITY] = {};
  char country[ULOC_COUNTRY_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(locale, language, sizeof language - 1, &status);
  status = U_ZERO_ERROR;
  uloc_getCountry(locale, country, sizeof country - 1, &status);
  std::string abbreviation(language, std::min<size_t>(2, std::char_traits<char>::length(language)));
  abbreviation += country[0] != '\0' ? country[0] : (language[2] != '\0' ? language[2] : 'X');
  return UpperCase1252(abbreviation);
}

std::u16string DisplayNameOf(const char* locale) {
  UChar name[256];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getDisplayName(locale, "en", name, 256, &status);
  if (U_FAILURE(status) || n <= 0) return {};
  return std::u16string(name, static_cast<size_t>(std::min(n, 255)));
}

struct PendingEntry {
  std::u16string sort_name;
  TLocaleEntry entry;
};

}  // namespace

void TDataEngine::BuildLocaleList() const {
  // Several ICU locales share an identifier (en_AS falls back to the one of
  // en_US): each identifier is listed once, under the locale it stands for.
  std::set<uint32_t> ids;
  const int32_t count = uloc_countAvailable();
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t lcid = uloc_getLCID(uloc_getAvailable(i));
    // Neutral identifiers (no sub-language) name a language, not a locale.
    if (lcid != 0 && (lcid >> 10) != 0) ids.insert(lcid);
  }
  std::vector<PendingEntry> pending;
  for (uint32_t lcid : ids) {
    const std::string locale = IcuLocaleName(lcid);
    if (locale.empty()) continue;
    std::u16string name = DisplayNameOf(locale.c_str());
    if (name.empty()) continue;
    pending.push_back({name, {lcid, FromUtf16(name, 0), AbbreviationOf(locale.c_str())}});
  }
  if (ids.count(kGermanGermanyLcid) != 0) {
    pending.push_back({u"German (German Phone Book)",
                       {kGermanPhoneBookLcid, "German (German Phone Book)", "DEP"}});
  }

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollator, void (*)(UCollator*)> collator(ucol_open("en", &status), ucol_close);
  std::stable_sort(
      pending.begin(), pending.end(), [&](const PendingEntry& a, const PendingEntry& b) {
        if (!collator) return a.sort_name < b.sort_name;
        return ucol_strcoll(collator.get(), a.sort_name.data(),
                            static_cast<int32_t>(a.sort_name.size()), b.sort_name.data(),
                            static_cast<int32_t>(b.sort_name.size())) == UCOL_LESS;
      });

  locales_.clear();
  locales_.reserve(pending.size() + 1);
  locales_.push_back({0, "ANSI Standard", "ANSI"});
  for (PendingEntry& p : pending) locales_.push_back(std::move(p.entry));
}

const std::vector<TLocaleEntry>& TDataEngine::Locales() const {
  std::call_once(locales_built_, [this] { BuildLocaleList(); });
  return locales_;
}

bool TDataEngine::IsLocaleSupported(uint32_t id) const {
  return id == 0 || IsLocaleInstalled(id);
}

bool TDataEngine::LocaleExists(std::string_view name) const {
  for (const TLocaleEntry& l : Locales())
    if (SameTextNoCase(l.Name, name)) return true;
  return false;
}

uint32_t TDataEngine::LocaleIdOf(std::string_view name) const {
  for (const TLocaleEntry& l : Locales())
    if (SameTextNoCase(l.Name, name)) return l.Id;
  return 0;
}

const TLocaleEntry& TDataEngine::LocaleById(uint32_t id) const {
  const std::vector<TLocaleEntry>& list = Locales();
  for (const TLocaleEntry& l : list)
    if (l.Id == id) return l;
  return list.front();
}

}  // namespace quiram
