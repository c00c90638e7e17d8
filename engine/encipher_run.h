// TEncipherRun: the buffers that one write enciphers, enciphered together.
//
// CBC encipherment of a buffer waits for each block before it can start the
// next, so one buffer at a time leaves most of the processor idle. While a
// run is open on a thread, TDataEngine::EncryptBuffer on that thread notes
// the buffer instead of enciphering it, provided the built-in cipher serves
// it (no cipher hook is installed) and the context's chain is reset, as it is
// between two buffers. Finish then enciphers every noted buffer, several side
// by side, into exactly the bytes that one EncryptBuffer call per buffer
// gives.
//
// Contract for the owner of a run:
//   * a noted buffer stays where it is, unread and unchanged, until Finish:
//     its bytes are plain until then;
//   * nothing noted may be written to a file before Finish; a run closed
//     without Finish (a failure on the way) drops its notes and the buffers
//     keep their plain bytes, so the owner must write none of them;
//   * the cipher contexts of the noted buffers live until Finish.
// Runs nest: each one notes the buffers enciphered while it is the innermost
// open run of its thread. A run belongs to the thread that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quiram {

class TEncipherRun {
 public:
  TEncipherRun();
  ~TEncipherRun();
  TEncipherRun(const TEncipherRun&) = delete;
  TEncipherRun& operator=(const TEncipherRun&) = delete;

  // Enciphers every buffer noted so far; the run stays open for more.
  void Finish();

  // Called by EncryptBuffer for the built-in cipher: true when the innermost
  // open run of this thread took the buffer (and it is not enciphered yet).
  static bool Defer(uint8_t* context, uint8_t* buffer, size_t length);

 private:
  struct Note {
    uint8_t* context;
    uint8_t* data;
    size_t length;
  };
  std::vector<Note> notes_;
  TEncipherRun* outer_;
};

}  // namespace quiram
