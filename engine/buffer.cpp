/*
 * Holds a buffer's element bytes and reports changes of its modified state to the owning file. The
 * array grows in whole allocation granules and keeps its capacity when shrunk, so every copy and
 * compare runs over DataSize() only. LoadImage, StoreImage and Clear leave the buffer unmodified
 * and Modify leaves it modified. SetModified forwards a real change only while the buffer is
 * cached.
 */
#include "engine/buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/buffered_file.h"

namespace quiram {

TBuffer::TBuffer(TBufferedFile& file) : owner_(&file) {
  // The array starts empty, so it is sized through Resize before any copy can reach it.
  Resize(file.ElementSize());
}

TBuffer::~TBuffer() = default;

void TBuffer::SetNumber(uint32_t n) {
  number_ = n;
}

void TBuffer::ModifiedChanged() {
  // The owner moves the buffer between its clean and modified lists.
  owner_->BufferStateChanged(*this);
}

void TBuffer::Assign(const TBuffer& other) {
  // Goes through SetModified so a cached buffer changes list. With unequal sizes only the shorter
  // length is copied, and the rest of the larger buffer keeps its bytes.
  SetModified(other.modified_);
  number_ = other.number_;
  const uint32_t size = std::min(data_size_, other.data_size_);
  if (size > 0) std::memcpy(data_.get(), other.data_.get(), size);
}

void TBuffer::Modify(const uint8_t* source) {
  if (data_size_ > 0) std::memcpy(data_.get(), source, data_size_);
  SetModified(true);
}

void TBuffer::CopyOut(uint8_t* target) const {
  if (data_size_ > 0) std::memcpy(target, data_.get(), data_size_);
}

void TBuffer::Clear(int32_t /*kind*/) {
  if (data_size_ > 0) std::memset(data_.get(), 0, data_size_);
  SetModified(false);
}

void TBuffer::LoadImage(const uint8_t* image) {
  if (data_size_ > 0) std::memcpy(data_.get(), image, data_size_);
  SetModified(false);
}

void TBuffer::StoreImage(uint8_t* image) {
  if (data_size_ > 0) std::memcpy(image, data_.get(), data_size_);
  SetModified(false);
}

bool TBuffer::SameAs(const TBuffer& other) const {
  // A shorter other buffer never matches, which also keeps memcmp within its bytes.
  if (other.data_size_ < data_size_) return false;
  return data_size_ == 0 || std::memcmp(data_.get(), other.data_.get(), data_size_) == 0;
}

bool TBuffer::SameData(const uint8_t* bytes) const {
  return data_size_ == 0 || std::memcmp(data_.get(), bytes, data_size_) == 0;
}

void TBuffer::Resize(uint32_t size) {
  if (size == data_size_) return;
  if (size == 0) {
    data_.reset();
    allocated_ = 0;
    data_size_ = 0;
    return;
  }
  if (size > allocated_) {
    // Rounds up to a multiple of the granule, which is taken as at least 1 so the division cannot
    // be by zero. For example, size 1000 with granule 512 allocates 1024 bytes.
    const uint64_t granule = std::max<uint32_t>(1, owner_->AllocationGranule());
    const uint64_t rounded = (uint64_t{size} + granule - 1) / granule * granule;
    auto grown = std::make_unique<uint8_t[]>(rounded);  // zero-filled
    if (data_size_ > 0) std::memcpy(grown.get(), data_.get(), data_size_);
    data_ = std::move(grown);
    allocated_ = static_cast<uint32_t>(rounded);
  } else if (size > data_size_) {
    // Growing within the allocation zero-fills the tail, since an earlier shrink left old bytes
    // there.
    std::memset(data_.get() + data_size_, 0, size - data_size_);
  }
  data_size_ = size;
}

}  // namespace quiram
