// Value texts (minimum, maximum and default values) of the field definitions
// of versions before 3.00 were stored in the regional formats of the table's
// locale; the current descriptors hold the canonical literal forms. These
// functions parse the old texts with a format-settings record and write the
// canonical forms:
//
//   date        "DATE" -> CURRENT_DATE; a date -> yyyy-mm-dd
//   time        "TIME" -> CURRENT_TIME; a time -> hh:mm[:ss[.ms]] (24 hours)
//   timestamp   "NOW", "DATE", "TIME" -> the CURRENT words; a date and time,
//               a date alone or a time alone -> the forms above
//   float       general format, at most 15 significant digits, "." separator
//   BCD         the shortest plain decimal of the 4-place value
//
// Texts of other types, empty texts and date or time texts that do not parse
// stay as they are. A float or BCD text that does not parse is an error
// (EConvertError), as the number parser reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format_settings.h"
#include "support/database_error.h"
#include "support/date_time.h"

namespace quiram {

// A number text that does not parse ("'x' is not a valid floating point value").
class EConvertError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// The canonical form of an old value text of a field of `data_type`.
std::string ConvertOldValueText(uint8_t data_type, std::string_view text,
                                const TFormatSettings& settings);

// A date and time written with a format string of the engine's syntax (d dd
// ddd dddd, m/M mm/MM mmm mmmm for months (minutes right after an hour), yy
// yyyy, h hh, n nn, s ss, z zzz, AMPM, '/' and ':' as the separators of the
// settings, quoted literals).
std::string FormatDateTimeText(std::string_view format, const TLocalDateTime& t,
                               const TFormatSettings& settings);

}  // namespace quiram
