// Base64: the RFC 4648 vectors both ways, every tail length, the two last
// letters of the alphabet, and the texts that are not base64.
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quiram {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const struct {
    std::string plain;
    std::string coded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00\x3E", 4), "+/8APg=="},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.plain.data());
    EXPECT_EQ(EncodeBase64(bytes, c.plain.size()), c.coded);
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeBase64(c.coded, out)) << c.coded;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.plain);
  }
}

TEST(Base64, PaddingIsOptionalButOnlyAtTheEnd) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeBase64("Zm8", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "fo");
  for (const std::string& text : {std::string("Z"), std::string("Zm9v===="), std::string("Zm 9"),
                                  std::string("Zg=a"), std::string("Zg\0A", 4)}) {
    EXPECT_FALSE(DecodeBase64(text, out)) << text;
  }
}

}  // namespace
}  // namespace quiram
