#include "core/diag/logger.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace corvex {

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(target)) return existing;
  auto made = spdlog::default_logger()->clone(target);
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else between the look-up and now: use theirs.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return made;
}

}  // namespace corvex
