// The fuzz input of a table: the three files of one table cut from one byte
// string, so that the fuzzer can change any of them and their sizes.
//
//   [u32 LE data file length][u32 LE index file length][data][index][BLOB]
//
// Lengths longer than what follows are cut to it; the BLOB file takes the
// rest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quiram::fuzz {

struct TableFiles {
  std::string data, index, blob;
};

inline TableFiles SplitTableInput(const uint8_t* bytes, size_t size) {
  auto length = [&](size_t at) -> size_t {
    if (size < at + 4) return 0;
    return size_t{bytes[at]} | size_t{bytes[at + 1]} << 8 | size_t{bytes[at + 2]} << 16 |
           size_t{bytes[at + 3]} << 24;
  };
  const size_t header = size < 8 ? size : 8;
  const char* rest = reinterpret_cast<const char*>(bytes) + header;
  size_t left = size - header;
  TableFiles files;
  const size_t data = std::min(length(0), left);
  files.data.assign(rest, data);
  rest += data;
  left -= data;
  const size_t index = std::min(length(4), left);
  files.index.assign(rest, index);
  files.blob.assign(rest + index, left - index);
  return files;
}

inline std::string JoinTableInput(const TableFiles& files) {
  std::string out;
  for (size_t n : {files.data.size(), files.index.size()}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i) & 0xff));
  }
  return out + files.data + files.index + files.blob;
}

}  // namespace quiram::fuzz
