/*
 * Keeps the per-handle positions and the byte-range locks of a file object shared inside the
 * process, with generic Read, Write and Seek that move positions and the size without copying
 * bytes. Every public operation takes the recursive lock_, so nested calls such as CreateNew into
 * AddHandle or Seek into GetSize lock again without blocking. Handles are numbered upward from 1
 * and found by a linear scan of Handles. Locks are inclusive First..Last ranges; a new one is
 * refused on any overlap, and one is released only by its exact offset and length.
 */
#include "engine/base_file.h"

#include <limits>

#include "engine/data_engine.h"

namespace quiram {

TBaseFile::TBaseFile(TDataEngine& engine) : engine_(engine) {}

TBaseFile::~TBaseFile() = default;

int TBaseFile::FindHandle(int32_t handle) {
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < Handles.size(); ++i)
    if (Handles[i].Handle == handle) return static_cast<int>(i);
  return -1;
}

int64_t TBaseFile::GetSize() {
  std::lock_guard guard(lock_);
  return Size;
}

// Fails with -QUIRAM_OSEMFILE when OpenCount (a uint16_t) is at 65,535 or the ids reach the
// int32_t maximum. Ids are never reused: the first is 1 and each later one is one higher, even
// after closes.
int32_t TBaseFile::AddHandle() {
  std::lock_guard guard(lock_);
  if (OpenCount == std::numeric_limits<uint16_t>::max() ||
      LastHandleId == std::numeric_limits<int32_t>::max())
    return -static_cast<int32_t>(QUIRAM_OSEMFILE);
  Handles.push_back({++LastHandleId, 0});
  ++OpenCount;
  return LastHandleId;
}

int32_t TBaseFile::CreateNew() {
  std::lock_guard guard(lock_);
  int32_t handle = AddHandle();
  // A failed AddHandle returns a negative code and leaves the size as it was.
  if (handle > 0) Size = 0;
  return handle;
}

int32_t TBaseFile::Open() {
  return AddHandle();
}

void TBaseFile::Close(int32_t handle) {
  std::lock_guard guard(lock_);
  int index = FindHandle(handle);
  if (index < 0) return;
  Handles.erase(Handles.begin() + index);
  --OpenCount;
}

int32_t TBaseFile::Rename(const std::string& new_name) {
  std::lock_guard guard(lock_);
  FileName = new_name;
  return 0;
}

int32_t TBaseFile::Delete() {
  return 0;
}

int64_t TBaseFile::Read(int32_t handle, void*, int64_t count) {
  std::lock_guard guard(lock_);
  int index = FindHandle(handle);
  // An unknown handle gives 0 before the count is checked, so it never reports -1.
  if (index < 0) return 0;
  if (count < 0) return -1;
  THandleRecord& record = Handles[index];
  // This is the number of bytes from the position to the end, or 0 at or past the end. For
  // example, Size 100, Position 90 and count 20 give 10 and leave the position at 100.
  int64_t available = record.Position >= Size ? 0 : Size - record.Position;
  int64_t n = count < available ? count : available;
  record.Position += n;
  return n;
}

int64_t TBaseFile::Write(int32_t handle, const void*, int64_t count) {
  std::lock_guard guard(lock_);
  int index = FindHandle(handle);
  if (index < 0) return 0;
  if (count < 0) return -1;
  THandleRecord& record = Handles[index];
  // A zero count sets the size to the position. This cuts the file or, after a Seek past the end,
  // lengthens it.
  if (count == 0) {
    Size = record.Position;
    return 0;
  }
  // Refuses a write whose end would pass the int64_t maximum rather than wrapping the position.
  if (record.Position > std::numeric_limits<int64_t>::max() - count) return -1;
  record.Position += count;
  // For example, Size 50, Position 40 and count 30 move both the position and the size to 70.
  if (record.Position > Size) Size = record.Position;
  return count;
}

bool TBaseFile::Flush() {
  return true;
}

int64_t TBaseFile::Seek(int32_t handle, int origin, int64_t offset) {
  std::lock_guard guard(lock_);
  int index = FindHandle(handle);
  if (index < 0) return 0;
  THandleRecord& record = Handles[index];
  int64_t target;
  switch (origin) {
    case kSeekBegin:
      target = offset;
      break;
    case kSeekCurrent:
      // __builtin_add_overflow reports a sum that does not fit instead of wrapping, and the
      // position then stays unchanged.
      if (__builtin_add_overflow(record.Position, offset, &target)) return -1;
      break;
    case kSeekEnd:
      // GetSize is virtual, so a subclass's own size is used; the re-entrant lock lets it lock
      // again here.
      target = GetSize();
      break;
    default:
      return -1;
  }
  // A negative target fails before the record is touched, so the old position stays.
  if (target < 0) return -1;
  record.Position = target;
  return target;
}

bool TBaseFile::ValidRegion(int64_t offset, int64_t length) {
  // The test is written as offset <= max - length so that it cannot overflow itself, and callers
  // can then compute offset + length safely.
  return offset >= 0 && length > 0 && offset <= std::numeric_limits<int64_t>::max() - length;
}

int TBaseFile::FindOverlap(int64_t offset, int64_t length) const {
  const int64_t last = offset + length - 1;
  for (size_t i = 0; i < Locks.size(); ++i) {
    const TLockedRegion& held = Locks[i];
    // Two inclusive ranges overlap when either one starts inside the other. For example, held
    // 10..19 and asked 5..14 meet by the second test, because 5 <= 10 <= 14.
    if ((held.First <= offset && offset <= held.Last) ||
        (offset <= held.First && held.First <= last))
      return static_cast<int>(i);
  }
  return -1;
}

int TBaseFile::FindRegion(int64_t offset, int64_t length) const {
  for (size_t i = 0; i < Locks.size(); ++i)
    if (Locks[i].First == offset && Locks[i].Length == length) return static_cast<int>(i);
  return -1;
}

bool TBaseFile::LockRegion(int64_t offset, int64_t length) {
  std::lock_guard guard(lock_);
  if (!ValidRegion(offset, length) || FindOverlap(offset, length) >= 0) return false;
  // Last is stored so that FindOverlap need not recompute it for each held region.
  Locks.push_back({offset, offset + length - 1, length});
  return true;
}

bool TBaseFile::UnlockRegion(int64_t offset, int64_t length) {
  std::lock_guard guard(lock_);
  int index = FindRegion(offset, length);
  if (index < 0) return false;
  Locks.erase(Locks.begin() + index);
  return true;
}

}  // namespace quiram
