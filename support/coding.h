// Byte coding of integers and short texts in file images. Every byte the
// engine reads from or writes to a table file goes through these helpers:
// little-endian integers (the table files' order), big-endian integers
// (index keys and Blowfish halves) and length-prefixed short texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quiram {

inline void EncodeFixed16LE(uint8_t* dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeFixed32LE(uint8_t* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void EncodeFixed64LE(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t DecodeFixed16LE(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}
inline uint32_t DecodeFixed32LE(const uint8_t* src) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
inline uint64_t DecodeFixed64LE(const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

inline void EncodeFixed16BE(uint8_t* dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v >> 8);
  dst[1] = static_cast<uint8_t>(v);
}
inline void EncodeFixed32BE(uint8_t* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void EncodeFixed64BE(uint8_t* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint32_t DecodeFixed32BE(const uint8_t* src) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | src[i];
  return v;
}
inline uint64_t DecodeFixed64BE(const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | src[i];
  return v;
}

// Signed forms, two's complement.
inline void EncodeInt16LE(uint8_t* dst, int16_t v) { EncodeFixed16LE(dst, static_cast<uint16_t>(v)); }
inline void EncodeInt32LE(uint8_t* dst, int32_t v) { EncodeFixed32LE(dst, static_cast<uint32_t>(v)); }
inline void EncodeInt64LE(uint8_t* dst, int64_t v) { EncodeFixed64LE(dst, static_cast<uint64_t>(v)); }
inline int16_t DecodeInt16LE(const uint8_t* src) { return static_cast<int16_t>(DecodeFixed16LE(src)); }
inline int32_t DecodeInt32LE(const uint8_t* src) { return static_cast<int32_t>(DecodeFixed32LE(src)); }
inline int64_t DecodeInt64LE(const uint8_t* src) { return static_cast<int64_t>(DecodeFixed64LE(src)); }

// IEEE 754 doubles, stored little-endian.
inline void EncodeDoubleLE(uint8_t* dst, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  EncodeFixed64LE(dst, bits);
}
inline double DecodeDoubleLE(const uint8_t* src) {
  uint64_t bits = DecodeFixed64LE(src);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A short text: one length byte, then the characters, in a field of
// `field_size` bytes (length byte included). Reading clamps the length to the
// field; writing cuts the text to fit and zeroes every byte after it.
inline std::string GetShortString(const uint8_t* src, size_t field_size) {
  if (field_size == 0) return {};
  size_t len = src[0];
  if (len > field_size - 1) len = field_size - 1;
  return std::string(reinterpret_cast<const char*>(src + 1), len);
}
inline void PutShortString(uint8_t* dst, size_t field_size, std::string_view text) {
  if (field_size == 0) return;
  size_t len = text.size();
  if (len > field_size - 1) len = field_size - 1;
  if (len > 255) len = 255;
  std::memset(dst, 0, field_size);
  dst[0] = static_cast<uint8_t>(len);
  std::memcpy(dst + 1, text.data(), len);
}

}  // namespace quiram
