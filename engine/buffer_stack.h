// TBufferStack: the spare buffers of one page-buffered file. The cache takes
// new buffers from it and gives evicted and dropped ones back; cursors borrow
// their record and page buffers from it too. It holds at most the file's
// PoolCapacity() spares and frees what does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/buffer.h"

namespace quiram {

class TBufferedFile;

class TBufferStack {
 public:
  explicit TBufferStack(TBufferedFile& owner);
  ~TBufferStack();
  TBufferStack(const TBufferStack&) = delete;
  TBufferStack& operator=(const TBufferStack&) = delete;

  // The last spare buffer, or a new one of the file's kind (NewBuffer); it
  // comes back cleared for `kind`, unpinned and with the file's element size.
  std::unique_ptr<TBuffer> Get(int32_t kind);
  // Keeps the buffer as a spare, or frees it when the spares are at capacity.
  void Put(std::unique_ptr<TBuffer> buffer);

  TBufferedFile& Owner() const { return owner_; }
  size_t Count() const { return spares_.size(); }
  // Frees every spare (the element size of the file changed, or it closes).
  void FreeAll() { spares_.clear(); }

 private:
  TBufferedFile& owner_;
  std::vector<std::unique_ptr<TBuffer>> spares_;
};

}  // namespace quiram
