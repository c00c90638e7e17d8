#include "support/locale_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "support/charcase.h"

namespace quiram {

namespace {

// ---- Code pages ---------------------------------------------------------------

// The code pages table text may be stored in. Index 0 is the default.
constexpr const char* kCodePages[] = {
    "windows-1252", "windows-1250", "windows-1251", "windows-1253", "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "windows-874",
};
constexpr size_t kCodePageCount = std::size(kCodePages);
enum CodePageIndex : uint8_t {
  kCp1252,
  kCp1250,
  kCp1251,
  kCp1253,
  kCp1254,
  kCp1255,
  kCp1256,
  kCp1257,
  kCp1258,
  kCp874,
};

struct LanguageCodePage {
  uint16_t language;  // primary language (low 10 bits of the LCID)
  CodePageIndex code_page;
};

// The code page of each primary language that does not use windows-1252.
constexpr LanguageCodePage kLanguageCodePages[] = {
    {0x01, kCp1256},  // Arabic
    {0x02, kCp1251},  // Bulgarian
    {0x05, kCp1250},  // Czech
    {0x08, kCp1253},  // Greek
    {0x0D, kCp1255},  // Hebrew
    {0x0E, kCp1250},  // Hungarian
    {0x15, kCp1250},  // Polish
    {0x18, kCp1250},  // Romanian
    {0x19, kCp1251},  // Russian
    {0x1A, kCp1250},  // Croatian, Serbian and Bosnian (Latin)
    {0x1B, kCp1250},  // Slovak
    {0x1C, kCp1250},  // Albanian
    {0x1E, kCp874},   // Thai
    {0x1F, kCp1254},  // Turkish
    {0x20, kCp1256},  // Urdu
    {0x22, kCp1251},  // Ukrainian
    {0x23, kCp1251},  // Belarusian
    {0x24, kCp1250},  // Slovenian
    {0x25, kCp1257},  // Estonian
    {0x26, kCp1257},  // Latvian
    {0x27, kCp1257},  // Lithuanian
    {0x28, kCp1251},  // Tajik
    {0x29, kCp1256},  // Persian
    {0x2A, kCp1258},  // Vietnamese
    {0x2C, kCp1254},  // Azerbaijani (Latin)
    {0x2F, kCp1251},  // Macedonian
    {0x3F, kCp1251},  // Kazakh
    {0x40, kCp1251},  // Kyrgyz
    {0x42, kCp1250},  // Turkmen
    {0x43, kCp1254},  // Uzbek (Latin)
    {0x44, kCp1251},  // Tatar
    {0x50, kCp1251},  // Mongolian
    {0x6D, kCp1251},  // Bashkir
    {0x80, kCp1256},  // Uyghur
    {0x85, kCp1251},  // Sakha
    {0x8C, kCp1256},  // Dari
    {0x92, kCp1256},  // Central Kurdish
};

// Cyrillic variants of languages whose primary entry above is Latin.
constexpr struct {
  uint16_t lcid;
  CodePageIndex code_page;
} kCyrillicVariants[] = {
    {0x0C1A, kCp1251}, {0x1C1A, kCp1251}, {0x201A, kCp1251}, {0x281A, kCp1251},
    {0x301A, kCp1251}, {0x082C, kCp1251}, {0x0843, kCp1251},
};

CodePageIndex CodePageIndexOf(uint32_t lcid) {
  const uint16_t lang_id = static_cast<uint16_t>(lcid & 0xFFFF);
  for (const auto& variant : kCyrillicVariants)
    if (variant.lcid == lang_id) return variant.code_page;
  const uint16_t primary = lang_id & 0x3FF;
  for (const auto& entry : kLanguageCodePages)
    if (entry.language == primary) return entry.code_page;
  return kCp1252;
}

// One single-byte code page as two lookup tables, built from ICU's converter.
struct CodePageTable {
  std::array<char16_t, 256> to_unicode{};
  std::unordered_map<char16_t, uint8_t> from_unicode;

  explicit CodePageTable(const char* name) {
    std::array<bool, 256> defined{};
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (converter != nullptr && U_SUCCESS(status)) {
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar out[4];
        UErrorCode st = U_ZERO_ERROR;
        ucnv_reset(converter);
        int32_t n = ucnv_toUChars(converter, out, 4, &byte, 1, &st);
        if (U_SUCCESS(st) && n == 1 && (b == 0x1A || (out[0] != 0xFFFD && out[0] != 0x1A))) {
          to_unicode[b] = out[0];
          defined[b] = true;
        }
      }
      ucnv_close(converter);
    }
    // Without a converter only ASCII is defined; Latin-1 fills the rest.
    for (int b = 0; b < 256; ++b)
      if (!defined[b]) to_unicode[b] = static_cast<char16_t>(b);
    for (int b = 0; b < 256; ++b)
      if (defined[b]) from_unicode.emplace(to_unicode[b], static_cast<uint8_t>(b));
    for (int b = 0; b < 256; ++b)
      if (!defined[b]) from_unicode.emplace(to_unicode[b], static_cast<uint8_t>(b));
  }

  // The byte of a character, or -1 when the code page has none.
  int ByteOf(char16_t c) const {
    auto it = from_unicode.find(c);
    return it == from_unicode.end() ? -1 : it->second;
  }
};

const CodePageTable& TableOf(CodePageIndex index) {
  // Never freed: code that runs during process exit may still convert text.
  static std::array<std::once_flag, kCodePageCount> once;
  static std::array<const CodePageTable*, kCodePageCount> tables{};
  std::call_once(once[index], [&] { tables[index] = new CodePageTable(kCodePages[index]); });
  return *tables[index];
}

const CodePageTable& TableOfLocale(uint32_t lcid) {
  return TableOf(CodePageIndexOf(lcid));
}

std::u16string Widen(const CodePageTable& table, std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = table.to_unicode[static_cast<uint8_t>(text[i])];
  return out;
}

// ---- Collators ------------------------------------------------------------------

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// Opens the collator of an ICU locale name; nullptr when ICU has no
// collation data for it (it would fall back to the root collation).
CollatorPtr OpenCollator(const std::string& locale, bool allow_root) {
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr collator(ucol_open(locale.c_str(), &status));
  if (!collator || U_FAILURE(status)) return nullptr;
  if (!allow_root) {
    const char* valid = ucol_getLocaleByType(collator.get(), ULOC_VALID_LOCALE, &status);
    if (U_FAILURE(status) || valid == nullptr || *valid == '\0' ||
        std::string_view(valid) == "root")
      return nullptr;
  }
  ucol_setStrength(collator.get(), UCOL_PRIMARY);
  ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, UCOL_ON, &status);
  ucol_setAttribute(collator.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

struct CollatorCache {
  std::mutex lock;
  std::map<uint32_t, CollatorPtr> by_lcid;  // nullptr: not installed
  CollatorPtr root;
};

CollatorCache& Collators() {
  static CollatorCache* cache = new CollatorCache;  // lives until exit
  return *cache;
}

// The locale's own collator, or nullptr when ICU has none for it. The
// returned collator stays valid for the process; ICU allows concurrent
// comparisons on one collator.
const UCollator* InstalledCollator(uint32_t lcid) {
  if (lcid == 0) return nullptr;
  CollatorCache& cache = Collators();
  std::lock_guard guard(cache.lock);
  auto it = cache.by_lcid.find(lcid);
  if (it == cache.by_lcid.end()) {
    std::string locale = IcuLocaleName(lcid);
    CollatorPtr collator = locale.empty() ? nullptr : OpenCollator(locale, false);
    it = cache.by_lcid.emplace(lcid, std::move(collator)).first;
  }
  return it->second.get();
}

const UCollator* RootCollator() {
  CollatorCache& cache = Collators();
  std::lock_guard guard(cache.lock);
  if (!cache.root) cache.root = OpenCollator("", true);
  return cache.root.get();
}

// ---- Case tables ----------------------------------------------------------------

struct CaseTables {
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
};

using CaseMapFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::array<uint8_t, 256> BuildCaseTable(const CodePageTable& table, const std::string& locale,
                                        CaseMapFn map) {
  std::array<uint8_t, 256> result{};
  for (int b = 0; b < 256; ++b) {
    result[b] = static_cast<uint8_t>(b);
    const UChar source = table.to_unicode[b];
    UChar mapped[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = map(mapped, 8, &source, 1, locale.c_str(), &status);
    if (U_FAILURE(status) || n != 1) continue;
    int byte = table.ByteOf(mapped[0]);
    if (byte >= 0) result[b] = static_cast<uint8_t>(byte);
  }
  return result;
}

const CaseTables& CaseTablesOf(uint32_t lcid) {
  static std::mutex lock;
  static auto* cache = new std::map<uint32_t, std::unique_ptr<CaseTables>>;  // lives until exit
  std::lock_guard guard(lock);
  auto& slot = (*cache)[lcid];
  if (!slot) {
    slot = std::make_unique<CaseTables>();
    const CodePageTable& table = TableOfLocale(lcid);
    const std::string locale = IcuLocaleName(lcid);
    slot->upper = BuildCaseTable(table, locale, u_strToUpper);
    slot->lower = BuildCaseTable(table, locale, u_strToLower);
  }
  return *slot;
}

std::string MapBytes(const std::array<uint8_t, 256>& map, std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(map[static_cast<uint8_t>(c)]);
  return out;
}

}  // namespace

std::string IcuLocaleName(uint32_t lcid) {
  if (lcid == 0) return "";
  char name[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(lcid, name, sizeof name, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return "";
  return std::string(name, static_cast<size_t>(n));
}

bool IsLocaleInstalled(uint32_t lcid) {
  return InstalledCollator(lcid) != nullptr;
}

const char* CodePageOfLocale(uint32_t lcid) {
  return kCodePages[CodePageIndexOf(lcid)];
}

std::u16string ToUtf16(std::string_view text, uint32_t lcid) {
  return Widen(TableOfLocale(lcid), text);
}

std::string FromUtf16(std::u16string_view text, uint32_t lcid) {
  const CodePageTable& table = TableOfLocale(lcid);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A surrogate pair is one character, which no single-byte page holds.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
      ++i;
    int byte = table.ByteOf(c);
    out += byte >= 0 ? static_cast<char>(byte) : '?';
  }
  return out;
}

int CompareLocaleText(uint32_t lcid, std::string_view a, std::string_view b) {
  const UCollator* collator = lcid == 0 ? nullptr : InstalledCollator(lcid);
  if (collator == nullptr && lcid != 0) collator = RootCollator();
  if (collator == nullptr) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const CodePageTable& table = TableOfLocale(lcid);
  const std::u16string wa = Widen(table, a);
  const std::u16string wb = Widen(table, b);
  switch (ucol_strcoll(collator, wa.data(), static_cast<int32_t>(wa.size()), wb.data(),
                       static_cast<int32_t>(wb.size()))) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      return 0;
  }
}

std::string UpperCaseLocale(uint32_t lcid, std::string_view text) {
  if (lcid == 0) return UpperCase1252(text);
  return MapBytes(CaseTablesOf(lcid).upper, text);
}

std::string LowerCaseLocale(uint32_t lcid, std::string_view text) {
  if (lcid == 0) return LowerCase1252(text);
  return MapBytes(CaseTablesOf(lcid).lower, text);
}

}  // namespace quiram
