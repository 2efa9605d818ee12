#pragma once

// Loggers of the feed library, one per target name ("vantor::quic_client", ...). A logger the
// application registered under that name is used as it is; otherwise one is made from the default
// logger, so the feed's lines go wherever the application sends its own.

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace corvex {

std::shared_ptr<spdlog::logger> feed_logger(const std::string& target);

}  // namespace corvex
