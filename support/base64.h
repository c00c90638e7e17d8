// Base64 (RFC 4648, the standard alphabet): the lost-and-found file's
// saved bytes and the table tool's binary values are written in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quiram {

// `length` bytes as base64, with padding.
std::string EncodeBase64(const uint8_t* data, size_t length);
// Decodes `text` into `out`; false (out undefined) when it is not base64.
// Padding is optional; when present it must close the text.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace quiram
