#include "maintenance/date_time_text.h"

#include <mutex>

#include "engine/data_engine.h"
#include "engine/format_settings.h"
#include "maintenance/value_text_conversion.h"
#include "support/date_time.h"

namespace quiram {

std::string NowDateTimeText() {
  const TLocalDateTime now = LocalNow();
  // A copy taken under the engine's lock: an upgrade on another thread may
  // be switching the process's formats to its table's locale.
  TFormatSettings settings;
  {
    const std::lock_guard guard(Engine().MainLock());
    Engine().SaveFormatSettings(settings);
  }
  return FormatDateTimeText(settings.ShortDateFormat, now, settings) + " " +
         FormatDateTimeText(settings.LongTimeFormat, now, settings);
}

}  // namespace quiram
