// zlib streams (RFC 1950 around RFC 1951 deflate data), made and read in one
// piece. These are the engine's built-in compression operations; the engine
// object turns a failure into its own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quiram {

// Deflates `in` at `level` (1 to 9) with window bits 15, memory level 8 and
// the default strategy. The output starts at (n + n/10 + 12) rounded up to
// 256 bytes and grows by 256 while the stream is unfinished; it is shrunk to
// the bytes produced. The result may be longer than the input. Returns false
// (and leaves `out` empty) on any zlib or allocation failure.
bool ZlibCompress(const uint8_t* in, size_t in_len, int level, std::vector<uint8_t>& out);

// Inflates one complete stream. The output starts at n rounded up to 256
// bytes (G, at least 256) and grows by G while the stream is unfinished.
// Returns false (and leaves `out` empty) for a damaged or truncated stream and
// on allocation failure. Bytes after the end of the stream are ignored.
bool ZlibDecompress(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out);

}  // namespace quiram
