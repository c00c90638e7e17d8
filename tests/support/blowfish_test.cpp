/*
 * Checks the Blowfish CBC routines against published single-block, key-length and CBC vectors, and
 * checks the whole-buffer and multi-unit calls against one block step at a time. Every context is
 * built by BlowfishInitContext over a buffer prefilled with 0xA5. The context is one byte array:
 * an initial and a current chaining value, then the S-boxes and the P-array. BlowfishResetChain
 * copies the initial value into the current one, and each CBC step moves the current value
 * forward. Because the first step from a zero chaining value is a plain block cipher call, the
 * single-block vectors apply to it unchanged.
 */
#include "support/blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "tests/testing/hex.h"

namespace quiram {
namespace {

using test::FromHex;
using test::ToHex;

// The 0xA5 fill makes any byte that init leaves unwritten show up; ContextLayout relies on it to
// prove that init zeroes both chaining values.
std::vector<uint8_t> NewContext(const std::vector<uint8_t>& key) {
  std::vector<uint8_t> context(kCipherContextSize, 0xA5);
  BlowfishInitContext(context.data(), key.data(), key.size());
  return context;
}

// With a zero chaining value the first CBC step is a plain block encryption.
std::string EncryptOne(const std::vector<uint8_t>& key, const std::string& plain_hex) {
  // A fresh context starts with a zero current chain, so the CBC XOR is the identity and the
  // result is the plain block encryption.
  std::vector<uint8_t> context = NewContext(key);
  std::vector<uint8_t> block = FromHex(plain_hex);
  BlowfishCbcEncryptBlock(context.data(), block.data());
  return ToHex(block);
}

// One vector in hex: an 8-byte key, one plaintext block and its ciphertext.
struct EcbCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Published single-block vectors (Eric Young's table), 8-byte keys.
const EcbCase kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
};

TEST(Blowfish, PublishedBlockVectors) {
  for (const EcbCase& c : kEcbVectors) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(EncryptOne(FromHex(c.key), c.plain), c.cipher);

    // Decryption also runs from a fresh, zero-chained context, so a CBC decrypt step is the plain
    // block decryption of the ciphertext.
    std::vector<uint8_t> context = NewContext(FromHex(c.key));
    std::vector<uint8_t> block = FromHex(c.cipher);
    BlowfishCbcDecryptBlock(context.data(), block.data());
    EXPECT_EQ(ToHex(block), c.plain);
  }
}

TEST(Blowfish, KeysOfEveryLengthFollowTheStandardSchedule) {
  // Published vectors for the prefixes of one 24-byte key, plaintext FEDCBA9876543210.
  const std::vector<uint8_t> key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  // kByLength[n - 1] is the expected ciphertext for the n-byte prefix of `key`, for n from 1 to
  // 24. The key schedule must therefore cycle a key of any length, not only 8 bytes.
  const char* kByLength[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (size_t n = 1; n <= key.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(EncryptOne({key.begin(), key.begin() + n}, "FEDCBA9876543210"), kByLength[n - 1]);
  }

  // Only the first 72 key bytes reach the 18 P-array words.
  std::vector<uint8_t> long_key(80);
  // The key bytes are 0..79. P-array words times 4 bytes is 18 × 4 = 72, so bytes 72..79 must
  // leave the result as it is with the 72-byte prefix.
  std::iota(long_key.begin(), long_key.end(), 0);
  EXPECT_EQ(EncryptOne(long_key, "0000000000000000"), "ED131748F2BC8932");
  EXPECT_EQ(EncryptOne({long_key.begin(), long_key.begin() + 72}, "0000000000000000"),
            "ED131748F2BC8932");

  // An empty key must not fault; it mixes nothing into the tables.
  EXPECT_EQ(EncryptOne({}, "0123456789ABCDEF"), EncryptOne({0}, "0123456789ABCDEF"));
}

TEST(Blowfish, ContextLayout) {
  std::vector<uint8_t> context = NewContext(FromHex("0123456789ABCDEF"));
  // 4184 = 16 bytes for the two 8-byte chaining values, plus 4 S-boxes × 256 entries × 4 bytes =
  // 4096 (ending at 4112), plus 18 P-array words × 4 = 72.
  ASSERT_EQ(context.size(), 4184u);
  // Both chaining values start at zero, whatever the memory held before.
  EXPECT_EQ(ToHex(context.data(), 16), std::string(32, '0'));

  // Tables in the machine's order: S-boxes from offset 16, P-array from 4112.
  // Values taken from an independent implementation after the same key schedule.
  auto entry = [&](size_t offset) {
    uint32_t v;
    // memcpy reads the word from any address in host byte order, which matches how the tables are
    // stored.
    std::memcpy(&v, context.data() + offset, sizeof v);
    return v;
  };
  // S-box k, entry j sits at 16 + (256k + j) × 4. The checks hit the first and last entry of the
  // first and last S-box and of the P-array.
  EXPECT_EQ(entry(16), 0x57CD113Fu);             // S-box 0, entry 0
  EXPECT_EQ(entry(16 + 255 * 4), 0xB2A3646Eu);   // S-box 0, entry 255
  EXPECT_EQ(entry(16 + 768 * 4), 0x76BA839Cu);   // S-box 3, entry 0
  EXPECT_EQ(entry(16 + 1023 * 4), 0xB3E46E3Au);  // S-box 3, entry 255
  EXPECT_EQ(entry(4112), 0x02558D03u);           // P-array entry 0
  EXPECT_EQ(entry(4112 + 17 * 4), 0xC1F9262Bu);  // P-array entry 17
}

TEST(Blowfish, ChainingFollowsTheContext) {
  // CBC vector with a non-zero initial chaining value (Eric Young's CBC test).
  const std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  const std::vector<uint8_t> plain =
      FromHex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
  const std::string cipher = "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC";

  std::vector<uint8_t> context = NewContext(key);
  const std::vector<uint8_t> iv = FromHex("FEDCBA9876543210");
  // The IV goes into the initial slot only; the reset must copy it into the current slot before
  // the first step.
  std::memcpy(context.data() + kCipherOffsetInitialChain, iv.data(), 8);
  BlowfishResetChain(context.data());
  EXPECT_EQ(ToHex(context.data() + kCipherOffsetCurrentChain, 8), "FEDCBA9876543210");

  std::vector<uint8_t> data = plain;
  // The 32-byte plaintext is four blocks. After each step the current chain must equal the block
  // just produced.
  for (size_t pos = 0; pos < data.size(); pos += 8) {
    BlowfishCbcEncryptBlock(context.data(), data.data() + pos);
    // The current chaining value is the last cipher block.
    EXPECT_EQ(ToHex(context.data() + kCipherOffsetCurrentChain, 8), ToHex(data.data() + pos, 8));
  }
  EXPECT_EQ(ToHex(data), cipher);
  // The initial chaining value sits at offset 0, and encryption never moves it.
  EXPECT_EQ(ToHex(context.data(), 8), "FEDCBA9876543210");  // the initial value stays

  // Resetting brings the current chain back to the IV, so decrypting block by block must restore
  // the plaintext.
  BlowfishResetChain(context.data());
  for (size_t pos = 0; pos < data.size(); pos += 8) {
    BlowfishCbcDecryptBlock(context.data(), data.data() + pos);
  }
  EXPECT_EQ(data, plain);
}

// A context one byte past an aligned address, as a replacement hook may
// place one.
class UnalignedContext {
 public:
  // The vector holds one spare byte, and the context starts one byte in. The allocator aligns
  // vector storage at least for fundamental types, so offset 1 is off every 4-byte boundary.
  explicit UnalignedContext(const std::vector<uint8_t>& key) {
    BlowfishInitContext(get(), key.data(), key.size());
  }
  uint8_t* get() { return storage_.data() + 1; }

 private:
  std::vector<uint8_t> storage_ = std::vector<uint8_t>(kCipherContextSize + 1);
};

TEST(Blowfish, UnalignedContextGivesTheSameResults) {
  const std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  UnalignedContext unaligned(key);
  uint8_t* context = unaligned.get();

  std::vector<uint8_t> aligned = NewContext(key);
  // Init must write the same bytes whatever the alignment, and an encrypt step from either context
  // must give the same block.
  EXPECT_EQ(0, std::memcmp(context, aligned.data(), kCipherContextSize));

  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BlowfishCbcEncryptBlock(context, a);
  BlowfishCbcEncryptBlock(aligned.data(), b);
  EXPECT_EQ(ToHex(a, 8), ToHex(b, 8));
}

TEST(Blowfish, WholeBuffersGiveTheBytesAndChainOfOneStepPerBlock) {
  const std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  UnalignedContext unaligned_context(key);
  uint8_t* unaligned = unaligned_context.get();
  std::vector<uint8_t> aligned = NewContext(key);
  // The lengths cover empty input, less than one block, exact multiples, one byte over, and 4101 =
  // 512 blocks + 5 bytes.
  for (const size_t length : {size_t{0}, size_t{7}, size_t{8}, size_t{9}, size_t{24}, size_t{32},
                              size_t{40}, size_t{1000}, size_t{4101}}) {
    for (uint8_t* context : {aligned.data(), unaligned}) {
      SCOPED_TRACE(length);
      // Two contexts from the same non-zero chaining value.
      std::vector<uint8_t> by_block(context, context + kCipherContextSize);
      const std::vector<uint8_t> iv = FromHex("FEDCBA9876543210");
      std::memcpy(by_block.data() + kCipherOffsetCurrentChain, iv.data(), 8);
      std::memcpy(context + kCipherOffsetCurrentChain, iv.data(), 8);
      std::vector<uint8_t> plain(length);
      // Starting the iota at the length makes the plaintext differ from one length to the next.
      std::iota(plain.begin(), plain.end(), static_cast<uint8_t>(length));

      std::vector<uint8_t> expected = plain;
      // The reference steps only over whole blocks, so the tail bytes stay as plaintext. The
      // buffer call must match that, and must leave the same current chain.
      for (size_t pos = 0; pos + 8 <= length; pos += 8)
        BlowfishCbcEncryptBlock(by_block.data(), expected.data() + pos);
      std::vector<uint8_t> data = plain;
      BlowfishCbcEncryptBuffer(context, data.data(), data.size());
      EXPECT_EQ(ToHex(data), ToHex(expected));
      EXPECT_EQ(ToHex(context + kCipherOffsetCurrentChain, 8),
                ToHex(by_block.data() + kCipherOffsetCurrentChain, 8));

      // Encryption moved both chains, so both go back to the IV before decrypting.
      std::memcpy(by_block.data() + kCipherOffsetCurrentChain, iv.data(), 8);
      std::memcpy(context + kCipherOffsetCurrentChain, iv.data(), 8);
      for (size_t pos = 0; pos + 8 <= length; pos += 8)
        BlowfishCbcDecryptBlock(by_block.data(), expected.data() + pos);
      BlowfishCbcDecryptBuffer(context, data.data(), data.size());
      EXPECT_EQ(ToHex(data), ToHex(plain));
      // The block-by-block reference must round-trip too, so both paths decrypt to the original
      // plaintext.
      EXPECT_EQ(ToHex(expected), ToHex(plain));
      EXPECT_EQ(ToHex(context + kCipherOffsetCurrentChain, 8),
                ToHex(by_block.data() + kCipherOffsetCurrentChain, 8));
    }
  }
}

// Units enciphered side by side give the bytes of one buffer call per unit,
// whatever their number, lengths (equal or not, with tails) and the context's
// alignment, and leave the chain reset to the initial value.
TEST(Blowfish, UnitsTogetherGiveTheBytesOfOneBufferCallEach) {
  const std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  const std::vector<uint8_t> iv = FromHex("FEDCBA9876543210");
  UnalignedContext unaligned_context(key);
  std::vector<uint8_t> aligned = NewContext(key);
  struct Case {
    const char* what;
    std::vector<size_t> lengths;
  };
  // The cases cover no units, one unit, equal lengths, four 16 KiB units, nine units, units with
  // tails, units shorter than a block, and a mixed set with an empty unit.
  const Case cases[] = {
      {"none", {}},
      {"one", {128}},
      {"two", {24, 24}},
      {"three", {128, 128, 128}},
      {"four", {16384, 16384, 16384, 16384}},
      {"nine", std::vector<size_t>(9, 136)},
      {"tails", {13, 13, 13, 13, 13}},
      {"shorter than a block", {7, 7, 7, 7}},
      {"mixed", {64, 64, 64, 72, 64, 64, 64, 64, 0, 8, 8, 8, 8, 21}},
  };
  for (const Case& c : cases) {
    for (uint8_t* context : {aligned.data(), unaligned_context.get()}) {
      SCOPED_TRACE(c.what);
      std::memcpy(context + kCipherOffsetInitialChain, iv.data(), 8);
      BlowfishResetChain(context);
      std::vector<std::vector<uint8_t>> plain;
      for (size_t i = 0; i < c.lengths.size(); ++i) {
        plain.emplace_back(c.lengths[i]);
        // Starting each unit at i × 31 makes the units differ, so a unit written from or to the
        // wrong buffer shows up.
        std::iota(plain.back().begin(), plain.back().end(), static_cast<uint8_t>(i * 31));
      }
      std::vector<std::vector<uint8_t>> expected = plain;
      // The reference is one buffer call per unit, each followed by a reset, so every unit starts
      // from the initial chaining value.
      for (std::vector<uint8_t>& unit : expected) {
        BlowfishCbcEncryptBuffer(context, unit.data(), unit.size());
        BlowfishResetChain(context);
      }
      std::vector<std::vector<uint8_t>> data = plain;
      std::vector<BlowfishUnit> units;
      for (std::vector<uint8_t>& unit : data) units.push_back({unit.data(), unit.size()});
      BlowfishCbcEncryptUnits(context, units.data(), units.size());
      for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(ToHex(data[i]), ToHex(expected[i])) << i;
      // After the units call the current chain must be back at the IV.
      EXPECT_EQ(ToHex(context + kCipherOffsetCurrentChain, 8), "FEDCBA9876543210");
      // Each unit decrypts back on its own, from the initial value, which confirms it was
      // enciphered as a separate CBC stream.
      for (std::vector<uint8_t>& unit : data) {
        BlowfishCbcDecryptBuffer(context, unit.data(), unit.size());
        BlowfishResetChain(context);
      }
      EXPECT_EQ(data, plain);
    }
  }
}

}  // namespace
}  // namespace quiram
