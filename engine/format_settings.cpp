// Format settings: the fixed record of locale 0, the records of other
// locales read from ICU, and the engine-wide current record.
//
// ICU patterns are turned into the engine's format-string syntax (d, dd,
// ddd, dddd; M, MM, MMM, MMMM; yy, yyyy; quoted literals), every text is
// converted to the locale's code page, and an item ICU cannot give (or that
// the code page cannot hold) takes its fallback. Dates and numbers are read
// with the Gregorian calendar and Latin digits, which is what the engine's
// own conversions write.
#include "engine/format_settings.h"

#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <memory>
#include <optional>

#include "engine/data_engine.h"
#include "support/locale_text.h"

namespace quiram {

TFormatSettings AnsiFormatSettings() {
  TFormatSettings f;
  f.CurrencyString = "";
  f.CurrencyFormat = 0;
  f.NegCurrFormat = 0;
  f.ThousandSeparator = ',';
  f.DecimalSeparator = '.';
  f.CurrencyDecimals = 2;
  f.DateSeparator = '-';
  f.ShortDateFormat = "yyyy-mm-dd";
  f.LongDateFormat = "dddd, mmmm dd, yyyy";
  f.TimeSeparator = ':';
  f.TimeAMString = "AM";
  f.TimePMString = "PM";
  f.ShortTimeFormat = "hh:mm";
  f.LongTimeFormat = "hh:mm:ss";
  f.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  f.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                      "July",    "August",   "September", "October", "November", "December"};
  f.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  f.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return f;
}

namespace {

constexpr int32_t kTextCapacity = 256;

// The record every item of a non-zero locale falls back to.
TFormatSettings FallbackFormatSettings() {
  TFormatSettings f = AnsiFormatSettings();
  // The same false -Wrestrict report of g++ 12 at -O3, for this assignment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  f.CurrencyString = "$";
#pragma GCC diagnostic pop
  f.DateSeparator = '/';
  f.ShortDateFormat = "M/d/yyyy";
  f.LongDateFormat = "dddd, MMMM dd, yyyy";
  f.ShortTimeFormat = "h:mm AMPM";
  f.LongTimeFormat = "h:mm:ss AMPM";
  return f;
}

// The text in the locale's code page, or nothing when it is empty or holds a
// character the code page cannot.
std::optional<std::string> Narrow(std::u16string_view text, uint32_t lcid) {
  if (text.empty()) return std::nullopt;
  std::string narrow = FromUtf16(text, lcid);
  if (ToUtf16(narrow, lcid) != text) return std::nullopt;
  return narrow;
}

std::optional<char> NarrowChar(std::u16string_view text, uint32_t lcid) {
  // Thin and narrow no-break spaces have no single-byte form; the plain
  // no-break space stands in for them.
  if (text == u"\u202F" || text == u"\u2009") text = u"\u00A0";
  std::optional<std::string> narrow = Narrow(text, lcid);
  if (!narrow || narrow->size() != 1) return std::nullopt;
  return narrow->front();
}

struct NumberFormatCloser {
  void operator()(UNumberFormat* f) const { unum_close(f); }
};
using NumberFormatPtr = std::unique_ptr<UNumberFormat, NumberFormatCloser>;
struct DateFormatCloser {
  void operator()(UDateFormat* f) const { udat_close(f); }
};
using DateFormatPtr = std::unique_ptr<UDateFormat, DateFormatCloser>;

NumberFormatPtr OpenNumberFormat(UNumberFormatStyle style, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  NumberFormatPtr f(unum_open(style, nullptr, 0, locale.c_str(), nullptr, &status));
  return U_SUCCESS(status) ? std::move(f) : nullptr;
}

DateFormatPtr OpenDateFormat(UDateFormatStyle time_style, UDateFormatStyle date_style,
                             const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  DateFormatPtr f(
      udat_open(time_style, date_style, locale.c_str(), u"UTC", -1, nullptr, 0, &status));
  return U_SUCCESS(status) ? std::move(f) : nullptr;
}

std::u16string NumberSymbol(const UNumberFormat* f, UNumberFormatSymbol symbol) {
  UChar buffer[kTextCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = unum_getSymbol(f, symbol, buffer, kTextCapacity, &status);
  if (U_FAILURE(status) || n <= 0 || n > kTextCapacity) return {};
  return std::u16string(buffer, static_cast<size_t>(n));
}

std::u16string NumberPattern(const UNumberFormat* f) {
  UChar buffer[kTextCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = unum_toPattern(f, false, buffer, kTextCapacity, &status);
  if (U_FAILURE(status) || n <= 0 || n > kTextCapacity) return {};
  return std::u16string(buffer, static_cast<size_t>(n));
}

std::u16string DatePattern(const UDateFormat* f) {
  UChar buffer[kTextCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = udat_toPattern(f, false, buffer, kTextCapacity, &status);
  if (U_FAILURE(status) || n <= 0 || n > kTextCapacity) return {};
  return std::u16string(buffer, static_cast<size_t>(n));
}

std::u16string DateSymbol(const UDateFormat* f, UDateFormatSymbolType type, int32_t index) {
  UChar buffer[kTextCapacity];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = udat_getSymbols(f, type, index, buffer, kTextCapacity, &status);
  if (U_FAILURE(status) || n <= 0 || n > kTextCapacity) return {};
  return std::u16string(buffer, static_cast<size_t>(n));
}

// A currency pattern as a short token string: C currency sign, N number,
// S space, M minus sign, P parenthesis. Other characters are dropped.
std::string CurrencyTokens(std::u16string_view pattern) {
  std::string tokens;
  for (char16_t c : pattern) {
    char token = 0;
    if (c == u'\u00A4') {
      token = 'C';
    } else if (c == u'#' || c == u'0' || c == u',' || c == u'.' || (c >= u'1' && c <= u'9')) {
      token = 'N';
    } else if (c == u' ' || c == u'\u00A0' || c == u'\u202F') {
      token = 'S';
    } else if (c == u'-') {
      token = 'M';
    } else if (c == u'(' || c == u')') {
      token = 'P';
    }
    if (token != 0 && !(token == 'N' && !tokens.empty() && tokens.back() == 'N')) tokens += token;
  }
  return tokens;
}

// The positive (0-3) and negative (0-15) currency format numbers of an ICU
// currency pattern; nothing when the pattern has no such form.
std::optional<uint8_t> PositiveCurrencyFormat(std::u16string_view pattern) {
  static constexpr const char* kForms[] = {"CN", "NC", "CSN", "NSC"};
  const std::string tokens = CurrencyTokens(pattern.substr(0, pattern.find(u';')));
  for (uint8_t i = 0; i < std::size(kForms); ++i)
    if (tokens == kForms[i]) return i;
  return std::nullopt;
}

std::optional<uint8_t> NegativeCurrencyFormat(std::u16string_view pattern) {
  static constexpr const char* kForms[] = {"PCNP", "MCN",  "CMN",   "CNM",  "PNCP", "MNC",
                                           "NMC",  "NCM",  "MNSC",  "MCSN", "NSCM", "CSNM",
                                           "CSMN", "NMSC", "PCSNP", "PNSCP"};
  const size_t semicolon = pattern.find(u';');
  // g++ 12 at -O3 reports a -Wrestrict overlap inside the inlined
  // `"M" + std::string&&` that cannot happen; silenced at this place only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string tokens = semicolon == std::u16string_view::npos
                                 ? "M" + CurrencyTokens(pattern)
                                 : CurrencyTokens(pattern.substr(semicolon + 1));
#pragma GCC diagnostic pop
  for (uint8_t i = 0; i < std::size(kForms); ++i)
    if (tokens == kForms[i]) return i;
  return std::nullopt;
}

// An ICU date pattern in the engine's format-string syntax. Years are always
// written with four digits: a two-digit year would lose the century when a
// date is written as text and read back.
std::u16string ConvertDatePattern(std::u16string_view pattern) {
  std::u16string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    if (c == u'\'') {
      // Quoted literal; '' is a literal apostrophe, which is dropped.
      size_t end = i + 1;
      std::u16string literal;
      while (end < pattern.size()) {
        if (pattern[end] == u'\'') {
          if (end + 1 < pattern.size() && pattern[end + 1] == u'\'') {
            end += 2;
            continue;
          }
          break;
        }
        literal += pattern[end++];
      }
      if (!literal.empty()) out += u"'" + literal + u"'";
      i = end + 1;
      continue;
    }
    if (c == u'\u200E' || c == u'\u200F' || c == u'\u061C') {  // direction marks
      ++i;
      continue;
    }
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) {
      // Thin and narrow no-break spaces have no single-byte form.
      const bool blank = c == u'\u202F' || c == u'\u2009';
      out += blank ? u'\u00A0' : c;
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    i += run;
    switch (c) {
      case u'y':
      case u'Y':
      case u'u':
        out += u"yyyy";
        break;
      case u'M':
      case u'L':
        out += run == 1 ? u"M" : run == 2 ? u"MM" : run == 3 ? u"MMM" : u"MMMM";
        break;
      case u'd':
        out += run == 1 ? u"d" : u"dd";
        break;
      case u'E':
      case u'c':
      case u'e':
        if (c != u'E' && run <= 2) break;  // numeric day of the week: no equivalent
        out += run <= 3 ? u"ddd" : u"dddd";
        break;
      default:
        break;  // eras and other fields the engine does not write
    }
  }
  // Dropped fields may leave doubled blanks, or blanks and commas at either end.
  for (size_t blanks = out.find(u"  "); blanks != std::u16string::npos; blanks = out.find(u"  "))
    out.erase(blanks, 1);
  const size_t first = out.find_first_not_of(u" ,");
  if (first == std::u16string::npos) return {};
  const size_t last = out.find_last_not_of(u" ,");
  return out.substr(first, last - first + 1);
}

// The first separator between two fields of a converted date pattern.
std::optional<char16_t> DateSeparatorOf(std::u16string_view format) {
  bool quoted = false;
  bool seen_field = false;
  for (char16_t c : format) {
    if (c == u'\'') {
      quoted = !quoted;
    } else if (!quoted && (c == u'd' || c == u'M' || c == u'y')) {
      seen_field = true;
    } else if (!quoted && seen_field && c != u' ') {
      return c;
    }
  }
  return std::nullopt;
}

struct TimeShape {
  bool leading_zero;
  bool twenty_four_hours;
  std::optional<char16_t> separator;
};

std::optional<TimeShape> TimeShapeOf(std::u16string_view pattern) {
  bool quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (c == u'\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted || !(c == u'H' || c == u'h' || c == u'k' || c == u'K')) continue;
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    TimeShape shape{run >= 2, c == u'H' || c == u'k', std::nullopt};
    const size_t next = i + run;
    if (next < pattern.size() && pattern[next] != u'\'' && pattern[next] != u'm')
      shape.separator = pattern[next];
    return shape;
  }
  return std::nullopt;
}

// The locale name with the calendar and digits the engine's conversions use.
std::string FormattingLocale(uint32_t lcid) {
  std::string name = IcuLocaleName(lcid);
  if (name.empty()) return name;
  char buffer[ULOC_FULLNAME_CAPACITY + 64];
  name.copy(buffer, sizeof buffer - 1);
  buffer[std::min(name.size(), sizeof buffer - 1)] = '\0';
  UErrorCode status = U_ZERO_ERROR;
  uloc_setKeywordValue("calendar", "gregorian", buffer, sizeof buffer, &status);
  uloc_setKeywordValue("numbers", "latn", buffer, sizeof buffer, &status);
  return U_SUCCESS(status) ? std::string(buffer) : name;
}

void ReadNumberFormats(uint32_t lcid, const std::string& locale, TFormatSettings& f) {
  if (NumberFormatPtr decimal = OpenNumberFormat(UNUM_DECIMAL, locale)) {
    if (auto c = NarrowChar(NumberSymbol(decimal.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL), lcid))
      f.DecimalSeparator = *c;
    if (auto c = NarrowChar(NumberSymbol(decimal.get(), UNUM_GROUPING_SEPARATOR_SYMBOL), lcid))
      f.ThousandSeparator = *c;
  }
  if (NumberFormatPtr currency = OpenNumberFormat(UNUM_CURRENCY, locale)) {
    if (auto text = Narrow(NumberSymbol(currency.get(), UNUM_CURRENCY_SYMBOL), lcid))
      f.CurrencyString = *text;
    else if (auto code = Narrow(NumberSymbol(currency.get(), UNUM_INTL_CURRENCY_SYMBOL), lcid))
      f.CurrencyString = *code;
    const std::u16string pattern = NumberPattern(currency.get());
    if (auto format = PositiveCurrencyFormat(pattern)) f.CurrencyFormat = *format;
    if (auto format = NegativeCurrencyFormat(pattern)) f.NegCurrFormat = *format;
    const int32_t decimals = unum_getAttribute(currency.get(), UNUM_FRACTION_DIGITS);
    if (decimals >= 0 && decimals <= 9) f.CurrencyDecimals = static_cast<uint8_t>(decimals);
  }
}

void ReadDateFormats(uint32_t lcid, const std::string& locale, TFormatSettings& f) {
  if (DateFormatPtr short_date = OpenDateFormat(UDAT_NONE, UDAT_SHORT, locale)) {
    const std::u16string format = ConvertDatePattern(DatePattern(short_date.get()));
    if (auto text = Narrow(format, lcid)) {
      f.ShortDateFormat = *text;
      if (auto separator = DateSeparatorOf(format))
        if (auto c = NarrowChar(std::u16string(1, *separator), lcid)) f.DateSeparator = *c;
    }
  }
  if (DateFormatPtr long_date = OpenDateFormat(UDAT_NONE, UDAT_FULL, locale)) {
    if (auto text = Narrow(ConvertDatePattern(DatePattern(long_date.get())), lcid))
      f.LongDateFormat = *text;
  }
}

void ReadTimeFormats(uint32_t lcid, const std::string& locale, TFormatSettings& f) {
  DateFormatPtr time = OpenDateFormat(UDAT_SHORT, UDAT_NONE, locale);
  if (!time) return;
  const std::optional<TimeShape> shape = TimeShapeOf(DatePattern(time.get()));
  if (shape && shape->separator) {
    if (auto c = NarrowChar(std::u16string(1, *shape->separator), lcid)) f.TimeSeparator = *c;
  }
  if (shape) {
    const std::string hour = shape->leading_zero ? "hh" : "h";
    const std::string suffix = shape->twenty_four_hours ? "" : " AMPM";
    f.ShortTimeFormat = hour + ":mm" + suffix;
    f.LongTimeFormat = hour + ":mm:ss" + suffix;
  }
  if (auto am = Narrow(DateSymbol(time.get(), UDAT_AM_PMS, 0), lcid)) f.TimeAMString = *am;
  if (auto pm = Narrow(DateSymbol(time.get(), UDAT_AM_PMS, 1), lcid)) f.TimePMString = *pm;

  // Stand-alone forms: the names as they appear on their own, in the
  // nominative and without abbreviation dots where the language has them.
  for (int32_t m = 0; m < 12; ++m) {
    if (auto name = Narrow(DateSymbol(time.get(), UDAT_STANDALONE_MONTHS, m), lcid))
      f.LongMonthNames[m] = *name;
    if (auto name = Narrow(DateSymbol(time.get(), UDAT_STANDALONE_SHORT_MONTHS, m), lcid))
      f.ShortMonthNames[m] = *name;
  }
  for (int32_t d = 0; d < 7; ++d) {  // ICU counts days from 1 (Sunday)
    if (auto name = Narrow(DateSymbol(time.get(), UDAT_STANDALONE_WEEKDAYS, d + 1), lcid))
      f.LongDayNames[d] = *name;
    if (auto name = Narrow(DateSymbol(time.get(), UDAT_STANDALONE_SHORT_WEEKDAYS, d + 1), lcid))
      f.ShortDayNames[d] = *name;
  }
}

}  // namespace

void TDataEngine::LockFormatSettings() {
  main_lock_.lock();
}

void TDataEngine::UnlockFormatSettings() {
  main_lock_.unlock();
}

void TDataEngine::SaveFormatSettings(TFormatSettings& record) const {
  record = *format_settings_;
}

void TDataEngine::LocaleFormatSettings(uint32_t locale_id, TFormatSettings& record) const {
  if (locale_id == 0) {
    record = AnsiFormatSettings();
    return;
  }
  record = FallbackFormatSettings();
  const std::string locale = FormattingLocale(locale_id);
  if (locale.empty()) return;
  ReadNumberFormats(locale_id, locale, record);
  ReadDateFormats(locale_id, locale, record);
  ReadTimeFormats(locale_id, locale, record);
}

void TDataEngine::ApplyFormatSettings(const TFormatSettings& record) {
  *format_settings_ = record;
}

const TFormatSettings& TDataEngine::CurrentFormatSettings() const {
  return *format_settings_;
}

TLocaleFormatScope::TLocaleFormatScope(TDataEngine& engine, uint32_t locale_id) : engine_(engine) {
  TFormatSettings wanted;
  engine_.LocaleFormatSettings(locale_id, wanted);  // before the lock: ICU may be slow
  engine_.LockFormatSettings();
  engine_.SaveFormatSettings(saved_);
  engine_.ApplyFormatSettings(wanted);
}

TLocaleFormatScope::~TLocaleFormatScope() {
  engine_.ApplyFormatSettings(saved_);
  engine_.UnlockFormatSettings();
}

}  // namespace quiram
