#include "engine/password_check.h"

#include <gtest/gtest.h>

#include "engine/data_engine.h"
#include "support/blowfish.h"
#include "tests/testing/hex.h"

namespace quiram {
namespace {

using test::ToHex;

TEST(PasswordCheck, CheckValueRoundTrip) {
  const MD5Digest key = PasswordKey("Sesame");
  EXPECT_EQ(ToHex(key), "D9517CE9F26852B836E570337110963A");
  std::vector<uint8_t> context = PasswordContext(key);
  ASSERT_EQ(context.size(), kCipherContextSize);

  // The key as two CBC blocks under its own context (derived independently).
  const MD5Digest check = MakePasswordCheckValue(context.data(), key);
  EXPECT_EQ(ToHex(check), "178048C4EEC61B32309E54EA69407D28");

  // The same context serves any number of checks.
  EXPECT_TRUE(PasswordFitsCheckValue(context.data(), key, check));
  EXPECT_TRUE(PasswordFitsCheckValue(context.data(), key, check));
  EXPECT_EQ(MakePasswordCheckValue(context.data(), key), check);
}

TEST(PasswordCheck, OtherPasswordsDoNotFit) {
  const MD5Digest key = PasswordKey("Sesame");
  std::vector<uint8_t> context = PasswordContext(key);
  const MD5Digest check = MakePasswordCheckValue(context.data(), key);

  for (const char* other : {"sesame", "Sesame ", "", "Sesam"}) {
    SCOPED_TRACE(other);
    const MD5Digest other_key = PasswordKey(other);
    std::vector<uint8_t> other_context = PasswordContext(other_key);
    EXPECT_FALSE(PasswordFitsCheckValue(other_context.data(), other_key, check));
  }
  // A damaged check value does not fit either.
  MD5Digest damaged = check;
  damaged[15] ^= 1;
  EXPECT_FALSE(PasswordFitsCheckValue(context.data(), key, damaged));
}

}  // namespace
}  // namespace quiram
