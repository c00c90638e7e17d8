// The date and time of the maintenance logs, while an upgrade on another
// thread has switched the process's formats to its table's locale.
#include "maintenance/date_time_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/data_engine.h"
#include "engine/format_settings.h"

namespace quiram {
namespace {

// The process's formats: "yyyy-mm-dd" and "hh:mm:ss".
bool InProcessFormats(const std::string& text) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

TEST(NowDateTimeTextTest, IsInTheProcessFormatsWhileAnotherThreadHoldsALocale) {
  ASSERT_TRUE(InProcessFormats(NowDateTimeText())) << NowDateTimeText();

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
    if (!InProcessFormats(text)) {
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
