/*
 * Turns broker failures into the text a trader reads. display puts each kind's label before the
 * message, except for the kinds whose message is already the whole sentence. An HTTP failure with
 * a response reads as its status, URL and body. platform_rejection instead keeps the platform's
 * own words: the JSON "message" when it is not blank, else the status and at most 120 cleaned
 * characters of the body, wrapped as a Rejected error. A failure with no response stays a plain
 * HTTP error.
 */
#include "core/broker/core_error.h"

#include <string>

#include "core/json/parse.h"
#include "core/text/peer_text.h"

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
    case Kind::Refused:
    case Kind::Rejected: return message_;
    case Kind::LiveAccountGuard: {
      // The optional flag is shown as None when absent, else as Some(true) or Some(false).
      std::string paper = !paper_money_ ? "None" : *paper_money_ ? "Some(true)" : "Some(false)";
      return "live account guard: account " + account_ + " is not a paper account (paperMoney=" + paper +
             "). Set allow_live = true to trade on live accounts.";
    }
  }
  // Every case above returns, so this line is reached only for a value outside the enum.
  return message_;
}

CoreError http_status_error(const HttpFailure& failure) {
  if (!failure.response) return CoreError::http(failure.description);
  const auto& r = *failure.response;
  return CoreError::http("HTTP " + std::to_string(r.status) + " from " + r.url + ": " + r.body.value_or(""));
}

namespace {

// How much of an answer that is not the platform's JSON message the trader is shown.
constexpr std::size_t kRejectionTextLimit = 120;

// Empty text counts as blank; only spaces and tabs are skipped, not other whitespace.
bool blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

// A body that fails to parse, is not an object, has no string "message", or whose message is blank
// after cleaning gives nullopt, so the caller falls back to the status.
std::optional<std::string> platform_message(std::string_view body) {
  auto parsed = json::parse_json_value(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("message");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  std::string words = text::clean_peer_text(it->get_ref<const std::string&>());
  if (blank(words)) return std::nullopt;
  return words;
}

std::string refusal_words(const HttpFailure::Response& response) {
  if (auto words = platform_message(response.body.value_or(""))) return std::move(*words);
  // A 400 with an empty body gives just "HTTP 400"; otherwise ": " and the cleaned, cut body
  // follow.
  std::string words = "HTTP " + std::to_string(response.status);
  const std::string text = text::clean_peer_text(response.body.value_or(""), kRejectionTextLimit);
  if (!blank(text)) words += ": " + text;
  return words;
}

CoreError platform_refusal(std::string_view what, std::string_view words) {
  return CoreError::rejected("The platform refused the " + std::string(what) + ": " + text::clean_peer_text(words));
}

CoreError platform_rejection(const HttpFailure& failure, std::string_view what) {
  if (!failure.response) return http_status_error(failure);
  return platform_refusal(what, refusal_words(*failure.response));
}

// The given text becomes a WebSocket error's message, so its display carries the prefix again: "IO
// error: reset" shows as "WebSocket error: IO error: reset".
CoreError core_error_from_display(std::string_view websocket_error_text) {
  return CoreError::websocket(std::string(websocket_error_text));
}

}  // namespace corvex
