/*
 * CleanLogger is an spdlog logger that cleans each message's payload before handing it to the
 * inherited sinking. target_logger returns the logger registered under a name, or makes and
 * registers a CleanLogger copied from the default logger.
 */
#include "core/diag/logger.h"

#include <mutex>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/text/peer_text.h"

namespace corvex {

// Copy-constructs the base (sinks, level, formatter), then replaces the copied name.
CleanLogger::CleanLogger(const spdlog::logger& base, std::string name) : spdlog::logger(base) {
  name_ = std::move(name);
}

std::shared_ptr<spdlog::logger> CleanLogger::clone(std::string name) {
  // Clones stay CleanLoggers, so cloning never drops the cleaning.
  return std::make_shared<CleanLogger>(*this, std::move(name));
}

void CleanLogger::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  const std::string cleaned = text::clean_peer_text(payload, kLogLineLimit);
  // The copied message's payload points into `cleaned`, which lives until the base sink_it_
  // returns.
  spdlog::details::log_msg copy(msg);
  copy.payload = spdlog::string_view_t(cleaned.data(), cleaned.size());
  spdlog::logger::sink_it_(copy);
}

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  static std::mutex creating;
  // Serializes lookup and creation made through this function.
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(target)) return existing;
  std::shared_ptr<spdlog::logger> made = std::make_shared<CleanLogger>(*spdlog::default_logger(), target);
  try {
    // register_logger throws when the name is already taken.
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else between the look-up and now: use theirs.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return made;
}

}  // namespace corvex
