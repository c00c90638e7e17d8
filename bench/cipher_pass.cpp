// One pass of the engine's cipher over files, for the floor of encrypted
// work in bench/run: each file is read front to back and every unit of UNIT
// bytes is deciphered with the same engine call the table files use (one
// call per unit), under a context made from PASSWORD as a table's is.
//
//   cipher_pass PASSWORD UNIT FILE...
//
// Prints the number of bytes deciphered, so that the work cannot be left out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "support/md5.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cipher_pass PASSWORD UNIT FILE...\n");
    return 2;
  }
  const std::string password = argv[1];
  const long unit = std::strtol(argv[2], nullptr, 10);
  if (unit < 8 || unit > (1L << 20)) {
    std::fprintf(stderr, "cipher_pass: bad unit %s\n", argv[2]);
    return 2;
  }
  try {
    quiram::TDataEngine& engine = quiram::Engine();
    const quiram::MD5Digest key = quiram::MD5Text(password);
    std::vector<uint8_t> context = engine.CryptoInit(key.data(), key.size());
    // Read in chunks of whole units.
    const size_t chunk = static_cast<size_t>(unit) * std::max<size_t>(1, (1 << 20) / unit);
    std::vector<uint8_t> data(chunk);
    uint64_t total = 0;
    uint8_t mix = 0;
    for (int i = 3; i < argc; ++i) {
      std::FILE* f = std::fopen(argv[i], "rb");
      if (f == nullptr) {
        std::perror(argv[i]);
        return 1;
      }
      size_t got = 0;
      while ((got = std::fread(data.data(), 1, chunk, f)) > 0) {
        for (size_t at = 0; at < got; at += static_cast<size_t>(unit)) {
          const size_t length = std::min<size_t>(static_cast<size_t>(unit), got - at);
          engine.DecryptBuffer(context.data(), data.data() + at, length);
        }
        mix ^= data[got - 1];
        total += got;
      }
      std::fclose(f);
    }
    std::printf("%llu bytes (%u)\n", static_cast<unsigned long long>(total), unsigned{mix});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cipher_pass: %s\n", e.what());
    return 1;
  }
  return 0;
}
