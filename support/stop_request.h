// A request to stop long work, made by a signal (SIGINT, SIGTERM).
//
// A command-line program's signal handler only records the signal here:
// RequestStop is async-signal-safe (one store to a lock-free atomic). The
// work looks at the request at its safe points, where it can end leaving
// every file as it was or as finished, and ends there by throwing
// TStopRequested. That is no engine error and no std::exception, so that no
// handler that mends or reports one failure of a record or a page takes it
// for one: it travels up to the program, which says what was done and what
// was left, and exits with 128 plus the signal's number.
#pragma once

namespace quiram {

// Records `signal` (the first one wins). Safe in a signal handler.
void RequestStop(int signal) noexcept;
// The signal that asked to stop, or 0.
int StopSignal() noexcept;
inline bool StopRequested() noexcept {
  return StopSignal() != 0;
}
// Forgets the request (a program that goes on after it, and tests).
void ClearStopRequest() noexcept;

// Thrown at a safe point once a stop is requested.
struct TStopRequested {
  int signal = 0;
};

// Throws TStopRequested when a stop is requested.
inline void StopAtSafePoint() {
  if (const int signal = StopSignal(); signal != 0) throw TStopRequested{signal};
}

}  // namespace quiram
