// TSafeObject: base of the engine objects whose addresses are handed to
// callers as handles (database directories, cursors). While an object is
// alive it carries the engine signature text as a validity marker, and its
// address is listed in a process-wide set of live objects.
//
// A handle given back by a caller is checked with IsValidHandle(): the set is
// consulted first, so a stale or made-up address is refused without ever
// reading the memory it points to; the marker then guards against an object
// caught in the middle of its construction or destruction.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "engine/data_engine.h"

namespace quiram {

class TSafeObject {
 public:
  TSafeObject() : marker_(kDefaultSignature) {
    std::lock_guard guard(LiveLock());
    LiveObjects().insert(this);
  }
  virtual ~TSafeObject() {
    std::lock_guard guard(LiveLock());
    LiveObjects().erase(this);
    marker_.clear();
  }
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // True while the object is alive and carries its marker.
  bool IsValid() const { return marker_ == kDefaultSignature; }

  // True when `handle` is the address of a live TSafeObject.
  static bool IsValidHandle(const void* handle) {
    if (handle == nullptr) return false;
    std::lock_guard guard(LiveLock());
    auto it = LiveObjects().find(handle);
    return it != LiveObjects().end() && static_cast<const TSafeObject*>(*it)->IsValid();
  }

 private:
  static std::mutex& LiveLock() {
    static std::mutex lock;
    return lock;
  }
  static std::unordered_set<const void*>& LiveObjects() {
    static std::unordered_set<const void*> objects;
    return objects;
  }

  std::string marker_;
};

}  // namespace quiram
