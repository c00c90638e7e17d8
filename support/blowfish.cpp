#include "support/blowfish.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace quiram {

namespace {

// The tables of the context are nettle's key structure, stored as it is: its
// S-boxes come first and its P-array right after, as the layout requires.
static_assert(sizeof(blowfish_ctx) == kCipherSBoxesSize + kCipherPArraySize);
static_assert(offsetof(blowfish_ctx, s) == 0);
static_assert(offsetof(blowfish_ctx, p) == kCipherOffsetPArray - kCipherOffsetSBoxes);
static_assert(sizeof(blowfish_ctx::p) == kCipherPArraySize);
static_assert(kCipherOffsetSBoxes % alignof(blowfish_ctx) == 0);

bool TablesAligned(const uint8_t* context) {
  return reinterpret_cast<uintptr_t>(context + kCipherOffsetSBoxes) % alignof(blowfish_ctx) == 0;
}

// Runs `op` on the context's tables. Contexts come from the heap and are
// aligned; a context placed elsewhere by a replacement hook is served through
// a copy.
template <typename Op>
void WithTables(uint8_t* context, Op op) {
  if (TablesAligned(context)) {
    op(std::launder(reinterpret_cast<blowfish_ctx*>(context + kCipherOffsetSBoxes)));
  } else {
    blowfish_ctx tables;
    std::memcpy(&tables, context + kCipherOffsetSBoxes, sizeof tables);
    op(&tables);
    std::memcpy(context + kCipherOffsetSBoxes, &tables, sizeof tables);
  }
}

}  // namespace

void BlowfishInitContext(uint8_t* context, const uint8_t* key, size_t key_len) {
  std::memset(context, 0, kCipherContextSize);
  // The schedule takes key bytes modulo the key length; an empty key mixes in
  // nothing, which is what a single zero byte does.
  static const uint8_t kNoKey[1] = {0};
  if (key_len == 0) {
    key = kNoKey;
    key_len = 1;
  }
  // The return value only flags keys with repeated S-box entries; the schedule
  // is complete either way and such keys are as usable as any other.
  auto set_key = [&](blowfish_ctx* tables) { (void)blowfish_set_key(tables, key_len, key); };
  if (TablesAligned(context)) {
    set_key(new (context + kCipherOffsetSBoxes) blowfish_ctx);
  } else {
    WithTables(context, set_key);
  }
}

void BlowfishCbcEncryptBlock(uint8_t* context, uint8_t* block) {
  uint8_t* chain = context + kCipherOffsetCurrentChain;
  for (size_t i = 0; i < kBlowfishBlockSize; ++i) block[i] ^= chain[i];
  WithTables(context, [&](blowfish_ctx* tables) {
    blowfish_encrypt(tables, kBlowfishBlockSize, block, block);
  });
  std::memcpy(chain, block, kBlowfishBlockSize);
}

void BlowfishCbcDecryptBlock(uint8_t* context, uint8_t* block) {
  uint8_t cipher[kBlowfishBlockSize];
  std::memcpy(cipher, block, kBlowfishBlockSize);
  WithTables(context, [&](blowfish_ctx* tables) {
    blowfish_decrypt(tables, kBlowfishBlockSize, block, block);
  });
  uint8_t* chain = context + kCipherOffsetCurrentChain;
  for (size_t i = 0; i < kBlowfishBlockSize; ++i) block[i] ^= chain[i];
  std::memcpy(chain, cipher, kBlowfishBlockSize);
}

namespace {

void DecryptBlocks(const void* tables, size_t length, uint8_t* dst, const uint8_t* src) {
  blowfish_decrypt(static_cast<const blowfish_ctx*>(tables), length, dst, src);
}

size_t WholeBlocks(size_t length) {
  return length - length % kBlowfishBlockSize;
}

}  // namespace

void BlowfishCbcEncryptBuffer(uint8_t* context, uint8_t* data, size_t length) {
  const size_t whole = WholeBlocks(length);
  if (whole == 0) return;
  uint8_t* chain = context + kCipherOffsetCurrentChain;
  // Each block depends on the one before, so the chain is run here block by
  // block with the cipher called directly: the generic CBC loop spends about
  // as much on its calls per block as the cipher does on the block.
  WithTables(context, [&](blowfish_ctx* tables) {
    uint64_t value;
    std::memcpy(&value, chain, kBlowfishBlockSize);
    for (size_t pos = 0; pos < whole; pos += kBlowfishBlockSize) {
      uint64_t block;
      std::memcpy(&block, data + pos, kBlowfishBlockSize);
      block ^= value;
      std::memcpy(data + pos, &block, kBlowfishBlockSize);
      blowfish_encrypt(tables, kBlowfishBlockSize, data + pos, data + pos);
      std::memcpy(&value, data + pos, kBlowfishBlockSize);
    }
    std::memcpy(chain, &value, kBlowfishBlockSize);
  });
}

void BlowfishCbcDecryptBuffer(uint8_t* context, uint8_t* data, size_t length) {
  const size_t whole = WholeBlocks(length);
  if (whole == 0) return;
  uint8_t* chain = context + kCipherOffsetCurrentChain;
  WithTables(context, [&](blowfish_ctx* tables) {
    cbc_decrypt(tables, DecryptBlocks, kBlowfishBlockSize, chain, whole, data, data);
  });
}

void BlowfishResetChain(uint8_t* context) {
  std::memmove(context + kCipherOffsetCurrentChain, context + kCipherOffsetInitialChain,
               kBlowfishBlockSize);
}

}  // namespace quiram
