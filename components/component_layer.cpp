/*
 * Keeps the component layer's process-wide state in one function-local static: a mutex-guarded
 * registry of session components, a default engine created on first use, and a default session
 * created on first use. The registry functions copy the list under the lock, so callers walk it
 * without holding the lock. Finalize releases the engine, then drops the default session. It runs
 * from FinalizeComponents and again from the state's destructor at program end.
 */
#include "components/component_layer.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "engine/data_engine.h"

namespace quiram {

namespace {

// The layer's state. Its constructor touches the engine object first, so
// that the engine object is destroyed after it at program end.
struct LayerState {
  LayerState() { quiram::Engine(); }
  ~LayerState() {
    // The destructor of a static runs at program end, where an escaping exception would terminate
    // the process, so failures are dropped.
    try {
      Finalize();
    } catch (...) {
    }
  }

  void Finalize() {
    if (default_engine != nullptr) {
      TQUIRAMEngine::Release(default_engine);
      // Nulling the pointer makes the second call (FinalizeComponents, then the destructor at
      // exit) skip the release.
      default_engine = nullptr;
    }
    default_session.reset();
  }

  std::mutex lock;
  std::vector<TQUIRAMSession*> sessions;
  TQUIRAMEngine* default_engine = nullptr;
  std::unique_ptr<TQUIRAMSession> default_session;
};

LayerState& Layer() {
  static LayerState state;
  return state;
}

}  // namespace

namespace component_layer {

std::vector<TQUIRAMSession*> Sessions() {
  std::lock_guard guard(Layer().lock);
  // The copy lets callers call into each session without holding the registry's lock.
  return Layer().sessions;
}

void RegisterSession(TQUIRAMSession* session) {
  std::lock_guard guard(Layer().lock);
  Layer().sessions.push_back(session);
}

void UnregisterSession(TQUIRAMSession* session) {
  std::lock_guard guard(Layer().lock);
  // std::erase removes every occurrence, and a pointer that was never registered is ignored.
  std::erase(Layer().sessions, session);
}

void CheckNoSessionInUse() {
  for (const TQUIRAMSession* session : Sessions()) session->CheckNotInUse();
}

void DeactivateAllSessions() {
  std::vector<TQUIRAMSession*> sessions = Sessions();
  // Every session is checked before any is changed, so a refusal leaves them all active; they are
  // then deactivated newest first.
  for (const TQUIRAMSession* session : sessions) session->CheckNotInUse();
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
}

void FreeLayerSessions() {
  Layer().default_session.reset();
}

}  // namespace component_layer

TQUIRAMEngine& DefaultEngine() {
  LayerState& layer = Layer();
  // A later call after Finalize finds null again and creates a new engine.
  if (layer.default_engine == nullptr) layer.default_engine = TQUIRAMEngine::Create();
  return *layer.default_engine;
}

TQUIRAMSession& DefaultSession() {
  LayerState& layer = Layer();
  if (!layer.default_session) {
    // The default engine is made to exist before the default session is built.
    DefaultEngine();
    auto session = std::make_unique<TQUIRAMSession>();
    session->SetSessionName(kDefaultSessionName);
    layer.default_session = std::move(session);
  }
  return *layer.default_session;
}

void FinalizeComponents() {
  Layer().Finalize();
}

}  // namespace quiram
