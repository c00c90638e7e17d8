/*
 * Tests the engine's replaceable cipher and compression hooks through the shared Engine() object.
 * The fixture clears the hooks after each test because they live on that shared object. Context
 * builds a cipher context from a hex key. The cipher tests check three things: EncryptBuffer and
 * DecryptBuffer run CBC over whole 8-byte blocks only, they leave the tail bytes untouched, and
 * they put the chaining value back at its start after every buffer, even when a block hook throws.
 * The compression tests compare Compress byte for byte with zlib's compress2. They also check that
 * every failure, whether from zlib or from a replaced handler, comes out as QUIRAM_COMPRESS or
 * QUIRAM_UNCOMPRESS.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "support/blowfish.h"
#include "tests/testing/hex.h"

namespace quiram {
namespace {

using test::FromHex;
using test::ToHex;

// Every test leaves the engine with the built-in defaults.
class CryptoHooks : public ::testing::Test {
 protected:
  // Assigning a value-initialised TCryptoHandlers removes every hook, which the last cipher test
  // shows brings the built-in cipher back. Without this, a hook installed by one test, often
  // capturing that test's locals by reference, would stay on the shared engine for the next test.
  void TearDown() override { Engine().Handlers() = TCryptoHandlers{}; }

  static std::vector<uint8_t> Context(const std::string& key_hex) {
    std::vector<uint8_t> key = FromHex(key_hex);
    // The vector returned is the whole cipher context. Tests pass its data() to EncryptBuffer and
    // DecryptBuffer, which read and update the chaining value kept inside it at
    // kCipherOffsetCurrentChain.
    return Engine().CryptoInit(key.data(), key.size());
  }
};

// The engine code of the error `fn` raises; 0 when it raises none.
uint16_t CodeRaisedBy(const std::function<void()>& fn, std::string* message = nullptr) {
  // Only EQUIRAMEngineError is caught, so any other exception from fn propagates and fails the
  // test. The message is written only when an engine error is caught.
  try {
    fn();
  } catch (const EQUIRAMEngineError& e) {
    if (message != nullptr) *message = e.what();
    return e.ErrorCode;
  }
  return 0;
}

// Derived with an independent implementation: Blowfish CBC, zero initial
// chaining value, no padding.
const char* kCbcKey = "0123456789ABCDEFF0E1D2C3B4A59687";
const char* kCbcPlain = "37363534333231204E6F77206973207468652074696D6520666F722000000000";
const char* kCbcCipher = "2AFD7DAA60626BA3846FC171FE3298F851229CDCE11CEE0678F360F6CF7B4E90";

TEST_F(CryptoHooks, BuffersAreCbcFromTheInitialChainingValue) {
  std::vector<uint8_t> context = Context(kCbcKey);
  // With the built-in cipher the context always has kCipherContextSize bytes. With a replaced
  // CryptoInit its size is whatever that hook returns, two bytes in the toy cipher below.
  ASSERT_EQ(context.size(), kCipherContextSize);

  std::vector<uint8_t> data = FromHex(kCbcPlain);
  Engine().EncryptBuffer(context.data(), data.data(), data.size());
  EXPECT_EQ(ToHex(data), kCbcCipher);
  // Decrypting in place with the same context only gives the plain text back because the chaining
  // value was reset after the encryption call.
  Engine().DecryptBuffer(context.data(), data.data(), data.size());
  EXPECT_EQ(ToHex(data), kCbcPlain);
}

TEST_F(CryptoHooks, OnlyWholeBlocksChangeAndEachBufferStartsAfresh) {
  std::vector<uint8_t> context = Context(kCbcKey);
  const std::vector<uint8_t> plain = FromHex(kCbcPlain);
  const std::vector<uint8_t> cipher = FromHex(kCbcCipher);

  // Length -> bytes that change; the rest stay as they were.
  const struct {
    size_t length;
    size_t changed;
  } kCases[] = {{0, 0}, {7, 0}, {8, 8}, {15, 8}, {20, 16}, {31, 24}, {32, 32}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    // Each case encrypts a prefix of the plain text. Because chaining starts from the same value
    // every time, the first changed bytes must match the same prefix of kCbcCipher.
    std::vector<uint8_t> data(plain.begin(), plain.begin() + c.length);
    Engine().EncryptBuffer(context.data(), data.data(), data.size());
    EXPECT_EQ(ToHex(data.data(), c.changed), ToHex(cipher.data(), c.changed));
    // The bytes after the last whole block are compared with the plain text. For length 0 both
    // sides cover zero bytes.
    EXPECT_EQ(ToHex(data.data() + c.changed, c.length - c.changed),
              ToHex(plain.data() + c.changed, c.length - c.changed));
    // The chaining value is back at its start after every buffer ...
    EXPECT_EQ(ToHex(context.data() + kCipherOffsetCurrentChain, 8), "0000000000000000");

    Engine().DecryptBuffer(context.data(), data.data(), data.size());
    EXPECT_EQ(ToHex(data), ToHex(plain.data(), c.length));
  }

  // ... so equal plain units give equal cipher units.
  std::vector<uint8_t> a = FromHex("1111111111111111");
  std::vector<uint8_t> b = a;
  Engine().EncryptBuffer(context.data(), a.data(), a.size());
  // Two separate calls on equal input must give equal output, which shows no chaining state
  // carries over from one buffer to the next.
  Engine().EncryptBuffer(context.data(), b.data(), b.size());
  EXPECT_EQ(a, b);
}

TEST_F(CryptoHooks, FirstBlockIsTheBlockCipherAlone) {
  // Published single-block vector: key 0123456789ABCDEF, 1111111111111111 -> 61F9C3802281B096.
  std::vector<uint8_t> context = Context("0123456789ABCDEF");
  std::vector<uint8_t> data = FromHex("1111111111111111 1111111111111111");
  Engine().EncryptBuffer(context.data(), data.data(), data.size());
  // The initial chaining value is zero, so XOR leaves the first block unchanged before the block
  // cipher, and the first output block equals a plain single-block encryption.
  EXPECT_EQ(ToHex(data.data(), 8), "61F9C3802281B096");
  // The second, equal block is chained and so differs.
  EXPECT_NE(ToHex(data.data() + 8, 8), "61F9C3802281B096");
}

TEST_F(CryptoHooks, ChainingValueIsResetWhenABlockStepFails) {
  std::vector<uint8_t> context = Context(kCbcKey);
  int calls = 0;
  // The hook wraps the built-in per-block step BlowfishCbcEncryptBlock, which takes the context
  // and so keeps the chain inside it. The hook throws on the second of the buffer's four blocks.
  Engine().Handlers().EncryptBlock = [&](uint8_t* ctx, uint8_t* block) {
    if (++calls == 2) throw std::runtime_error("block hook failed");
    BlowfishCbcEncryptBlock(ctx, block);
  };
  std::vector<uint8_t> data = FromHex(kCbcPlain);
  EXPECT_THROW(Engine().EncryptBuffer(context.data(), data.data(), data.size()),
               std::runtime_error);
  // Exactly two calls: EncryptBuffer stops at the first exception instead of going on to the
  // remaining blocks.
  EXPECT_EQ(calls, 2);
  // The chain is reset even though the buffer failed part-way, so the context stays usable for the
  // next call.
  EXPECT_EQ(ToHex(context.data() + kCipherOffsetCurrentChain, 8), "0000000000000000");
}

TEST_F(CryptoHooks, HandlersReplaceTheDefaultsUntilRemoved) {
  // A toy cipher: a two-byte context (start value, running value); each block
  // is XORed with the running value, which then counts up.
  TCryptoHandlers& handlers = Engine().Handlers();
  std::vector<std::string> log;
  handlers.CryptoInit = [&](const uint8_t* key, size_t key_len) {
    log.push_back("init " + std::to_string(key_len));
    // Worked trace: key[0] is 0x10, so the context is {0x10, 0x10}. The first block is XORed with
    // 0x10 and the running byte becomes 0x11; the second block is XORed with 0x11. The last 3 of
    // the 19 bytes are not a whole block and stay 00.
    return std::vector<uint8_t>{key[0], key[0]};
  };
  handlers.EncryptBlock = [&](uint8_t* ctx, uint8_t* block) {
    log.push_back("encrypt");
    for (int i = 0; i < 8; ++i) block[i] ^= ctx[1];
    ++ctx[1];
  };
  handlers.DecryptBlock = [&](uint8_t* ctx, uint8_t* block) {
    log.push_back("decrypt");
    for (int i = 0; i < 8; ++i) block[i] ^= ctx[1];
    ++ctx[1];
  };
  handlers.CryptoReset = [&](uint8_t* ctx) {
    log.push_back("reset");
    // The reset sets the running byte back to the start byte, so decryption replays the same 0x10,
    // 0x11 sequence and undoes the encryption.
    ctx[1] = ctx[0];
  };

  const uint8_t key[3] = {0x10, 0, 0};
  std::vector<uint8_t> context = Engine().CryptoInit(key, sizeof key);
  ASSERT_EQ(context.size(), 2u);
  std::vector<uint8_t> data(19, 0);
  Engine().EncryptBuffer(context.data(), data.data(), data.size());
  EXPECT_EQ(ToHex(data), "10101010101010101111111111111111000000");
  Engine().DecryptBuffer(context.data(), data.data(), data.size());
  EXPECT_EQ(data, std::vector<uint8_t>(19, 0));
  // The log shows that each buffer calls its block hook once per whole block and then CryptoReset
  // exactly once.
  EXPECT_EQ(log, (std::vector<std::string>{"init 3", "encrypt", "encrypt", "reset", "decrypt",
                                           "decrypt", "reset"}));

  // Removing the handlers brings the built-in cipher back.
  handlers = TCryptoHandlers{};
  std::vector<uint8_t> real = Context(kCbcKey);
  EXPECT_EQ(real.size(), kCipherContextSize);
  data = FromHex(kCbcPlain);
  Engine().EncryptBuffer(real.data(), data.data(), data.size());
  EXPECT_EQ(ToHex(data), kCbcCipher);
}

// ---- Compression ------------------------------------------------------------

std::vector<uint8_t> Sample(size_t size, uint32_t seed, bool compressible) {
  // A fixed mt19937 seed makes each sample the same on every run. The compressible variant draws
  // only from the 9 characters of the literal, so it packs well; the other variant is uniform
  // bytes.
  std::mt19937 random(seed);
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    data[i] = compressible ? static_cast<uint8_t>("ABCD  xy\n"[random() % 9])
                           : static_cast<uint8_t>(random());
  }
  return data;
}

std::vector<uint8_t> ZlibUncompress(const std::vector<uint8_t>& stream, size_t expected_size) {
  // One spare byte lets uncompress report an output one byte longer than expected through out_len,
  // which the caller's comparison then catches.
  std::vector<uint8_t> out(expected_size + 1);
  uLongf out_len = out.size();
  EXPECT_EQ(uncompress(out.data(), &out_len, stream.data(), stream.size()), Z_OK);
  out.resize(out_len);
  return out;
}

TEST_F(CryptoHooks, CompressedStreamsAreStandardZlib) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } kInputs[] = {
      {"one byte", {42}},
      {"text", Sample(3000, 1, true)},
      {"random, grows when compressed", Sample(5000, 2, false)},
      {"long run of zeros", std::vector<uint8_t>(200000, 0)},
  };
  for (const auto& input : kInputs) {
    for (int level : {1, 6, 9}) {
      SCOPED_TRACE(std::string(input.name) + ", level " + std::to_string(level));
      const std::vector<uint8_t> packed =
          Engine().Compress(input.data.data(), input.data.size(), level);
      // Same parameters as zlib's own one-shot call, so the same bytes.
      std::vector<uint8_t> reference(compressBound(input.data.size()));
      uLongf reference_len = reference.size();
      ASSERT_EQ(
          compress2(reference.data(), &reference_len, input.data.data(), input.data.size(), level),
          Z_OK);
      reference.resize(reference_len);
      EXPECT_EQ(packed, reference);

      EXPECT_EQ(ZlibUncompress(packed, input.data.size()), input.data);
      // Decompress gets no size hint. The 200000-zero case checks a large expansion from a small
      // stream.
      EXPECT_EQ(Engine().Decompress(packed.data(), packed.size()), input.data);
    }
  }
  // A compressed result may be longer than its input.
  const std::vector<uint8_t> random = Sample(5000, 2, false);
  // Level 9 on 5000 random bytes still gives more than 5000 bytes, so callers must not assume
  // output is shorter than input.
  EXPECT_GT(Engine().Compress(random.data(), random.size(), 9).size(), random.size());
}

TEST_F(CryptoHooks, DamagedStreamsFailWithUncompressError) {
  const std::vector<uint8_t> data = Sample(3000, 3, true);
  const std::vector<uint8_t> packed = Engine().Compress(data.data(), data.size(), 6);
  ASSERT_GT(packed.size(), 10u);

  // A stream cut anywhere, even just before the last checksum byte.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(cut);
    std::string message;
    // A cut of 0 passes an empty stream. Every cut, up to one byte short of the whole stream, must
    // raise the same engine error with the fixed message.
    EXPECT_EQ(CodeRaisedBy([&] { Engine().Decompress(packed.data(), cut); }, &message),
              QUIRAM_UNCOMPRESS);
    EXPECT_EQ(message, "QUIRAM Engine Error # 15002 Error uncompressing data");
  }

  std::vector<uint8_t> bad_checksum = packed;
  // By the zlib format, the last four bytes are the Adler-32 checksum of the data, so flipping one
  // bit there fails the check after inflating.
  bad_checksum.back() ^= 1;
  EXPECT_EQ(CodeRaisedBy([&] { Engine().Decompress(bad_checksum.data(), bad_checksum.size()); }),
            QUIRAM_UNCOMPRESS);
  std::vector<uint8_t> bad_header = packed;
  // A zlib stream's first byte gives the compression method, and zero is not a method zlib
  // accepts, so the header is rejected.
  bad_header[0] = 0x00;
  EXPECT_EQ(CodeRaisedBy([&] { Engine().Decompress(bad_header.data(), bad_header.size()); }),
            QUIRAM_UNCOMPRESS);
}

TEST_F(CryptoHooks, CompressionFailuresBecomeTheirEngineErrors) {
  const uint8_t input[] = {1, 2, 3};
  std::string message;
  // zlib refuses the level.
  EXPECT_EQ(CodeRaisedBy([&] { Engine().Compress(input, sizeof input, 42); }, &message),
            QUIRAM_COMPRESS);
  EXPECT_EQ(message, "QUIRAM Engine Error # 15001 Error compressing data");

  // A handler's own error, engine error or not, is replaced.
  Engine().Handlers().Compress = [](const uint8_t*, size_t, int) -> std::vector<uint8_t> {
    // RaiseError never returns, so the lambda needs no return statement. The engine still replaces
    // this QUIRAM_OSEACCES error with QUIRAM_COMPRESS.
    Engine().RaiseError(QUIRAM_OSEACCES);
  };
  Engine().Handlers().Decompress = [](const uint8_t*, size_t) -> std::vector<uint8_t> {
    throw std::runtime_error("inner");
  };
  EXPECT_EQ(CodeRaisedBy([&] { Engine().Compress(input, sizeof input, 6); }), QUIRAM_COMPRESS);
  EXPECT_EQ(CodeRaisedBy([&] { Engine().Decompress(input, sizeof input); }), QUIRAM_UNCOMPRESS);

  // A working handler's result is taken as it is.
  Engine().Handlers().Compress = [](const uint8_t* in, size_t in_len, int level) {
    std::vector<uint8_t> out(in, in + in_len);
    out.push_back(static_cast<uint8_t>(level));
    return out;
  };
  // The handler's output is returned unchanged, with no check that it is a zlib stream.
  EXPECT_EQ(Engine().Compress(input, sizeof input, 7), (std::vector<uint8_t>{1, 2, 3, 7}));
}

}  // namespace
}  // namespace quiram
