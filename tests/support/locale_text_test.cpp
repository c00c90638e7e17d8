/*
 * Checks the locale text layer against fixed cases: which locales are installed, which code page
 * each identifier picks, byte to UTF-16 conversion both ways, collation against byte order, and
 * case mapping. Every function takes a numeric locale identifier. Identifier 0 and the unknown
 * identifier each fall back to their own behaviour, and the cases pin both. One test calls
 * collation and upper-casing from four threads at once to show that shared locale state gives the
 * same answers under concurrency.
 */
#include "support/locale_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quiram {
namespace {

constexpr uint32_t kEnglishUS = 0x0409;
constexpr uint32_t kGerman = 0x0407;
constexpr uint32_t kRussian = 0x0419;
constexpr uint32_t kTurkish = 0x041F;
// The other four constants have identifiers that the tables below expect to be known. This one is
// expected to give not-installed, windows-1252 and root collation.
constexpr uint32_t kUnknown = 0x12345;  // no locale has this identifier

TEST(LocaleText, InstalledLocales) {
  // Locale 0 counts as not installed and has an empty name. Other tests still give it behaviour of
  // its own: windows-1252 and plain byte order.
  EXPECT_FALSE(IsLocaleInstalled(0));
  EXPECT_TRUE(IsLocaleInstalled(kEnglishUS));
  EXPECT_TRUE(IsLocaleInstalled(kGerman));
  EXPECT_TRUE(IsLocaleInstalled(kGermanPhoneBookLcid));
  EXPECT_TRUE(IsLocaleInstalled(kTurkish));
  EXPECT_FALSE(IsLocaleInstalled(kUnknown));
  EXPECT_EQ(IcuLocaleName(0), "");
  EXPECT_EQ(IcuLocaleName(kGerman), "de_DE");
  // Only the collation keyword is pinned, not the rest of the name, so the phone-book identifier
  // may map to any base name that carries it.
  EXPECT_NE(IcuLocaleName(kGermanPhoneBookLcid).find("collation=phonebook"), std::string::npos);
}

// 0x0401 and 0x0C01 share their low byte and expect the same page. 0x081A and 0x0C1A also share
// theirs yet expect windows-1250 and windows-1251, so the lookup cannot rest on the low byte
// alone.
TEST(LocaleText, CodePageByPrimaryLanguage) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "windows-1252"},        {kEnglishUS, "windows-1252"}, {kGerman, "windows-1252"},
      {0x0405, "windows-1250"},  // Czech
      {0x0415, "windows-1250"},  // Polish
      {kRussian, "windows-1251"}, {0x0408, "windows-1253"},     {kTurkish, "windows-1254"},
      {0x040D, "windows-1255"},   {0x0401, "windows-1256"},     {0x0C01, "windows-1256"},
      {0x0426, "windows-1257"},   {0x042A, "windows-1258"},     {0x041E, "windows-874"},
      {0x081A, "windows-1250"},  // Serbian (Latin)
      {0x0C1A, "windows-1251"},  // Serbian (Cyrillic)
      {kUnknown, "windows-1252"},
  };
  // The identifier is streamed in hex so a failure names the locale as it is written in the table.
  for (const auto& [lcid, code_page] : cases)
    EXPECT_STREQ(CodePageOfLocale(lcid), code_page) << std::hex << lcid;
}

// Two checks make the byte to UTF-16 mapping one-to-one on all 256 bytes: 256 units out, and the
// same 256 bytes back. This holds even for bytes the code page leaves undefined.
TEST(LocaleText, EveryByteSurvivesARoundTrip) {
  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
  // One identifier for each of the ten code pages in the table above, so every page is
  // round-tripped.
  for (uint32_t lcid :
       {0u, 0x0405u, kRussian, 0x0408u, kTurkish, 0x040Du, 0x0401u, 0x0426u, 0x042Au, 0x041Eu}) {
    const std::u16string wide = ToUtf16(all, lcid);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(FromUtf16(wide, lcid), all) << std::hex << lcid;
  }
}

TEST(LocaleText, Conversions) {
  EXPECT_EQ(ToUtf16("\x80\xC4", 0), u"\u20AC\u00C4");
  // The same byte 0xC4 decodes differently under the Russian page than under locale 0 above, so
  // decoding depends on the identifier.
  EXPECT_EQ(ToUtf16("\xC4", kRussian), u"\u0414");
  EXPECT_EQ(ToUtf16("\xDD", kTurkish), u"\u0130");
  EXPECT_EQ(FromUtf16(u"\u0414a", kRussian),
            "\xC4"
            "a");
  // What the code page cannot hold becomes one '?' per character.
  EXPECT_EQ(FromUtf16(u"a\u65E5b", kEnglishUS), "a?b");
  // The emoji takes two UTF-16 units (a surrogate pair) yet yields one '?'. Replacement counts
  // code points, not units.
  EXPECT_EQ(FromUtf16(u"a\U0001F600b", kEnglishUS), "a?b");
  EXPECT_EQ(FromUtf16(u"\u0414", kEnglishUS), "?");
}

// Expected results are exactly -1, 0 or 1. The loop also swaps the arguments and expects the
// negation, so CompareLocaleText must return a bare sign and be antisymmetric.
TEST(LocaleText, CollationDiffersFromByteOrder) {
  struct Case {
    uint32_t lcid;
    std::string a, b;
    int expected;
  } cases[] = {
      {kGerman, "\xC4pfel", "Zebra", -1},              // A-umlaut sorts with A, not after Z
      {kGerman, "\xC4rger", "Affe", 1},                // ... and equal to A at the first level
      {kGermanPhoneBookLcid, "\xC4rger", "Affe", -1},  // phone book: A-umlaut as AE
      {kGermanPhoneBookLcid, "\xC4rger", "Aerger", 0},
      {kEnglishUS, "resume", "r\xE9sum\xE9", 0},  // accents are ignored
      {kEnglishUS, "abc", "ABC", -1},             // case is not
      {kEnglishUS, "abc", "abd", -1},
      {kEnglishUS, "ab", "a-b", 1},  // punctuation counts
      {kEnglishUS, "", "a", -1},
      {kEnglishUS, "same", "same", 0},
      {kUnknown, "\xC4pfel", "Zebra", -1},  // root collation
      {0, "\xC4pfel", "Zebra", 1},          // locale 0: byte order
      {kRussian, "\xE0", "\xE1", -1},       // Cyrillic a before be
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareLocaleText(c.lcid, c.a, c.b), c.expected) << std::hex << c.lcid << " " << c.a;
    EXPECT_EQ(CompareLocaleText(c.lcid, c.b, c.a), -c.expected) << std::hex << c.lcid << " " << c.b;
  }
}

// The expected answers come from one thread first. Then four threads each make 200 calls, with k =
// (i + t) % 6 so that each thread starts on a different locale. Each thread counts its failures in
// its own slot, so no counter is written by two threads.
TEST(LocaleText, ComparisonsFromManyThreadsAgree) {
  const uint32_t lcids[] = {kGerman, kGermanPhoneBookLcid, 0x040C, 0x0410, 0x0C0A, 0x0406};
  std::vector<int> expected;
  for (uint32_t lcid : lcids) expected.push_back(CompareLocaleText(lcid, "\xC4rger", "Affe"));
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const size_t k = static_cast<size_t>(i + t) % std::size(lcids);
        if (CompareLocaleText(lcids[k], "\xC4rger", "Affe") != expected[k]) ++failures[t];
        // The same expected upper form holds for all six identifiers, which mixes case mapping
        // into the concurrent calls.
        if (UpperCaseLocale(lcids[k], "a\xE4") != "A\xC4") ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Every expected string has exactly as many bytes as its input. One byte always maps to one byte,
// and the sharp s keeps its single byte in upper case.
TEST(LocaleText, CaseMappingKeepsTheLength) {
  struct Case {
    uint32_t lcid;
    std::string text, upper, lower;
  } cases[] = {
      {0,
       "Stra\xDF"
       "e \xFF\x9A",
       "STRA\xDF"
       "E \x9F\x8A",
       "stra\xDF"
       "e \xFF\x9A"},
      {kGerman,
       "Stra\xDF"
       "e \xE4",
       "STRA\xDF"
       "E \xC4",
       "stra\xDF"
       "e \xE4"},  // sharp s stays
      {kTurkish, "iI\xFD\xDD",
       "\xDDI"
       "I\xDD",
       "i\xFD\xFDi"},  // dotted and dotless i
      {kEnglishUS, "iI", "II", "ii"},
      {kRussian, "\xEF\xF0\xE8\xE2\xE5\xF2", "\xCF\xD0\xC8\xC2\xC5\xD2",
       "\xEF\xF0\xE8\xE2\xE5\xF2"},
      {kEnglishUS, "a1-\x81", "A1-\x81", "a1-\x81"},  // an undefined byte stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpperCaseLocale(c.lcid, c.text), c.upper) << std::hex << c.lcid;
    EXPECT_EQ(LowerCaseLocale(c.lcid, c.text), c.lower) << std::hex << c.lcid;
  }
}

}  // namespace
}  // namespace quiram
