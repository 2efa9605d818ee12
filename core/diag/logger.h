#pragma once

// Loggers by target name ("corvex2::trading_cmds", "vantor::quic_client", ...). A logger registered
// under that name is used as it is; otherwise one is made from the default logger, so every part's
// lines go wherever the application sends its own.
//
// Lines carry peers' texts (a TWS notice, a server's close reason, a symbol), so every logger made
// here, and the application's default one, is a CleanLogger: a line reaches its sinks cut to
// kLogLineLimit characters, its control characters written out and its invalid UTF-8 replaced,
// whatever the code that logged it did.

#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace corvex {

inline constexpr std::size_t kLogLineLimit = 1000;

class CleanLogger final : public spdlog::logger {
 public:
  CleanLogger(std::string name, spdlog::sink_ptr sink) : spdlog::logger(std::move(name), std::move(sink)) {}
  // `base`'s sinks, level and formatting under another name.
  CleanLogger(const spdlog::logger& base, std::string name);

  std::shared_ptr<spdlog::logger> clone(std::string name) override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
};

std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

}  // namespace corvex
