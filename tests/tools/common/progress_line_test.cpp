// The progress line: its text at any width, silence away from a terminal,
// and on a real pseudo-terminal what it draws, redraws and takes away.
#include "tools/common/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/testing/manual_clock.h"

namespace quiram::cli {
namespace {

const std::string kBar30 = "##############################";
const std::string kHalf = "###############...............";

TEST(ProgressLine, Text) {
  const struct {
    const char* phase;
    int percent;
    const char* count;
    size_t width;
    std::string line;
  } cases[] = {
      {"Verifying", 50, "", 79, "Verifying [" + kHalf + "]  50%"},
      {"dump", 100, "12/12", 79, "dump [" + kBar30 + "] 100% 12/12"},
      {"dump", 0, "0/7", 79, "dump [" + std::string(30, '.') + "]   0% 0/7"},
      {"insert", -1, "5001 rows", 79, "insert 5001 rows"},
      // On a narrow terminal the bar gives way first, then the phase; the
      // percentage stays in view.
      {"Rebuilding index ByName", 50, "", 47, "Rebuilding index ByName [########........]  50%"},
      {"Rebuilding index ByName", 50, "", 30, "Rebuilding i [#####.....]  50%"},
      // Never half a character.
      {"Tabelle \xC3\xA4nd", 50, "", 28, "Tabelle \xC3\xA4 [#####.....]  50%"},
      {"Tabelle \xC3\xA4nd", 50, "", 27, "Tabelle  [#####.....]  50%"},
      // A terminal too narrow for anything more keeps the start of the line.
      {"dump", 50, "", 12, "dump [#####."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + std::string(" width ") + std::to_string(c.width));
    const std::string line = TProgressLine::Format(c.phase, c.percent, c.count, c.width);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(line.size(), c.width);
  }
}

TEST(ProgressLine, SilentUnlessOnATerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TProgressLine progress(file);
    EXPECT_FALSE(progress.Shown());
    progress.Show("Verifying", 50);
    progress.ShowCount("insert", 6000, 0);
    progress.Clear();
  }
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

// A pseudo-terminal: the line writes to its terminal side, the test reads
// what arrived at the other.
class ProgressLineOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    terminal_ = std::fopen(ptsname(master_), "w");
    ASSERT_NE(terminal_, nullptr);
    SetWidth(80);
  }
  void TearDown() override {
    if (terminal_ != nullptr) std::fclose(terminal_);
    if (master_ >= 0) close(master_);
  }

  void SetWidth(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  }

  // What the terminal received since the last call.
  std::string Received() {
    std::string text;
    pollfd ready{master_, POLLIN, 0};
    while (poll(&ready, 1, 20) > 0 && (ready.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  int master_ = -1;
  std::FILE* terminal_ = nullptr;
};

TEST_F(ProgressLineOnATerminal, DrawsRedrawsAndClearsOneLine) {
  testing::ManualClock clock;
  {
    TProgressLine progress(terminal_);
    ASSERT_TRUE(progress.Shown());
    progress.Clear();
    EXPECT_EQ(Received(), "") << "nothing drawn, nothing to take away";

    progress.Show("Verifying", 50);
    EXPECT_EQ(Received(), "\rVerifying [" + kHalf + "]  50%\033[K");
    // The same line is not drawn again, and a change comes no sooner than a
    // tenth of a second after the last one ...
    progress.Show("Verifying", 50);
    progress.Show("Verifying", 51);
    EXPECT_EQ(Received(), "");
    // ... unless it is a new phase or the end of one.
    progress.Show("Verifying", 100);
    EXPECT_EQ(Received(), "\rVerifying [" + kBar30 + "] 100%\033[K");
    progress.Show("Rebuilding", 10);
    EXPECT_EQ(Received(), "\rRebuilding [###" + std::string(27, '.') + "]  10%\033[K");
    clock.Advance(std::chrono::milliseconds(99));
    progress.Show("Rebuilding", 20);
    EXPECT_EQ(Received(), "");
    clock.Advance(std::chrono::milliseconds(1));
    progress.Show("Rebuilding", 20);
    EXPECT_EQ(Received(), "\rRebuilding [######" + std::string(24, '.') + "]  20%\033[K");

    progress.Clear();
    EXPECT_EQ(Received(), "\r\033[K");
    // After a clear the next line is drawn at once.
    progress.ShowCount("insert", 5001, 0);
    EXPECT_EQ(Received(), "\rinsert 5001 rows\033[K");
  }
  EXPECT_EQ(Received(), "\r\033[K") << "the destructor takes the line away";
}

TEST_F(ProgressLineOnATerminal, FitsTheTerminalAndCanBeTurnedOff) {
  SetWidth(30);
  {
    TProgressLine progress(terminal_);
    progress.ShowCount("dump", 3, 4);
    const std::string text = Received();
    // "\r" + 29 characters + "\033[K": the last column stays free.
    EXPECT_EQ(text, "\rdump [#########....]  75% 3/4\033[K");
  }
  Received();
  TProgressLine unwanted(terminal_, /*wanted=*/false);
  EXPECT_FALSE(unwanted.Shown());
  unwanted.Show("Verifying", 50);
  EXPECT_EQ(Received(), "");
}

}  // namespace
}  // namespace quiram::cli
