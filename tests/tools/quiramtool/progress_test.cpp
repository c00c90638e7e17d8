/*
 * Tests the progress display. FormatProgress builds one line from a label, a count, a total and a
 * bar width: it clamps a count past the total, and with a zero total it shows only the row count.
 * TProgressBar draws to the FILE it is given only when it is enabled and a run goes past
 * kProgressThreshold.
 */
#include "tools/quiramtool/progress.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quiram::tool {
namespace {

// Sizes the text from the write position after the flush, then reads it back from the start. The
// file is not truncated, so a later call returns everything written so far.
std::string Written(std::FILE* f) {
  std::fflush(f);
  std::string text(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  return text;
}

TEST(QuiramtoolProgress, Lines) {
  // Half of a width of 4 fills 2 cells.
  EXPECT_EQ(FormatProgress("dump", 5, 10, 4), "dump [##..]  50% 5/10");
  EXPECT_EQ(FormatProgress("dump", 10, 10, 4), "dump [####] 100% 10/10");
  EXPECT_EQ(FormatProgress("dump", 12, 10, 4), "dump [####] 100% 10/10");
  EXPECT_EQ(FormatProgress("insert", 7000, 0, 4), "insert 7000 rows");
}

TEST(QuiramtoolProgress, DrawsOnlyWhenEnabledAndLong) {
  for (const bool enabled : {false, true}) {
    std::FILE* f = std::tmpfile();
    {
      TProgressBar short_run("dump", kProgressThreshold, enabled, f);
      for (uint64_t i = 1; i <= kProgressThreshold; ++i) short_run.Update(i);
    }
    EXPECT_EQ(Written(f), "") << "a short run stays silent";
    {
      TProgressBar long_run("insert", 0, enabled, f);
      // A zero total shows a bare row count; the expected "5001 rows" one past the threshold
      // implies a threshold of 5000.
      for (uint64_t i = 1; i <= kProgressThreshold + 1; ++i) long_run.Update(i);
    }
    const std::string text = Written(f);
    if (enabled) {
      EXPECT_NE(text.find("\rinsert 5001 rows"), std::string::npos) << text;
      // Finishing blanks the line and returns to its start.
      EXPECT_EQ(text.back(), '\r');
    } else {
      EXPECT_EQ(text, "");
    }
    std::fclose(f);
  }
}

}  // namespace
}  // namespace quiram::tool
