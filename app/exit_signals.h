#pragma once
// SIGTERM (a logout, `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal went away)
// end the program the way closing its window does: the order log is written out first.
#include <functional>

namespace corvex {

// Installs handlers for the three signals. The handler only writes the signal's number to a pipe,
// so a signal that comes while the program is still starting is kept there until the watcher
// starts, instead of ending the process at once. Call first thing in main; idempotent.
void catch_exit_signals();

// Starts the watcher (catching the signals first if that was not done yet): a thread of its own
// reads the pipe and calls `on_signal` (with the number) once, for the first signal, also one
// caught before. Later signals are ignored while the exit runs: its drain is bounded anyway. Call
// once.
void watch_exit_signals(std::function<void(int)> on_signal);

}  // namespace corvex
