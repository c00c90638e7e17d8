// TFileRegistry: the engine's list of shared file objects of one kind
// (disk files or in-memory files), sorted by file name, behind its own lock.
#pragma once

namespace quiram {

class TFileRegistry {
 public:
  TFileRegistry() = default;
  ~TFileRegistry() = default;
  TFileRegistry(const TFileRegistry&) = delete;
  TFileRegistry& operator=(const TFileRegistry&) = delete;

  // Frees every registered file object (engine stop).
  void FreeAll() {}
};

}  // namespace quiram
