// Whole-file copying between engine files, plain or compressed.
//
// A plain copy is the file's bytes as they are. A compressed copy has this
// layout (all integers little-endian):
//
//   offset  width     content
//   0       16        MD5 digest of the 11-character text "QUIRAM_COMP"
//   16      1         compression level, 1 to 9
//   17      repeated  chunk: int32 length L of the compressed bytes, then L
//                     bytes: the compressed form of the next 65,536 bytes
//                     (or fewer, at the end) of the copied file
//
// Readers recognise the layout by the digest; anything else is plain. A
// compressed empty file is the 17-byte prefix alone.
//
// Each operation holds the shared objects' locks for the whole copy, and
// releases its buffers, locks and the handles it opened on every path.
// Progress (when given) receives 0 first, then the percentage of the source
// read whenever it has grown by `step`, and 100 at the end.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_file.h"
#include "support/md5.h"

namespace quiram {

inline constexpr const char* kCompressedCopyTag = "QUIRAM_COMP";
inline constexpr int64_t kCopyDigestSize = 16;
inline constexpr int64_t kCopyOffsetLevel = 16;
inline constexpr int64_t kCopyPrefixSize = 17;  // digest and level byte
inline constexpr int64_t kCopyChunkLengthSize = 4;
inline constexpr int64_t kCopyChunkSize = 65536;

// The digest that starts a compressed copy.
const MD5Digest& CompressedCopyDigest();

// Copies source (open) into a new file destination_name (created, then closed).
void CopyFile(TEngineFile& source, const std::string& destination_name, int compression,
              const TCopyProgress& progress, int step, void* user_data);
// Replaces destination's (open) contents from the copy named source_name,
// compressed or plain; the source is opened for exclusive use and closed.
void CopyFileFrom(TEngineFile& destination, const std::string& source_name,
                  const TCopyProgress& progress, int step, void* user_data);
// Appends source (open) to target (open) at target's current position.
void StoreFile(TEngineFile& source, TEngineFile& target, int compression,
               const TCopyProgress& progress, int step, void* user_data);
// Writes the file stored at source's position, length bytes uncompressed,
// into destination from its start.
void ExtractFile(TEngineFile& destination, TEngineFile& source, int64_t length,
                 const TCopyProgress& progress, int step, void* user_data);
// Moves source past a stored file of length uncompressed bytes.
void SkipFile(TEngineFile& source, int64_t length);

}  // namespace quiram
