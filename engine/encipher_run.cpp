#include "engine/encipher_run.h"

#include <cstring>

#include "support/blowfish.h"

namespace quiram {

namespace {

thread_local TEncipherRun* innermost_run = nullptr;

}  // namespace

TEncipherRun::TEncipherRun() : outer_(innermost_run) {
  innermost_run = this;
}

TEncipherRun::~TEncipherRun() {
  innermost_run = outer_;
}

bool TEncipherRun::Defer(uint8_t* context, uint8_t* buffer, size_t length) {
  TEncipherRun* run = innermost_run;
  if (run == nullptr) return false;
  // A chain left running by block calls starts its next buffer elsewhere
  // than the initial value: that buffer is enciphered at once.
  if (std::memcmp(context + kCipherOffsetInitialChain, context + kCipherOffsetCurrentChain,
                  kBlowfishBlockSize) != 0)
    return false;
  run->notes_.push_back({context, buffer, length});
  return true;
}

void TEncipherRun::Finish() {
  // Consecutive notes under one context go to the cipher together.
  std::vector<BlowfishUnit> units;
  size_t k = 0;
  while (k < notes_.size()) {
    uint8_t* context = notes_[k].context;
    units.clear();
    for (; k < notes_.size() && notes_[k].context == context; ++k)
      units.push_back({notes_[k].data, notes_[k].length});
    BlowfishCbcEncryptUnits(context, units.data(), units.size());
  }
  notes_.clear();
}

}  // namespace quiram
