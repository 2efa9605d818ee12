#pragma once
// SIGTERM (a logout, `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (the terminal went away)
// end the program the way closing its window does: the order log is written out first.
#include <functional>

namespace corvex {

// Installs handlers for the three signals. The handler only writes the signal's number to a pipe;
// a thread of its own reads it and calls `on_signal` (with the number) once, for the first signal.
// Later signals are ignored while the exit runs: its drain is bounded anyway. Call once, early.
void watch_exit_signals(std::function<void(int)> on_signal);

}  // namespace corvex
