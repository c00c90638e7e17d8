// What the component layer keeps for the whole process: the default engine
// reference and the default session, and the registry of every session
// component. Internal to components/.
#pragma once

#include <vector>

namespace quiram {

class TQUIRAMSession;

namespace component_layer {

// Every session component alive, in creation order (a copy, taken under
// the registry's lock).
std::vector<TQUIRAMSession*> Sessions();
void RegisterSession(TQUIRAMSession* session);
void UnregisterSession(TQUIRAMSession* session);

// Deactivates every session component (the engine is being deactivated).
// Refused before any is touched while one of them is in use.
void DeactivateAllSessions();
// "Cannot perform this operation on an open database" while any session
// component is in use.
void CheckNoSessionInUse();
// Frees the session components the layer made (the default session).
void FreeLayerSessions();

}  // namespace component_layer
}  // namespace quiram
