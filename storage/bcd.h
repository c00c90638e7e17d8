// Packed decimal (BCD) values of 34 bytes, the record form of DECIMAL and
// NUMERIC fields:
//
//   byte 0      precision: the number of digits (32 when the engine writes)
//   byte 1      bit 7 the sign (set only for a non-zero negative value),
//               bits 0..5 the number of decimal places (the field's scale)
//   bytes 2..   the digits as 4-bit nibbles, most significant first, high
//               nibble first within a byte; the last `scale` digits are the
//               decimals, the integer part is right-aligned before them
//   rest        zero
//
// -123.4 with scale 1 is 20 81, bytes 2..15 zero, 12 34, bytes 18..33 zero.
//
// Values read from a file may carry any precision and nibbles; decoding
// clamps the precision to the room of 64 digits and reports nibbles above 9,
// so a damaged value never reads outside its 34 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/data_file_format.h"

namespace quiram {

using TBcdBytes = std::array<uint8_t, kBcdSize>;

// A decimal value as sign, integer digits and decimal digits (no leading
// zeros in `integer`, which is empty for zero; `fraction` as long as needed).
struct TDecimal {
  bool negative = false;
  std::string integer;
  std::string fraction;
};

// Parses a decimal number with "." as the separator and an optional
// exponent ("1.5", "-0.25", "+3", "1e3", ".5"); surrounding blanks allowed.
std::optional<TDecimal> ParseDecimal(std::string_view text);

// Rounds a decimal to `places` decimals, half away from zero.
TDecimal RoundDecimal(const TDecimal& value, unsigned places);

// The 4-decimal fixed-point value of a decimal (rounded), or nothing when the
// magnitude does not fit a signed 64-bit number of ten-thousandths.
std::optional<int64_t> DecimalToFixedPoint4(const TDecimal& value);

// BCD with precision 32 and the given scale; integer digits beyond the
// 32 - scale that fit are an overflow (nothing returned).
std::optional<TBcdBytes> DecimalToBcd(const TDecimal& value, uint8_t scale);
std::optional<TBcdBytes> FixedPoint4ToBcd(int64_t value, uint8_t scale);
// Text (a decimal number) straight to BCD, through a 4-decimal fixed-point
// value as the engine converts default values.
std::optional<TBcdBytes> TextToBcd(std::string_view text, uint8_t scale);

// Decodes 34 bytes; nothing when a nibble is not a decimal digit.
std::optional<TDecimal> BcdToDecimal(const uint8_t* bcd);
// "-123.4", "0.45", "0" (scale digits kept: 1.50 stays "1.50").
std::string BcdToString(const uint8_t* bcd);
double BcdToDouble(const uint8_t* bcd);

// Numeric comparison of two decimals: -1, 0 or 1.
int CompareDecimal(const TDecimal& a, const TDecimal& b);

}  // namespace quiram
