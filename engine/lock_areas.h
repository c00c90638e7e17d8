// Byte-range lock areas. Every process that shares a database directory
// follows this map exactly; a lock at a different offset or of a different
// length simply does not exclude its peer. All areas lie just below the top
// lock offset of the engine's layout (which itself is never locked), far
// beyond any real file content, so a lock never covers data.
//
// In the lock file "quiram.lck" (top = TopLockOffset; 4294967295 without
// large-file support, 9223372036854775807 with it; T = top - 65535 - 4096):
//
//   area                             offset                    length
//   lock-file read byte (r)          top - 65535 + r - 1       1
//   lock-file write range            top - 65535               65535
//   table transaction byte, slot n   (top - 65535) - n         1
//   database transaction range       (top - 65535) - 4096      4096
//   table read byte (r), slot n      T - n * 65535 + r - 1     1
//   table write range, slot n        T - n * 65535             65535
//   all-table write range            T - 4096 * 65535          268431360
//
// r is drawn at random from 1 to 65534, so concurrent readers spread over the
// region and a writer's range covers every reader's byte.
//
// In each table's data file (span = MaxRecordCount; 200000000 without
// large-file support, 1000000000 with it):
//
//   record lock, record n            top - n                   1
//   table lock                       top - span                span
//   semaphore n (1..1024)            (top - span) - n          1
#pragma once

#include <cstdint>

#include "engine/data_engine.h"

namespace quiram {

// A byte range of a lock area.
struct TLockArea {
  uint64_t Offset;
  uint64_t Length;
  bool operator==(const TLockArea&) const = default;
};

inline constexpr uint64_t kLockFileRegionLength = 65535;
inline constexpr uint64_t kTableRegionLength = 65535;
inline constexpr uint32_t kMaxTableSlots = 4096;
inline constexpr uint32_t kSemaphoreCount = 1024;
// Random read bytes are drawn from 1 to this value.
inline constexpr uint16_t kMaxReadByte = 65534;

// Base of the random read bytes of the lock file (byte base + r - 1).
inline uint64_t LockFileReadBase(const TLockLayout& l) {
  return l.TransactionByteBase;
}
inline TLockArea LockFileReadByte(const TLockLayout& l, uint16_t r) {
  return {LockFileReadBase(l) + r - 1, 1};
}
inline TLockArea LockFileWriteRange(const TLockLayout& l) {
  return {l.TransactionByteBase, kLockFileRegionLength};
}
inline TLockArea TableTransactionByte(const TLockLayout& l, uint32_t slot) {
  return {l.TransactionByteBase - slot, 1};
}
inline TLockArea DatabaseTransactionRange(const TLockLayout& l) {
  return {l.TransactionByteBase - kMaxTableSlots, kMaxTableSlots};
}
// Base of slot n's region: its write range, and the base of its read bytes.
inline uint64_t TableRegionStart(const TLockLayout& l, uint32_t slot) {
  return l.TableRegionBase - uint64_t{slot} * kTableRegionLength;
}
inline TLockArea TableReadByte(const TLockLayout& l, uint32_t slot, uint16_t r) {
  return {TableRegionStart(l, slot) + r - 1, 1};
}
inline TLockArea TableWriteRange(const TLockLayout& l, uint32_t slot) {
  return {TableRegionStart(l, slot), kTableRegionLength};
}
inline TLockArea AllTableWriteRange(const TLockLayout& l) {
  return {l.TableRegionBase - uint64_t{kMaxTableSlots} * kTableRegionLength,
          uint64_t{kMaxTableSlots} * kTableRegionLength};
}

inline TLockArea RecordLockByte(const TLockLayout& l, uint64_t record) {
  return {l.TopLockOffset - record, 1};
}
inline TLockArea TableLockRange(const TLockLayout& l) {
  return {l.SemaphoreBase, l.MaxRecordCount};
}
inline TLockArea SemaphoreByte(const TLockLayout& l, uint32_t semaphore) {
  return {l.SemaphoreBase - semaphore, 1};
}

}  // namespace quiram
