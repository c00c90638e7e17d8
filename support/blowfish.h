// Blowfish in CBC mode over the engine's cipher context.
//
// A cipher context is one flat block of bytes that the engine hands around as
// an opaque pointer. Its layout is fixed because replaceable block hooks and
// the built-in ones must agree on it:
//
//   offset  length  content
//        0       8  initial chaining value (zero after BlowfishInitContext)
//        8       8  current chaining value
//       16    4096  the four S-boxes, 256 unsigned 32-bit entries each
//     4112      72  the P-array, 18 unsigned 32-bit entries
//
// The table entries are kept in the machine's own byte order; the context is
// never written to a file. A block is read and written as two big-endian
// 32-bit halves (bytes 0..3 the left half). A context carries chaining state,
// so one thread at a time may use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiram {

inline constexpr size_t kBlowfishBlockSize = 8;
inline constexpr size_t kCipherOffsetInitialChain = 0;
inline constexpr size_t kCipherOffsetCurrentChain = 8;
inline constexpr size_t kCipherOffsetSBoxes = 16;
inline constexpr size_t kCipherSBoxesSize = 4 * 256 * 4;
inline constexpr size_t kCipherOffsetPArray = kCipherOffsetSBoxes + kCipherSBoxesSize;  // 4112
inline constexpr size_t kCipherPArraySize = 18 * 4;
inline constexpr size_t kCipherContextSize = kCipherOffsetPArray + kCipherPArraySize;  // 4184

// Fills the kCipherContextSize bytes at `context`: both chaining values zero,
// tables from the standard Blowfish key schedule for `key` (all key lengths
// are taken; bytes past the 72nd do not contribute, and an empty key leaves
// the initial tables as they are).
void BlowfishInitContext(uint8_t* context, const uint8_t* key, size_t key_len);

// One CBC step on an 8-byte block in place, advancing the current chaining value.
void BlowfishCbcEncryptBlock(uint8_t* context, uint8_t* block);
void BlowfishCbcDecryptBlock(uint8_t* context, uint8_t* block);

// CBC over every whole 8-byte block of `length` bytes in place, from the
// current chaining value on, which afterwards holds the last block's chaining
// value; a tail of fewer than 8 bytes stays as it is. The same bytes as one
// Block call per block, with the tables found once for the whole buffer.
void BlowfishCbcEncryptBuffer(uint8_t* context, uint8_t* data, size_t length);
void BlowfishCbcDecryptBuffer(uint8_t* context, uint8_t* data, size_t length);

// One buffer of BlowfishCbcEncryptUnits.
struct BlowfishUnit {
  uint8_t* data;
  size_t length;
};

// Enciphers `count` buffers in place, each as BlowfishCbcEncryptBuffer
// followed by BlowfishResetChain would: every unit from the initial chaining
// value, a tail of fewer than 8 bytes left as it is, and the current chaining
// value equal to the initial one afterwards (the caller starts from a reset
// chain). The bytes are those of one call per unit, but units of equal length
// run side by side: CBC encipherment waits for each block before the next one
// of its unit, and four independent chains keep the processor busy meanwhile.
// Units must not overlap.
void BlowfishCbcEncryptUnits(uint8_t* context, const BlowfishUnit* units, size_t count);

// Current chaining value := initial chaining value.
void BlowfishResetChain(uint8_t* context);

}  // namespace quiram
