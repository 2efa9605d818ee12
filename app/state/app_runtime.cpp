#include "app/state/app_runtime.h"

#include <algorithm>
#include <thread>

namespace corvex {

rt::Runtime& app_runtime() {
  // Never destroyed: tasks still running at exit must not find their executor gone.
  // Two threads: the runtime's work is many short steps (a feed's frames, a command's stages), and
  // every further thread mostly costs wake-ups: a step queued while a thread sleeps wakes it, for
  // little work each time. Measured with a depth feed at 50,000 rows/s, eight threads cost about
  // nine times the CPU of two; one thread alone would leave no second for anything while a long
  // step runs. Blocking calls go to the blocking pool, not here.
  static rt::Runtime* runtime = new rt::Runtime(std::clamp(std::thread::hardware_concurrency(), 1U, 2U));
  return *runtime;
}

}  // namespace corvex
