// Fuzzing compressed BLOB values: the input is taken as a stored compressed
// value and decompressed (an engine error or a value, nothing else); and as
// a value that is compressed at the level its first byte names, which must
// decompress to itself.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quiram::Engine;
  try {
    try {
      Engine().Decompress(data, size);
    } catch (const quiram::EQUIRAMEngineError&) {
    }
    if (size > 0) {
      const int level = 1 + data[0] % 9;
      const std::vector<uint8_t> packed = Engine().Compress(data + 1, size - 1, level);
      const std::vector<uint8_t> unpacked = Engine().Decompress(packed.data(), packed.size());
      if (unpacked != std::vector<uint8_t>(data + 1, data + size)) {
        std::fprintf(stderr, "finding: a compressed value does not decompress to itself\n");
        std::abort();
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "finding: %s\n", e.what());
    std::abort();
  }
  return 0;
}
