// MD5 digests (RFC 1321) over nettle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nettle/md5.h>

namespace quiram {

using MD5Digest = std::array<uint8_t, 16>;

// Incremental form: Update any number of times, then Finish once.
class MD5Context {
 public:
  MD5Context() { md5_init(&ctx_); }
  void Update(const void* data, size_t length) {
    md5_update(&ctx_, length, static_cast<const uint8_t*>(data));
  }
  MD5Digest Finish() {
    MD5Digest out;
    md5_digest(&ctx_, out.size(), out.data());
    return out;
  }

 private:
  md5_ctx ctx_;
};

inline MD5Digest MD5Buffer(const void* data, size_t length) {
  MD5Context ctx;
  ctx.Update(data, length);
  return ctx.Finish();
}

// The digest of a text is that of its bytes, without length byte or terminator.
inline MD5Digest MD5Text(std::string_view text) { return MD5Buffer(text.data(), text.size()); }

}  // namespace quiram
