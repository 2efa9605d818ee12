#pragma once
// The broker back ends' error type. Its display text is what the user finally sees.
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

class CoreError {
 public:
  // Unavailable: the back end cannot answer this question at all (for example a list it only
  // ever streams); callers leave what they hold untouched instead of treating it as empty.
  // OutcomeUnknown: a request that may have reached the platform got no answer; whether it was
  // acted on is not known, so it must not be treated as failed (and sent again).
  // TimedOut: a whole operation ran out of its time; the message says which and how long.
  // Refused: the program itself refused the request before anything of it left; the message is
  // the reason, as the trader reads it.
  // Rejected: the platform answered the request with a refusal; the message says so in the
  // platform's own words.
  enum class Kind {
    Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard, Unavailable, OutcomeUnknown, TimedOut, Refused, Rejected
  };

  static CoreError config(std::string message) { return CoreError(Kind::Config, std::move(message)); }
  static CoreError login(std::string message) { return CoreError(Kind::Login, std::move(message)); }
  static CoreError http(std::string message) { return CoreError(Kind::Http, std::move(message)); }
  static CoreError websocket(std::string message) { return CoreError(Kind::WebSocket, std::move(message)); }
  // A JSON reader's or an input/output error, carried as that error's own message.
  static CoreError json(std::string reader_error) { return CoreError(Kind::Json, std::move(reader_error)); }
  static CoreError io(std::string io_error) { return CoreError(Kind::Io, std::move(io_error)); }
  static CoreError unavailable(std::string what) { return CoreError(Kind::Unavailable, std::move(what)); }
  // `request_id`: the id the request carried to the platform (the one its order lists come back
  // with), when it had one: the platform's own list then tells what became of it.
  static CoreError outcome_unknown(std::string what, std::string request_id = {}) {
    CoreError e(Kind::OutcomeUnknown, std::move(what));
    e.request_id_ = std::move(request_id);
    return e;
  }
  static CoreError timed_out(std::string what) { return CoreError(Kind::TimedOut, std::move(what)); }
  static CoreError refused(std::string reason) { return CoreError(Kind::Refused, std::move(reason)); }
  static CoreError rejected(std::string words) { return CoreError(Kind::Rejected, std::move(words)); }
  static CoreError live_account_guard(std::string account, std::optional<bool> paper_money) {
    CoreError e(Kind::LiveAccountGuard, {});
    e.account_ = std::move(account);
    e.paper_money_ = paper_money;
    return e;
  }

  Kind kind() const { return kind_; }
  // The payload text (for the guard: empty; see account() and paper_money()).
  const std::string& message() const { return message_; }
  const std::string& account() const { return account_; }
  std::optional<bool> paper_money() const { return paper_money_; }
  const std::string& request_id() const { return request_id_; }

  std::string display() const;

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::string account_;
  std::optional<bool> paper_money_;
  std::string request_id_;
};

// What the blocking HTTP client reports for a failed request: an error status with its response,
// or a transport failure without one.
struct HttpFailure {
  struct Response {
    long status = 0;
    std::string url;
    std::optional<std::string> body;  // absent when the body could not be read
  };
  std::optional<Response> response;
  std::string description;  // the client's own description of a transport failure
};

// "HTTP {status} from {url}: {body}" for an error status, the client's description otherwise.
CoreError http_status_error(const HttpFailure& failure);

// The platform's own words in its answer: the text of its JSON's top-level "message", cleaned;
// absent when the body is no JSON object or its message is no text (or only blanks).
std::optional<std::string> platform_message(std::string_view body);

// What a platform's answer that turns a request down says, as the trader reads it: its own words
// (platform_message), else its status and the start of its body, cleaned ("HTTP 503: <html>…").
// Never the transport's account of the exchange (the address, the whole body).
std::string refusal_words(const HttpFailure::Response& response);

// A platform's refusal of a request, as the trader reads it: "The platform refused the {what}: "
// and its words (cleaned here).
CoreError platform_refusal(std::string_view what, std::string_view words);

// A failed request's answer as the platform's refusal: platform_refusal with refusal_words. A
// failure without an answer stays http_status_error's: nobody refused anything.
CoreError platform_rejection(const HttpFailure& failure, std::string_view what);

// A WebSocket client error, kept as its display text.
CoreError core_error_from_display(std::string_view websocket_error_text);

}  // namespace corvex
