// The date and time of the maintenance logs, while an upgrade on another
// thread has switched the process's formats to its table's locale.
#include "maintenance/date_time_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "engine/data_engine.h"
#include "engine/format_settings.h"

namespace quiram {
namespace {

TEST(NowDateTimeTextTest, IsInTheProcessFormatsWhileAnotherThreadHoldsALocale) {
  // The process's formats: "yyyy-mm-dd" and "hh:mm:ss".
  const std::regex process_format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  ASSERT_TRUE(std::regex_match(NowDateTimeText(), process_format)) << NowDateTimeText();

  std::atomic<bool> done = false;
  std::thread upgrade([&] {
    for (int i = 0; i < 40; ++i) {
      // German formats ("dd.MM.yyyy") while it converts field definitions.
      const TLocaleFormatScope german(Engine(), 0x0407);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
  });
  int seen = 0;
  while (!done) {
    const std::string text = NowDateTimeText();
    if (!std::regex_match(text, process_format)) {
      ADD_FAILURE() << "in another locale's formats: " << text;
      break;
    }
    ++seen;
  }
  upgrade.join();
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace quiram
