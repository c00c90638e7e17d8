/*
 * Pins the MD5 digest against the RFC 1321 vectors through both one-shot entry points, text and
 * buffer. It then feeds MD5Context the same 300 bytes in pieces of several sizes and expects the
 * one-shot digest each time.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testing/hex.h"

namespace quiram {
namespace {

using test::ToHex;

struct Md5Case {
  const char* text;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Md5Case kRfc1321Suite[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456"
     "7890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(MD5, Rfc1321Suite) {
  for (const Md5Case& c : kRfc1321Suite) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // The table holds upper-case hex, so ToHex must produce upper case for these to match.
    EXPECT_EQ(ToHex(MD5Text(text)), c.digest);
    EXPECT_EQ(ToHex(MD5Buffer(text.data(), text.size())), c.digest);
  }
}

TEST(MD5, IncrementalPiecesGiveTheOneShotDigest) {
  // Pieces that straddle the 64-byte block boundary in every way.
  std::string text;
  // i * 7 + 3 runs past 255, and the char cast wraps it, so the 300 bytes cover many values rather
  // than a short repeating run.
  for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 7 + 3);
  const MD5Digest whole = MD5Buffer(text.data(), text.size());
  // 63, 64 and 65 end just before, on, and just after a 64-byte block. Because 300 is not a
  // multiple of any of them except 1, the last piece is short and std::min trims it.
  for (size_t piece : {1u, 7u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(piece);
    MD5Context ctx;
    for (size_t pos = 0; pos < text.size(); pos += piece) {
      ctx.Update(text.data() + pos, std::min(piece, text.size() - pos));
    }
    // Each piece size gets a fresh context, so Finish runs once per context.
    EXPECT_EQ(ctx.Finish(), whole);
  }
}

}  // namespace
}  // namespace quiram
