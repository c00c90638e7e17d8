// Process-wide format settings. (Placeholder until built on ICU.)
#include "engine/format_settings.h"

#include "engine/data_engine.h"

namespace quiram {

TFormatSettings AnsiFormatSettings() {
  TFormatSettings f;
  f.ShortDateFormat = "yyyy-mm-dd";
  f.LongDateFormat = "dddd, mmmm dd, yyyy";
  f.TimeAMString = "AM";
  f.TimePMString = "PM";
  f.ShortTimeFormat = "hh:mm";
  f.LongTimeFormat = "hh:mm:ss";
  f.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  f.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                      "July",    "August",   "September", "October", "November", "December"};
  f.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  f.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return f;
}

void TDataEngine::LockFormatSettings() { main_lock_.lock(); }
void TDataEngine::UnlockFormatSettings() { main_lock_.unlock(); }
void TDataEngine::SaveFormatSettings(TFormatSettings& record) const { record = *format_settings_; }
void TDataEngine::LocaleFormatSettings(uint32_t, TFormatSettings& record) const {
  record = AnsiFormatSettings();
}
void TDataEngine::ApplyFormatSettings(const TFormatSettings& record) { *format_settings_ = record; }
const TFormatSettings& TDataEngine::CurrentFormatSettings() const { return *format_settings_; }

}  // namespace quiram
