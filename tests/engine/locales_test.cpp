/*
 * Checks the locale table that TDataEngine exposes: its order and shape, lookups by name and by
 * id, and which ids count as supported. Each test builds its own engine and reads the table only
 * through Locales, LocaleIdOf, LocaleExists, LocaleById and IsLocaleSupported.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/data_engine.h"
#include "support/locale_text.h"

namespace quiram {
namespace {

// Searches by id from the front and returns list.size() when the id is absent, so callers compare
// the result with the size to tell a missing id from a real index.
size_t IndexOf(const std::vector<TLocaleEntry>& list, uint32_t id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].Id == id) return i;
  return list.size();
}

TEST(EngineLocales, ListShape) {
  TDataEngine engine;
  const std::vector<TLocaleEntry>& list = engine.Locales();
  ASSERT_GT(list.size(), 100u);
  EXPECT_EQ(list[0].Id, 0u);
  EXPECT_EQ(list[0].Name, "ANSI Standard");
  EXPECT_EQ(list[0].Abbreviation, "ANSI");

  const size_t phone_book = IndexOf(list, 0x10407);
  // Asserting here stops the test before list[phone_book] could index one past the end.
  ASSERT_LT(phone_book, list.size());
  EXPECT_EQ(list[phone_book].Name, "German (German Phone Book)");
  EXPECT_EQ(list[phone_book].Abbreviation, "DEP");

  std::set<uint32_t> ids;
  for (const TLocaleEntry& entry : list) {
    // insert().second is false when the id was seen before, so any repeated id fails the test.
    EXPECT_TRUE(ids.insert(entry.Id).second) << "duplicate " << std::hex << entry.Id;
    EXPECT_FALSE(entry.Name.empty()) << std::hex << entry.Id;
    // Only entry 0 may have four letters ("ANSI"); every other entry must have exactly three.
    EXPECT_EQ(entry.Abbreviation.size(), entry.Id == 0 ? 4u : 3u) << entry.Name;
  }

  // Sorted by display name after entry 0.
  const size_t afrikaans = IndexOf(list, 0x0436);
  const size_t german = IndexOf(list, 0x0407);
  const size_t english = IndexOf(list, 0x0409);
  const size_t zulu = IndexOf(list, 0x0435);
  EXPECT_LT(afrikaans, english);
  EXPECT_LT(english, phone_book);
  EXPECT_LT(phone_book, german);  // "German (German ..." before "German (Germany)"
  EXPECT_LT(german, zulu);
  EXPECT_LT(zulu, list.size());
  EXPECT_EQ(list[german].Name, "German (Germany)");
}

TEST(EngineLocales, LookUps) {
  TDataEngine engine;
  EXPECT_EQ(engine.LocaleIdOf("German (Germany)"), 0x0407u);
  // Name lookup ignores case, so the mixed spelling still finds 0x0407.
  EXPECT_EQ(engine.LocaleIdOf("german (GERMANY)"), 0x0407u);
  EXPECT_EQ(engine.LocaleIdOf("German (German Phone Book)"), 0x10407u);
  EXPECT_EQ(engine.LocaleIdOf("ansi standard"), 0u);
  // An unknown name also yields 0, the same id as "ANSI Standard", so only LocaleExists can tell
  // the two apart.
  EXPECT_EQ(engine.LocaleIdOf("Klingon (Qo'noS)"), 0u);
  EXPECT_TRUE(engine.LocaleExists("ENGLISH (UNITED STATES)"));
  EXPECT_TRUE(engine.LocaleExists("ANSI Standard"));
  EXPECT_FALSE(engine.LocaleExists("Klingon (Qo'noS)"));
  EXPECT_FALSE(engine.LocaleExists(""));

  EXPECT_EQ(engine.LocaleById(0x0409).Name, "English (United States)");
  EXPECT_EQ(engine.LocaleById(0x10407).Abbreviation, "DEP");
  EXPECT_EQ(engine.LocaleById(0x12345).Id, 0u);  // unknown: the entry of locale 0
  EXPECT_EQ(engine.LocaleById(0x12345).Name, "ANSI Standard");
}

TEST(EngineLocales, Supported) {
  TDataEngine engine;
  EXPECT_TRUE(engine.IsLocaleSupported(0));
  EXPECT_TRUE(engine.IsLocaleSupported(0x0407));
  EXPECT_TRUE(engine.IsLocaleSupported(0x10407));
  EXPECT_FALSE(engine.IsLocaleSupported(0x12345));
}

}  // namespace
}  // namespace quiram
