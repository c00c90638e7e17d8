/*
 * Recycles one file's buffers as a last-in, first-out stack of spares. It makes new ones through
 * the file's NewBuffer when the stack is empty and frees the surplus on Put.
 */
#include "engine/buffer_stack.h"

#include "engine/buffered_file.h"

namespace quiram {

TBufferStack::TBufferStack(TBufferedFile& owner) : owner_(owner) {}

TBufferStack::~TBufferStack() = default;

std::unique_ptr<TBuffer> TBufferStack::Get(int32_t kind) {
  std::unique_ptr<TBuffer> buffer;
  if (!spares_.empty()) {
    buffer = std::move(spares_.back());
    spares_.pop_back();
  } else {
    buffer = owner_.NewBuffer();
  }
  // A spare made before the element size changed takes the current size.
  const uint32_t size = owner_.ElementSize();
  if (buffer->DataSize() != size) buffer->Resize(size);
  // Clears contents and the modified flag whatever the spare held before, and the pin count is
  // reset too.
  buffer->Clear(kind);
  buffer->pin_count_ = 0;
  return buffer;
}

void TBufferStack::Put(std::unique_ptr<TBuffer> buffer) {
  if (!buffer) return;
  // A buffer that does not fit is freed when its unique_ptr goes out of scope.
  if (spares_.size() < owner_.PoolCapacity()) spares_.push_back(std::move(buffer));
}

}  // namespace quiram
