// Buffers enciphered through an open run: deferred to Finish, the same bytes
// as one call each, and never deferred where that could change the bytes.
#include "engine/encipher_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/data_engine.h"
#include "support/blowfish.h"
#include "tests/testing/hex.h"

namespace quiram {
namespace {

using test::FromHex;
using test::ToHex;

class EncipherRunTest : public ::testing::Test {
 protected:
  void TearDown() override { Engine().Handlers() = TCryptoHandlers{}; }

  static std::vector<uint8_t> Context(const std::string& key_hex) {
    std::vector<uint8_t> key = FromHex(key_hex);
    return Engine().CryptoInit(key.data(), key.size());
  }
  static std::vector<uint8_t> Plain(size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    std::iota(data.begin(), data.end(), seed);
    return data;
  }
  // What one EncryptBuffer call outside any run makes of `plain`.
  static std::vector<uint8_t> Direct(std::vector<uint8_t>& context, std::vector<uint8_t> plain) {
    Engine().EncryptBuffer(context.data(), plain.data(), plain.size());
    return plain;
  }
};

TEST_F(EncipherRunTest, BuffersStayPlainUntilFinishThenMatchOneCallEach) {
  std::vector<uint8_t> first = Context("0123456789ABCDEF");
  std::vector<uint8_t> second = Context("F0E1D2C3B4A59687");
  // Seven buffers under two contexts, in mixed order, of pages and records.
  struct Item {
    std::vector<uint8_t>* context;
    std::vector<uint8_t> plain;
  };
  std::vector<Item> items;
  for (uint8_t i = 0; i < 7; ++i)
    items.push_back({i % 3 == 2 ? &second : &first, Plain(i < 5 ? 512 : 133, i)});
  std::vector<std::vector<uint8_t>> data, expected;
  for (Item& item : items) {
    data.push_back(item.plain);
    expected.push_back(Direct(*item.context, item.plain));
  }
  const std::vector<uint8_t> later_expected = Direct(first, Plain(64, 9));

  TEncipherRun run;
  for (size_t i = 0; i < items.size(); ++i)
    Engine().EncryptBuffer(items[i].context->data(), data[i].data(), data[i].size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(data[i], items[i].plain) << i;
  run.Finish();
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(ToHex(data[i]), ToHex(expected[i])) << i;
  for (const std::vector<uint8_t>* context : {&first, &second})
    EXPECT_EQ(ToHex(context->data() + kCipherOffsetCurrentChain, 8), "0000000000000000");

  // The run goes on: later buffers wait for the next Finish.
  std::vector<uint8_t> later = Plain(64, 9);
  Engine().EncryptBuffer(first.data(), later.data(), later.size());
  EXPECT_EQ(later, Plain(64, 9));
  run.Finish();
  EXPECT_EQ(later, later_expected);
}

TEST_F(EncipherRunTest, ARunClosedWithoutFinishLeavesItsBuffersPlain) {
  std::vector<uint8_t> context = Context("0123456789ABCDEF");
  std::vector<uint8_t> outer_data = Plain(256, 1);
  std::vector<uint8_t> inner_data = Plain(256, 2);
  const std::vector<uint8_t> outer_expected = Direct(context, Plain(256, 1));
  {
    TEncipherRun outer;
    Engine().EncryptBuffer(context.data(), outer_data.data(), outer_data.size());
    {
      TEncipherRun inner;
      Engine().EncryptBuffer(context.data(), inner_data.data(), inner_data.size());
      // A failure would leave here without Finish.
    }
    EXPECT_EQ(inner_data, Plain(256, 2)) << "dropped with its run";
    outer.Finish();
    EXPECT_EQ(outer_data, outer_expected) << "the outer run kept its own";
  }
  std::vector<uint8_t> after = Plain(256, 3);
  Engine().EncryptBuffer(context.data(), after.data(), after.size());
  EXPECT_EQ(after, Direct(context, Plain(256, 3))) << "no run open: at once";
}

// Where deferring could change the bytes or their order of effects, the
// buffer is enciphered at once: a replaced hook, a chain left running by
// block calls, and a thread that has no run of its own.
TEST_F(EncipherRunTest, BuffersThatCannotWaitAreEncipheredAtOnce) {
  std::vector<uint8_t> context = Context("0123456789ABCDEF");
  const std::vector<uint8_t> plain = Plain(64, 5);
  const std::vector<uint8_t> expected = Direct(context, plain);
  TEncipherRun run;

  int resets = 0;
  Engine().Handlers().CryptoReset = [&](uint8_t* ctx) {
    ++resets;
    BlowfishResetChain(ctx);
  };
  std::vector<uint8_t> data = plain;
  Engine().EncryptBuffer(context.data(), data.data(), data.size());
  EXPECT_EQ(data, expected);
  EXPECT_EQ(resets, 1);
  Engine().Handlers() = TCryptoHandlers{};

  // A block step advanced the chain: the next buffer starts from there.
  std::vector<uint8_t> running = context;
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Engine().EncryptBlock(running.data(), block);
  std::vector<uint8_t> mirror = running;
  std::vector<uint8_t> want = plain;
  BlowfishCbcEncryptBuffer(mirror.data(), want.data(), want.size());
  data = plain;
  Engine().EncryptBuffer(running.data(), data.data(), data.size());
  EXPECT_EQ(data, want);

  data = plain;
  std::thread([&] { Engine().EncryptBuffer(context.data(), data.data(), data.size()); }).join();
  EXPECT_EQ(data, expected);

  run.Finish();
  EXPECT_EQ(data, expected) << "nothing was noted";
}

}  // namespace
}  // namespace quiram
