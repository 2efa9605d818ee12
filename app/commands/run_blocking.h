/*
 * Runs a blocking callable on the app runtime's blocking pool from a coroutine and returns its
 * result inside std::expected, turning an escaping exception into a "Task join error: " message.
 */
#pragma once
#include <exception>
#include <string>

#include "app/state/app_runtime.h"

namespace corvex::commands {

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>> run_blocking(F&& fn) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  try {
    // A void callable yields an empty success.
    if constexpr (std::is_void_v<R>) {
      co_await app_runtime().spawn_blocking(std::forward<F>(fn));
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await app_runtime().spawn_blocking(std::forward<F>(fn));
    }
  } catch (const std::exception& e) {
    co_return std::unexpected("Task join error: " + std::string(e.what()));
  }
}

}  // namespace corvex::commands
