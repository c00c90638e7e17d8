/*
 * Converts decimal numbers between text, a sign-and-digit-strings form (TDecimal), a 64-bit count
 * of ten-thousandths and the 34-byte packed BCD record form. TextToBcd runs ParseDecimal, then
 * DecimalToFixedPoint4, then FixedPoint4ToBcd, so a text keeps only four rounded decimals even
 * when the scale allows more. Decoding runs BcdToDecimal, then BcdToString, then BcdToDouble. All
 * arithmetic works on digit strings, so no value passes through a floating-point number before it
 * is packed.
 */
#include "storage/bcd.h"

#include <charconv>
#include <cstring>

#include "support/charcase.h"

namespace quiram {

namespace {

// Largest exponent accepted in a decimal text; far beyond anything that fits
// a field, small enough to keep the digit strings bounded.
constexpr int kMaxExponent = 1000;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Strips leading integer zeros and trailing fraction zeros; a value left with no digits loses its
// sign, so "-0" becomes plain zero.
void Normalize(TDecimal& d) {
  size_t lead = 0;
  while (lead < d.integer.size() && d.integer[lead] == '0') ++lead;
  d.integer.erase(0, lead);
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  if (d.integer.empty() && d.fraction.empty()) d.negative = false;
}

// Checks digits rather than emptiness, because BcdToDecimal leaves zero fraction digits in place.
bool IsZero(const TDecimal& d) {
  for (char c : d.integer)
    if (c != '0') return false;
  for (char c : d.fraction)
    if (c != '0') return false;
  return true;
}

}  // namespace

std::optional<TDecimal> ParseDecimal(std::string_view text) {
  text = TrimText(text);
  size_t i = 0;
  TDecimal d;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    d.negative = text[i] == '-';
    ++i;
  }
  while (i < text.size() && IsDigit(text[i])) d.integer.push_back(text[i++]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) d.fraction.push_back(text[i++]);
  }
  // A sign or "." alone, or an exponent with no mantissa such as "e5", is refused.
  if (d.integer.empty() && d.fraction.empty()) return std::nullopt;
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
    while (i < text.size() && IsDigit(text[i])) {
      exponent = exponent * 10 + (text[i++] - '0');
      // Checking inside the loop stops the accumulation long before an int could overflow.
      if (exponent > kMaxExponent) return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // Move the decimal point by the exponent.
  if (exponent > 0) {
    std::string moved = d.fraction.substr(0, std::min<size_t>(exponent, d.fraction.size()));
    moved.append(static_cast<size_t>(exponent) - moved.size(), '0');
    d.integer += moved;
    d.fraction.erase(0, std::min<size_t>(exponent, d.fraction.size()));
  } else if (exponent < 0) {
    // For "12e-3" the shift is 3, so the integer is padded to "012" and moved wholly into the
    // fraction: 0.012.
    const size_t shift = static_cast<size_t>(-exponent);
    std::string padded =
        std::string(shift > d.integer.size() ? shift - d.integer.size() : 0, '0') + d.integer;
    d.fraction = padded.substr(padded.size() - shift) + d.fraction;
    d.integer = padded.substr(0, padded.size() - shift);
  }
  Normalize(d);
  return d;
}

TDecimal RoundDecimal(const TDecimal& value, unsigned places) {
  TDecimal d = value;
  if (d.fraction.size() <= places) return d;
  // Only the first dropped digit decides, so 0.125 to 2 places becomes 0.13; the sign is
  // untouched, which makes the rounding half away from zero.
  const bool round_up = d.fraction[places] >= '5';
  d.fraction.resize(places);
  if (round_up) {
    std::string digits = d.integer + d.fraction;
    int pos = static_cast<int>(digits.size()) - 1;
    while (pos >= 0 && digits[pos] == '9') digits[pos--] = '0';
    if (pos >= 0) {
      ++digits[pos];
    } else {
      digits.insert(digits.begin(), '1');
    }
    d.integer = digits.substr(0, digits.size() - places);
    d.fraction = digits.substr(digits.size() - places);
  }
  Normalize(d);
  return d;
}

std::optional<int64_t> DecimalToFixedPoint4(const TDecimal& value) {
  TDecimal d = RoundDecimal(value, 4);
  // Pads to exactly four decimals: 1.5 gives "15000".
  std::string digits = d.integer + d.fraction + std::string(4 - d.fraction.size(), '0');
  size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // At most 19 digits can never overflow the uint64_t accumulation below, since 10^19 - 1 is below
  // 2^64; the next check rejects anything above INT64_MAX.
  if (digits.size() > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const int64_t v = static_cast<int64_t>(magnitude);
  return d.negative ? -v : v;
}

std::optional<TBcdBytes> DecimalToBcd(const TDecimal& value, uint8_t scale) {
  if (scale > kBcdPrecision) return std::nullopt;
  TDecimal d = RoundDecimal(value, scale);
  const size_t integer_room = kBcdPrecision - scale;
  if (d.integer.size() > integer_room) return std::nullopt;
  // Right-aligns the integer in its 32 - scale digits. Normalize trimmed trailing fraction zeros,
  // so the append below restores them up to the scale.
  std::string digits(integer_room - d.integer.size(), '0');
  digits += d.integer;
  digits += d.fraction;
  digits.append(kBcdPrecision - digits.size(), '0');
  TBcdBytes out{};
  out[0] = kBcdPrecision;
  out[1] = static_cast<uint8_t>(scale & kBcdScaleMask);
  if (d.negative && !IsZero(d)) out[1] |= kBcdSignBit;
  for (size_t i = 0; i < digits.size(); ++i) {
    const uint8_t nibble = static_cast<uint8_t>(digits[i] - '0');
    // Digit i goes to byte 2 + i/2, even indexes in the high nibble: for -123.4 at scale 1, digits
    // 28 to 31 give bytes 16 and 17 the values 12 and 34.
    out[2 + i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(nibble << 4) : nibble;
  }
  return out;
}

std::optional<TBcdBytes> FixedPoint4ToBcd(int64_t value, uint8_t scale) {
  TDecimal d;
  d.negative = value < 0;
  uint64_t magnitude =
      d.negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // Padding to five digits keeps an integer digit before the four decimals: 123 becomes "0" and
  // "0123", that is 0.0123.
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  d.integer = digits.substr(0, digits.size() - 4);
  d.fraction = digits.substr(digits.size() - 4);
  Normalize(d);
  return DecimalToBcd(d, scale);
}

std::optional<TBcdBytes> TextToBcd(std::string_view text, uint8_t scale) {
  auto parsed = ParseDecimal(text);
  if (!parsed) return std::nullopt;
  auto fixed = DecimalToFixedPoint4(*parsed);
  if (!fixed) return std::nullopt;
  return FixedPoint4ToBcd(*fixed, scale);
}

std::optional<TDecimal> BcdToDecimal(const uint8_t* bcd) {
  // 32 bytes of nibbles hold at most 64 digits.
  const unsigned precision = bcd[0] > 64 ? 64 : bcd[0];
  unsigned scale = bcd[1] & kBcdScaleMask;
  if (scale > precision) scale = precision;
  std::string digits;
  digits.reserve(precision);
  for (unsigned i = 0; i < precision; ++i) {
    const uint8_t byte = bcd[2 + i / 2];
    const uint8_t nibble = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    if (nibble > 9) return std::nullopt;
    digits.push_back(static_cast<char>('0' + nibble));
  }
  TDecimal d;
  d.negative = (bcd[1] & kBcdSignBit) != 0;
  d.integer = digits.substr(0, precision - scale);
  // The fraction keeps all scale digits, trailing zeros included, which is what makes 1.50 print
  // as "1.50".
  d.fraction = digits.substr(precision - scale);
  size_t lead = 0;
  while (lead < d.integer.size() && d.integer[lead] == '0') ++lead;
  d.integer.erase(0, lead);
  if (IsZero(d)) d.negative = false;
  return d;
}

std::string BcdToString(const uint8_t* bcd) {
  auto d = BcdToDecimal(bcd);
  // A value with a nibble above 9 prints as "0".
  if (!d) return "0";
  std::string out = d->negative ? "-" : "";
  out += d->integer.empty() ? "0" : d->integer;
  if (!d->fraction.empty()) out += "." + d->fraction;
  return out;
}

double BcdToDouble(const uint8_t* bcd) {
  const std::string text = BcdToString(bcd);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

int CompareDecimal(const TDecimal& a, const TDecimal& b) {
  const bool a_zero = IsZero(a), b_zero = IsZero(b);
  // A negative sign on a zero value is ignored, so -0 equals 0.
  const bool a_neg = a.negative && !a_zero, b_neg = b.negative && !b_zero;
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  auto strip = [](const std::string& s) {
    size_t lead = 0;
    while (lead < s.size() && s[lead] == '0') ++lead;
    return s.substr(lead);
  };
  const std::string ai = strip(a.integer), bi = strip(b.integer);
  int magnitude = 0;
  // Once leading zeros are stripped, a longer integer part is the larger magnitude; equal integers
  // fall through to the fractions, padded with zeros to the same length.
  if (ai.size() != bi.size()) {
    magnitude = ai.size() < bi.size() ? -1 : 1;
  } else if (int c = ai.compare(bi); c != 0) {
    magnitude = c < 0 ? -1 : 1;
  } else {
    const size_t n = std::max(a.fraction.size(), b.fraction.size());
    std::string af = a.fraction, bf = b.fraction;
    af.append(n - af.size(), '0');
    bf.append(n - bf.size(), '0');
    const int fc = af.compare(bf);
    magnitude = fc < 0 ? -1 : (fc > 0 ? 1 : 0);
  }
  return a_neg ? -magnitude : magnitude;
}

}  // namespace quiram
