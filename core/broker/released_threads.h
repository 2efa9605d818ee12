#pragma once
// Streaming threads of a connection that was let go.
#include <chrono>

#include "core/broker/broker.h"

namespace corvex {

// How long the program's exit waits at most for the threads of connections already let go.
inline constexpr std::chrono::milliseconds kReleasedThreadsExitWait{5000};

// Asks every thread to stop and lets go of them without waiting: they are joined by a helper
// thread of their own, so a back end slow to notice the stop holds up nobody. The first call also
// arranges for the program's exit to wait for them (at most kReleasedThreadsExitWait), so that a
// thread in the middle of a read or a TLS call is not cut off by the exit.
void let_go_of_stream_threads(StreamThreads threads);

// Waits until every thread let go so far has ended, at most `bound`. True when all of them ended;
// those still running when the bound passes are left to end on their own.
bool wait_for_released_stream_threads(std::chrono::milliseconds bound);

}  // namespace corvex
