#include "app/state/app_runtime.h"

namespace corvex {

rt::Runtime& app_runtime() {
  // Never destroyed: tasks still running at exit must not find their executor gone.
  // One thread: the runtime's work is many short steps (a feed's frames, a command's stages), and
  // every further thread mostly costs wake-ups, a step queued while a thread sleeps waking it for
  // little work each time. Measured with a depth feed at 50,000 rows/s: eight threads cost about
  // nine times the CPU of two, and two about a quarter more than one. Nothing long runs here:
  // blocking calls (broker requests, files, the secret store) go to the blocking pool, and the
  // broker's own event threads and the order-log writer have threads of their own.
  static rt::Runtime* runtime = new rt::Runtime(1);
  return *runtime;
}

}  // namespace corvex
