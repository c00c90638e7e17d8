// Locale services over ICU for single-byte table text: which locales are
// usable, the code page a locale's table text is stored in, conversion to and
// from UTF-16, locale-aware comparison and case mapping.
//
// A locale is named by its numeric identifier (LCID). Locale 0 is the plain
// windows-1252 locale with the case tables of support/charcase.h and no
// collator. Every function is thread-safe; collators, code-page tables and
// case tables are built once on first use and kept for the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiram {

// The LCID of the German phone-book sort order (sort id 1 over German/Germany).
inline constexpr uint32_t kGermanPhoneBookLcid = 0x10407;

// The ICU locale name of an LCID ("de_DE", "de_DE@collation=phonebook"), or
// the empty text when ICU knows no locale for it. Empty for locale 0.
std::string IcuLocaleName(uint32_t lcid);

// True when the LCID maps to an ICU locale with collation data.
bool IsLocaleInstalled(uint32_t lcid);

// ICU converter name of the table text code page of a locale
// ("windows-1252" for locale 0 and Western languages; 1250, 1251, 1253,
// 1254, 1255, 1256, 1257, 1258, 874 by primary language, one table).
const char* CodePageOfLocale(uint32_t lcid);

// Single-byte text of the locale's code page to UTF-16 and back. Every byte
// becomes one UTF-16 unit (bytes the code page leaves undefined map to the
// control character of the same value, so they survive a round trip); a
// character the code page cannot hold becomes '?'.
std::u16string ToUtf16(std::string_view text, uint32_t lcid);
std::string FromUtf16(std::u16string_view text, uint32_t lcid);

// Compares two single-byte texts under the locale's collator (strength
// PRIMARY, case level ON, punctuation non-ignorable), -1/0/1. One cached
// collator per locale, thread-safe. The whole views are compared; callers cut
// zero-terminated texts first. Locale 0 has no collator and is not valid
// here: its texts compare byte by byte. A locale ICU does not know compares
// under the root collation with the same settings.
int CompareLocaleText(uint32_t lcid, std::string_view a, std::string_view b);

// Upper/lower case under a locale; a character whose mapping is not one
// character of the code page stays as it is, so lengths never change.
// lcid 0 uses the windows-1252 tables of support/charcase.h.
std::string UpperCaseLocale(uint32_t lcid, std::string_view text);
std::string LowerCaseLocale(uint32_t lcid, std::string_view text);

}  // namespace quiram
