#include "core/broker/core_error.h"

#include <string>

namespace corvex {

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Config: return "config error: " + message_;
    case Kind::Login: return "login failed: " + message_;
    case Kind::Http: return "HTTP error: " + message_;
    case Kind::WebSocket: return "WebSocket error: " + message_;
    case Kind::Json: return "JSON error: " + message_;
    case Kind::Io: return "IO error: " + message_;
    case Kind::Unavailable:
    case Kind::OutcomeUnknown:
    case Kind::TimedOut:
    case Kind::Refused: return message_;
    case Kind::LiveAccountGuard: {
      std::string paper = !paper_money_ ? "None" : *paper_money_ ? "Some(true)" : "Some(false)";
      return "live account guard: account " + account_ + " is not a paper account (paperMoney=" + paper +
             "). Set allow_live = true to trade on live accounts.";
    }
  }
  return message_;
}

CoreError http_status_error(const HttpFailure& failure) {
  if (!failure.response) return CoreError::http(failure.description);
  const auto& r = *failure.response;
  return CoreError::http("HTTP " + std::to_string(r.status) + " from " + r.url + ": " + r.body.value_or(""));
}

CoreError core_error_from_display(std::string_view websocket_error_text) {
  return CoreError::websocket(std::string(websocket_error_text));
}

}  // namespace corvex
