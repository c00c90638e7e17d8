#include "support/blowfish.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>

#include <algorithm>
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

// The round function of the standard cipher over the key schedule's tables.
inline uint32_t Mix(const blowfish_ctx* t, uint32_t x) {
  return ((t->s[0][x >> 24] + t->s[1][(x >> 16) & 0xff]) ^ t->s[2][(x >> 8) & 0xff]) +
         t->s[3][x & 0xff];
}

inline uint32_t LoadHalf(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreHalf(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// CBC encipherment of four units of `length` bytes (a multiple of 8) at
// once, each from the chaining value `iv`. The four chains are written out
// lane by lane so that they stay in registers: each block is the standard
// sixteen rounds, with the halves swapped back and whitened by P[16] and
// P[17] at the end, exactly as the library's single-block call.
void EncryptFourChains(const blowfish_ctx* t, uint8_t* const data[4], size_t length,
                       const uint8_t* iv) {
  const uint32_t* p = t->p;
  uint32_t l0 = LoadHalf(iv), r0 = LoadHalf(iv + 4);
  uint32_t l1 = l0, r1 = r0, l2 = l0, r2 = r0, l3 = l0, r3 = r0;
  for (size_t pos = 0; pos < length; pos += kBlowfishBlockSize) {
    l0 ^= LoadHalf(data[0] + pos);
    r0 ^= LoadHalf(data[0] + pos + 4);
    l1 ^= LoadHalf(data[1] + pos);
    r1 ^= LoadHalf(data[1] + pos + 4);
    l2 ^= LoadHalf(data[2] + pos);
    r2 ^= LoadHalf(data[2] + pos + 4);
    l3 ^= LoadHalf(data[3] + pos);
    r3 ^= LoadHalf(data[3] + pos + 4);
    for (int i = 0; i < 16; i += 2) {
      l0 ^= p[i];
      l1 ^= p[i];
      l2 ^= p[i];
      l3 ^= p[i];
      r0 ^= Mix(t, l0);
      r1 ^= Mix(t, l1);
      r2 ^= Mix(t, l2);
      r3 ^= Mix(t, l3);
      r0 ^= p[i + 1];
      r1 ^= p[i + 1];
      r2 ^= p[i + 1];
      r3 ^= p[i + 1];
      l0 ^= Mix(t, r0);
      l1 ^= Mix(t, r1);
      l2 ^= Mix(t, r2);
      l3 ^= Mix(t, r3);
    }
    // The cipher block is (r ^ P[17], l ^ P[16]); it chains into the next.
    const uint32_t c0 = r0 ^ p[17], c1 = r1 ^ p[17], c2 = r2 ^ p[17], c3 = r3 ^ p[17];
    r0 = l0 ^ p[16];
    r1 = l1 ^ p[16];
    r2 = l2 ^ p[16];
    r3 = l3 ^ p[16];
    l0 = c0;
    l1 = c1;
    l2 = c2;
    l3 = c3;
    StoreHalf(data[0] + pos, l0);
    StoreHalf(data[0] + pos + 4, r0);
    StoreHalf(data[1] + pos, l1);
    StoreHalf(data[1] + pos + 4, r1);
    StoreHalf(data[2] + pos, l2);
    StoreHalf(data[2] + pos + 4, r2);
    StoreHalf(data[3] + pos, l3);
    StoreHalf(data[3] + pos + 4, r3);
  }
}

// The sixteen rounds of the standard decipherment of one block, its halves
// in l and r on the way in; the plain halves come out as (r, l).
inline void DecryptRounds(const blowfish_ctx* t, uint32_t& l, uint32_t& r) {
  const uint32_t* p = t->p;
  l ^= p[17];
  for (int i = 16; i >= 2; i -= 2) {
    r ^= p[i] ^ Mix(t, l);
    l ^= p[i - 1] ^ Mix(t, r);
  }
  r ^= p[0];
}

// CBC decipherment as nettle's cbc_decrypt does it, into the same bytes and
// chaining value. Unlike encipherment, each block deciphers without the one
// before, so four blocks go through their rounds side by side, in
// registers, and the chaining XOR follows. In place: a group's cipher blocks
// are read before any of them is written.
void DecryptChain(const void* tables, nettle_cipher_func* /*cipher*/, size_t /*block_size*/,
                  uint8_t* chain, size_t length, uint8_t* dst, const uint8_t* src) {
  const auto* t = static_cast<const blowfish_ctx*>(tables);
  const uint32_t* p = t->p;
  uint32_t prev_l = LoadHalf(chain);
  uint32_t prev_r = LoadHalf(chain + 4);
  size_t pos = 0;
  for (; pos + 4 * kBlowfishBlockSize <= length; pos += 4 * kBlowfishBlockSize) {
    const uint8_t* in = src + pos;
    const uint32_t c0l = LoadHalf(in), c0r = LoadHalf(in + 4);
    const uint32_t c1l = LoadHalf(in + 8), c1r = LoadHalf(in + 12);
    const uint32_t c2l = LoadHalf(in + 16), c2r = LoadHalf(in + 20);
    const uint32_t c3l = LoadHalf(in + 24), c3r = LoadHalf(in + 28);
    uint32_t l0 = c0l, r0 = c0r, l1 = c1l, r1 = c1r, l2 = c2l, r2 = c2r, l3 = c3l, r3 = c3r;
    l0 ^= p[17];
    l1 ^= p[17];
    l2 ^= p[17];
    l3 ^= p[17];
    for (int i = 16; i >= 2; i -= 2) {
      r0 ^= p[i] ^ Mix(t, l0);
      r1 ^= p[i] ^ Mix(t, l1);
      r2 ^= p[i] ^ Mix(t, l2);
      r3 ^= p[i] ^ Mix(t, l3);
      l0 ^= p[i - 1] ^ Mix(t, r0);
      l1 ^= p[i - 1] ^ Mix(t, r1);
      l2 ^= p[i - 1] ^ Mix(t, r2);
      l3 ^= p[i - 1] ^ Mix(t, r3);
    }
    uint8_t* out = dst + pos;
    StoreHalf(out, r0 ^ p[0] ^ prev_l);
    StoreHalf(out + 4, l0 ^ prev_r);
    StoreHalf(out + 8, r1 ^ p[0] ^ c0l);
    StoreHalf(out + 12, l1 ^ c0r);
    StoreHalf(out + 16, r2 ^ p[0] ^ c1l);
    StoreHalf(out + 20, l2 ^ c1r);
    StoreHalf(out + 24, r3 ^ p[0] ^ c2l);
    StoreHalf(out + 28, l3 ^ c2r);
    prev_l = c3l;
    prev_r = c3r;
  }
  for (; pos + kBlowfishBlockSize <= length; pos += kBlowfishBlockSize) {
    const uint32_t cl = LoadHalf(src + pos), cr = LoadHalf(src + pos + 4);
    uint32_t l = cl, r = cr;
    DecryptRounds(t, l, r);
    StoreHalf(dst + pos, r ^ prev_l);
    StoreHalf(dst + pos + 4, l ^ prev_r);
    prev_l = cl;
    prev_r = cr;
  }
  StoreHalf(chain, prev_l);
  StoreHalf(chain + 4, prev_r);
}

}  // namespace

void BlowfishCbcEncryptUnits(uint8_t* context, const BlowfishUnit* units, size_t count) {
  const auto whole_length = [&](size_t k) {
    return units[k].length - units[k].length % kBlowfishBlockSize;
  };
  WithTables(context, [&](blowfish_ctx* tables) {
    const uint8_t* initial = context + kCipherOffsetInitialChain;
    size_t k = 0;
    while (k < count) {
      // Up to four units of one length go side by side. Two or three fill
      // the free lanes with repeats of the last: a lane reads its block
      // before any lane writes it, so a repeat computes the same bytes
      // again, and four lanes take little longer than one.
      const size_t whole = whole_length(k);
      size_t lanes = 1;
      while (lanes < 4 && k + lanes < count && whole_length(k + lanes) == whole) ++lanes;
      if (lanes >= 2 && whole > 0) {
        uint8_t* data[4];
        for (size_t j = 0; j < 4; ++j) data[j] = units[k + std::min(j, lanes - 1)].data;
        EncryptFourChains(tables, data, whole, initial);
      } else {
        uint8_t chain[kBlowfishBlockSize];
        std::memcpy(chain, initial, kBlowfishBlockSize);
        EncryptChain(tables, nullptr, kBlowfishBlockSize, chain, whole, units[k].data,
                     units[k].data);
      }
      k += lanes;
    }
  });
  BlowfishResetChain(context);
}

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
  CbcInPlace(context, data, length, DecryptChain, nullptr);
}

void BlowfishResetChain(uint8_t* context) {
  std::memmove(context + kCipherOffsetCurrentChain, context + kCipherOffsetInitialChain,
               kBlowfishBlockSize);
}

}  // namespace quiram
