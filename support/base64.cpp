/*
 * Converts between bytes and standard base64 text. Encoding packs each three bytes into four
 * alphabet characters, with '=' filling a short last group. Decoding strips padding, then shifts
 * in six bits per character and emits a byte whenever eight are pending.
 */
#include "support/base64.h"

#include <cstring>

namespace quiram {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeBase64(const uint8_t* data, size_t length) {
  std::string out;
  // Four characters per started group: 5 bytes give 8 characters.
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(i + 1 < length ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[group & 63] : '=');
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    if (text.size() % 4 == 0) return false;  // more padding than a group can have
  }
  // One leftover character carries only six bits, not a whole byte.
  if (text.size() % 4 == 1) return false;
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::strchr(kAlphabet, c);
    // strchr matches the terminating NUL for '\0', so that byte is rejected separately.
    if (c == '\0' || p == nullptr) return false;
    group = group << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Trailing bits that do not fill a byte are dropped: "QQ" gives 12 bits, so one byte 0x41,
      // and the last four bits are ignored.
      out.push_back(static_cast<uint8_t>(group >> bits & 0xFF));
    }
  }
  return true;
}

}  // namespace quiram
