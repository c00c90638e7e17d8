/*
 * Ties passwords to the header's check value; each call fetches the engine anew and runs its hooks
 * over a local copy of the digest.
 */
#include "engine/password_check.h"

#include "engine/data_engine.h"

namespace quiram {

MD5Digest PasswordKey(std::string_view password) {
  return MD5Text(password);
}

std::vector<uint8_t> PasswordContext(const MD5Digest& key) {
  return Engine().CryptoInit(key.data(), key.size());
}

MD5Digest MakePasswordCheckValue(uint8_t* context, const MD5Digest& key) {
  MD5Digest check = key;
  Engine().EncryptBuffer(context, check.data(), check.size());
  return check;
}

bool PasswordFitsCheckValue(uint8_t* context, const MD5Digest& key, const MD5Digest& check_value) {
  // Decrypting a copy leaves the caller's stored value untouched.
  MD5Digest plain = check_value;
  Engine().DecryptBuffer(context, plain.data(), plain.size());
  return plain == key;
}

}  // namespace quiram
