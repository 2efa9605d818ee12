#pragma once
// The asynchronous runtime that serves the commands and the market-data tasks. Created on first
// use and kept for the life of the process.
#include "runtime/runtime.h"

namespace corvex {

rt::Runtime& app_runtime();

}  // namespace corvex
