// Hexadecimal text <-> bytes for test vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quiram::test {

// Accepts upper or lower case digits; spaces are skipped.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  // Any character other than a digit or a space throws, so a stray separator fails the whole
  // parse.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<uint8_t> out;
  // high is -1 while waiting for the first digit of a pair; for example "1f" sets high to 1, then
  // pushes 1 << 4 | 15, which is 0x1F.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  // A digit left without a partner is an error and is not dropped.
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Upper-case digits, no separators.
inline std::string ToHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // The high nibble comes first, so 0xA7 gives "A7".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

}  // namespace quiram::test
