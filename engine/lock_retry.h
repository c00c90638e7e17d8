// The retry loops around non-blocking byte-range locks. A lock attempt never
// waits inside the platform; all waiting happens here, as a sleep between two
// attempts (never before the first), with at most retries + 1 attempts.
#pragma once

#include <cstdint>
#include <functional>

namespace quiram {

// One attempt to lock a region; true when the region is now held.
using TryLockOnce = std::function<bool(uint64_t offset, uint64_t length)>;

// A read byte from 1 to 65534 (a draw of 0 counts as 1).
uint16_t DrawReadByte();

// Tries to lock `length` bytes at `offset`.
bool TryLockRange(const TryLockOnce& try_lock, uint64_t offset, uint64_t length, uint32_t retries,
                  uint32_t wait_ms);

// Tries to lock one byte at base + r - 1, drawing a new r for every attempt.
// On success `r` holds the byte drawn.
bool TryLockRandomByte(const TryLockOnce& try_lock, uint64_t base, uint32_t retries,
                       uint32_t wait_ms, uint16_t& r);

}  // namespace quiram
