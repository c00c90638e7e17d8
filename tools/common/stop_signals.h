// The command-line programs' clean stop on SIGINT and SIGTERM.
//
// The handler only records the signal (support/stop_request.h), says once
// on stderr that the program is stopping, and wakes whoever waits on
// StopWakeDescriptor (a question on the terminal). The work stops at its
// next safe point; the program then says what it did and what it left, and
// exits with StopExitCode (130 after SIGINT, 143 after SIGTERM). A second
// signal ends the process at once: the upgrade is safe against a crash at
// any point (its marker undoes it on the next run), so that leaves the
// table old or new as well.
//
// For tests, the environment variable QUIRAM_SIGNAL_AT="STEP@PERCENT" or
// "STEP@PERCENT:SIGNAL" makes the program send itself SIGNAL (a number,
// SIGINT by default) the first time its progress reports a step that begins
// with STEP at PERCENT or more: a chosen point of the work, the same on any
// machine.
#pragma once

#include <string>
#include <string_view>

namespace quiram::cli {

// Installs the handlers of SIGINT and SIGTERM for `program` (its name, for
// the line that says it is stopping).
void InstallStopHandlers(std::string_view program);

// Readable when a stop has been requested; -1 before InstallStopHandlers.
int StopWakeDescriptor();

// 128 plus the signal that asked to stop; 0 when none did.
int StopExitCode();

// "SIGINT", "SIGTERM", or the signal's number.
std::string SignalName(int signal);

// The test hook described above: called with every progress report.
void StopHookProgress(std::string_view step, int percent);
// Whether the hook is set (so that a program reports progress to it even
// where it draws none).
bool StopHookSet();

}  // namespace quiram::cli
