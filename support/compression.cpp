#include "support/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace quiram {

namespace {

constexpr size_t kGrowth = 256;

size_t RoundUp256(size_t n) {
  return (n + kGrowth - 1) / kGrowth * kGrowth;
}

// zlib counts in uInt; larger buffers are fed in pieces.
uInt Piece(size_t remaining) {
  return static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
}

// Ends a zlib stream on every path.
struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() { deflateEnd(stream); }
};
struct InflateGuard {
  z_stream* stream;
  ~InflateGuard() { inflateEnd(stream); }
};

// Runs `step` (deflate or inflate with a flush mode) over the whole input
// until the stream ends. The output starts at `initial` bytes and grows by
// `growth` whenever it is full; at the end it is shrunk to what was
// produced. zlib reports a stream that cannot go on only by making no
// progress, so after a call that left room in the output `cut_short` (given
// whether all input is taken and whether the call consumed and produced
// nothing) says whether to give up.
template <class Step, class CutShort>
bool Pump(z_stream& stream, const uint8_t* in, size_t in_len, size_t initial, size_t growth,
          Step step, CutShort cut_short, std::vector<uint8_t>& out) {
  out.resize(initial);
  size_t in_pos = 0;
  size_t out_pos = 0;
  for (;;) {
    if (out_pos == out.size()) out.resize(out.size() + growth);
    const uInt in_piece = Piece(in_len - in_pos);
    const uInt out_piece = Piece(out.size() - out_pos);
    stream.next_in = const_cast<Bytef*>(in + in_pos);
    stream.avail_in = in_piece;
    stream.next_out = out.data() + out_pos;
    stream.avail_out = out_piece;
    const int rc = step(in_pos + in_piece == in_len);
    const size_t consumed = in_piece - stream.avail_in;
    const size_t produced = out_piece - stream.avail_out;
    in_pos += consumed;
    out_pos += produced;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (stream.avail_out != 0 && cut_short(in_pos == in_len, consumed == 0 && produced == 0)) {
      return false;
    }
  }
  out.resize(out_pos);
  out.shrink_to_fit();
  return true;
}

bool Deflate(const uint8_t* in, size_t in_len, int level, std::vector<uint8_t>& out) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  DeflateGuard guard{&stream};
  return Pump(
      stream, in, in_len, RoundUp256(in_len + in_len / 10 + 12), kGrowth,
      [&](bool last_piece) { return deflate(&stream, last_piece ? Z_FINISH : Z_NO_FLUSH); },
      // Without room left the loop grows the output; with room, no progress
      // at all means zlib is stuck and would loop for ever.
      [](bool /*all_input_taken*/, bool no_progress) { return no_progress; }, out);
}

bool Inflate(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  InflateGuard guard{&stream};
  // An empty input would make a growth step of 0 bytes.
  const size_t growth = std::max(RoundUp256(in_len), kGrowth);
  return Pump(
      stream, in, in_len, growth, growth, [&](bool) { return inflate(&stream, Z_NO_FLUSH); },
      // Room left in the output and all input taken, yet no stream end: the
      // stream is cut short.
      [](bool all_input_taken, bool no_progress) { return all_input_taken || no_progress; }, out);
}

// Runs `work`; a failure, allocation failures included, leaves `out` empty
// and gives false.
template <class Work>
bool OrEmpty(Work work, std::vector<uint8_t>& out) {
  bool ok = false;
  try {
    ok = work();
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (const std::length_error&) {
    ok = false;
  }
  if (!ok) std::vector<uint8_t>().swap(out);
  return ok;
}

}  // namespace

bool ZlibCompress(const uint8_t* in, size_t in_len, int level, std::vector<uint8_t>& out) {
  return OrEmpty([&] { return Deflate(in, in_len, level, out); }, out);
}

bool ZlibDecompress(const uint8_t* in, size_t in_len, std::vector<uint8_t>& out) {
  return OrEmpty([&] { return Inflate(in, in_len, out); }, out);
}

}  // namespace quiram
