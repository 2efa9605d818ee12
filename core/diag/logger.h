#pragma once

// Loggers by target name ("corvex2::trading_cmds", "vantor::quic_client", ...). A logger registered
// under that name is used as it is; otherwise one is made from the default logger, so every part's
// lines go wherever the application sends its own.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace corvex {

std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

}  // namespace corvex
