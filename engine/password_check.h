// Table passwords as the data file header knows them. The key of a password
// is the MD5 digest of its text; its cipher context is made from that key
// (16 bytes) by the engine's CryptoInit. The header's check value is the key
// encrypted as one buffer (two 8-byte blocks) under that context, and a
// password fits a table when decrypting a copy of the stored check value
// under the password's context gives back the password's key.
//
// All cipher work goes through the engine's hooks, so replaced handlers apply.
// The context passed in is used by one thread at a time; its chaining value is
// reset when each call returns.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/md5.h"

namespace quiram {

MD5Digest PasswordKey(std::string_view password);

// A new cipher context for a password key (owned by the caller).
std::vector<uint8_t> PasswordContext(const MD5Digest& key);

// The check value to store for a password.
MD5Digest MakePasswordCheckValue(uint8_t* context, const MD5Digest& key);

// True when the stored check value was made from this key and context.
bool PasswordFitsCheckValue(uint8_t* context, const MD5Digest& key, const MD5Digest& check_value);

}  // namespace quiram
