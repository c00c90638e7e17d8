// TMemoryFile: a shared file object whose bytes live in memory pages.
//
// Byte p lies in page p / kPageSize at offset p % kPageSize. Pages are
// zero-filled when added and given back only when the file is made anew or
// truncated to size 0; truncation to another size only lowers Size. A later
// write that starts beyond Size zeroes the bytes between, so bytes left
// behind by a truncation never come back.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/base_file.h"

namespace quiram {

TMemoryFile::TMemoryFile(TDataEngine& engine) : TBaseFile(engine) {}

TMemoryFile::~TMemoryFile() = default;

void TMemoryFile::FreePages() {
  std::vector<std::unique_ptr<uint8_t[]>>().swap(pages_);
}

bool TMemoryFile::Grow(int64_t n) {
  if (n <= Capacity()) return true;
  if (n > std::numeric_limits<int64_t>::max() - (kPageSize - 1)) return false;
  const int64_t wanted = (n + kPageSize - 1) / kPageSize;
  try {
    pages_.reserve(static_cast<size_t>(wanted));
    while (static_cast<int64_t>(pages_.size()) < wanted)
      pages_.push_back(std::make_unique<uint8_t[]>(kPageSize));  // value-initialised: zeros
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

int32_t TMemoryFile::CreateNew() {
  std::lock_guard guard(Lock());
  FreePages();
  return TBaseFile::CreateNew();
}

int64_t TMemoryFile::Read(int32_t handle, void* buffer, int64_t count) {
  std::lock_guard guard(Lock());
  int index = FindHandle(handle);
  if (index < 0) return 0;
  const int64_t start = Handles[index].Position;
  const int64_t n = TBaseFile::Read(handle, buffer, count);
  auto* out = static_cast<uint8_t*>(buffer);
  for (int64_t done = 0; done < n;) {
    const int64_t p = start + done;
    const int64_t in_page = p % kPageSize;
    const int64_t chunk = std::min(n - done, kPageSize - in_page);
    std::memcpy(out + done, pages_[p / kPageSize].get() + in_page, static_cast<size_t>(chunk));
    done += chunk;
  }
  return n;
}

int64_t TMemoryFile::Write(int32_t handle, const void* buffer, int64_t count) {
  std::lock_guard guard(Lock());
  int index = FindHandle(handle);
  if (index < 0) return 0;
  if (count < 0) return -1;
  const int64_t start = Handles[index].Position;
  if (count == 0) {
    TBaseFile::Write(handle, buffer, 0);
    if (Size == 0) FreePages();
    return 0;
  }
  if (start > std::numeric_limits<int64_t>::max() - count) return -1;
  const int64_t end = start + count;
  // Bytes between the old size and the write (a gap after a seek past the
  // end, or bytes left behind by a truncation) read as zeros.
  if (start > Size) {
    int64_t p = Size;
    const int64_t zero_end = std::min(start, Capacity());
    while (p < zero_end) {
      const int64_t in_page = p % kPageSize;
      const int64_t chunk = std::min(zero_end - p, kPageSize - in_page);
      std::memset(pages_[p / kPageSize].get() + in_page, 0, static_cast<size_t>(chunk));
      p += chunk;
    }
  }
  if (!Grow(end)) return -1;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (int64_t done = 0; done < count;) {
    const int64_t p = start + done;
    const int64_t in_page = p % kPageSize;
    const int64_t chunk = std::min(count - done, kPageSize - in_page);
    std::memcpy(pages_[p / kPageSize].get() + in_page, in + done, static_cast<size_t>(chunk));
    done += chunk;
  }
  return TBaseFile::Write(handle, buffer, count);
}

}  // namespace quiram
