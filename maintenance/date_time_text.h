// The date and time of the maintenance logs ("started at ...", "completed
// at ..."): now, in the process's short date format, a blank and its long
// time format, under the engine's current format settings. Safe while an
// upgrade on another thread switches them.
#pragma once

#include <string>

namespace quiram {

std::string NowDateTimeText();

}  // namespace quiram
