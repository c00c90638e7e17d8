// The windows-1252 single-character case mapping: ASCII letters, the Latin-1
// letters (except the multiplication and division signs) and the pairs
// S/s caron, OE/oe, Z/z caron and Y/y diaeresis. Lengths never change. This
// is the case mapping of locale 0 and of every comparison of names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quiram {

namespace charcase_detail {
constexpr std::array<uint8_t, 256> MakeUpper() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 32);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) t[c] = static_cast<uint8_t>(c - 32);
  t[0x9A] = 0x8A;
  t[0x9C] = 0x8C;
  t[0x9E] = 0x8E;
  t[0xFF] = 0x9F;
  return t;
}
constexpr std::array<uint8_t, 256> MakeLower() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c + 32);
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) t[c] = static_cast<uint8_t>(c + 32);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x8E] = 0x9E;
  t[0x9F] = 0xFF;
  return t;
}
}  // namespace charcase_detail

inline constexpr std::array<uint8_t, 256> kUpperCase1252 = charcase_detail::MakeUpper();
inline constexpr std::array<uint8_t, 256> kLowerCase1252 = charcase_detail::MakeLower();

inline char UpperChar1252(char c) {
  return static_cast<char>(kUpperCase1252[static_cast<uint8_t>(c)]);
}
inline char LowerChar1252(char c) {
  return static_cast<char>(kLowerCase1252[static_cast<uint8_t>(c)]);
}
inline std::string UpperCase1252(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar1252(c);
  return out;
}
inline std::string LowerCase1252(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar1252(c);
  return out;
}

// Case-insensitive comparison under the windows-1252 mapping (upper case).
inline int CompareTextNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = kUpperCase1252[static_cast<uint8_t>(a[i])];
    uint8_t y = kUpperCase1252[static_cast<uint8_t>(b[i])];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
inline bool SameTextNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextNoCase(a, b) == 0;
}

// Leading and trailing blanks (and control characters) removed.
inline std::string_view TrimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace quiram
