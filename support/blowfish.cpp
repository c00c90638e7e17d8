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

namespace {

void DecryptBlocks(const void* tables, size_t length, uint8_t* dst, const uint8_t* src) {
  blowfish_decrypt(static_cast<const blowfish_ctx*>(tables), length, dst, src);
}

// A CBC loop of one direction (nettle's cbc_encrypt or cbc_decrypt, or
// EncryptChain).
using CbcLoop = void (*)(const void* tables, nettle_cipher_func* cipher, size_t block_size,
                         uint8_t* chain, size_t length, uint8_t* dst, const uint8_t* src);

// nettle's cbc_encrypt for Blowfish with the cipher called directly: each
// block depends on the one before, so the chain runs block by block, and the
// generic loop spends about as much on its calls per block as the cipher does
// on the block. The same bytes and chaining value.
void EncryptChain(const void* tables, nettle_cipher_func* /*cipher*/, size_t /*block_size*/,
                  uint8_t* chain, size_t length, uint8_t* dst, const uint8_t* src) {
  const auto* context = static_cast<const blowfish_ctx*>(tables);
  uint64_t value;
  std::memcpy(&value, chain, kBlowfishBlockSize);
  for (size_t pos = 0; pos < length; pos += kBlowfishBlockSize) {
    uint64_t block;
    std::memcpy(&block, src + pos, kBlowfishBlockSize);
    block ^= value;
    std::memcpy(dst + pos, &block, kBlowfishBlockSize);
    blowfish_encrypt(context, kBlowfishBlockSize, dst + pos, dst + pos);
    std::memcpy(&value, dst + pos, kBlowfishBlockSize);
  }
  std::memcpy(chain, &value, kBlowfishBlockSize);
}

// Runs `loop` with `cipher` over every whole block of `length` bytes in
// place, from the context's current chaining value on, in one call: the
// tables are found once for the whole buffer.
void CbcInPlace(uint8_t* context, uint8_t* data, size_t length, CbcLoop loop,
                nettle_cipher_func* cipher) {
  const size_t whole = length - length % kBlowfishBlockSize;
  if (whole == 0) return;
  uint8_t* chain = context + kCipherOffsetCurrentChain;
  WithTables(context, [&](blowfish_ctx* tables) {
    loop(tables, cipher, kBlowfishBlockSize, chain, whole, data, data);
  });
}

}  // namespace

void BlowfishCbcEncryptBlock(uint8_t* context, uint8_t* block) {
  CbcInPlace(context, block, kBlowfishBlockSize, EncryptChain, nullptr);
}

void BlowfishCbcDecryptBlock(uint8_t* context, uint8_t* block) {
  CbcInPlace(context, block, kBlowfishBlockSize, cbc_decrypt, DecryptBlocks);
}

void BlowfishCbcEncryptBuffer(uint8_t* context, uint8_t* data, size_t length) {
  CbcInPlace(context, data, length, EncryptChain, nullptr);
}

void BlowfishCbcDecryptBuffer(uint8_t* context, uint8_t* data, size_t length) {
  CbcInPlace(context, data, length, cbc_decrypt, DecryptBlocks);
}

void BlowfishResetChain(uint8_t* context) {
  std::memmove(context + kCipherOffsetCurrentChain, context + kCipherOffsetInitialChain,
               kBlowfishBlockSize);
}

}  // namespace quiram
