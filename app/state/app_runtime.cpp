#include "app/state/app_runtime.h"

#include <algorithm>
#include <thread>

namespace corvex {

rt::Runtime& app_runtime() {
  // Never destroyed: tasks still running at exit must not find their executor gone.
  static rt::Runtime* runtime = new rt::Runtime(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return *runtime;
}

}  // namespace corvex
