// Date and time texts of the maintenance logs ("started at ...", "completed
// at ..."): the process's short date format, a blank and its long time
// format, under the engine's current format settings.
#pragma once

#include <string>
#include <string_view>

#include "support/date_time.h"

namespace quiram {

struct TFormatSettings;

// One date-time under a format string of the engine's syntax (see
// engine/format_settings.h). An "m" or "mm" that follows an hour stands for
// the minutes; elsewhere it is the month.
std::string FormatDateTimeText(const TFormatSettings& settings, std::string_view format,
                               const TLocalDateTime& t);
// Short date, a blank, long time, of the local clock's now.
std::string NowDateTimeText();

}  // namespace quiram
