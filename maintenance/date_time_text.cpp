#include "maintenance/date_time_text.h"

#include "engine/data_engine.h"
#include "engine/format_settings.h"
#include "maintenance/value_text_conversion.h"
#include "support/date_time.h"

namespace quiram {

std::string NowDateTimeText() {
  const TLocalDateTime now = LocalNow();
  const TFormatSettings& settings = Engine().CurrentFormatSettings();
  return FormatDateTimeText(settings.ShortDateFormat, now, settings) + " " +
         FormatDateTimeText(settings.LongTimeFormat, now, settings);
}

}  // namespace quiram
