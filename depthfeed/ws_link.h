#pragma once
// One WebSocket connection of the feed, over plain TCP ("ws://") or TLS ("wss://", checked against
// the system's trusted authorities and the URL's host name).
//
// Every operation is a coroutine that must run on one strand, the same for all of them: Beast lets
// one read and one write be under way at once, but not from two threads. The link is shared: each
// operation holds its own reference, so a read still pending when the session gives up keeps the
// link alive until abort() has ended it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

// Where a WebSocket URL leads.
struct WsTarget {
  bool tls = false;
  std::string host;         // to resolve, for the TLS server name and the certificate check
  std::string port;         // decimal
  std::string host_header;  // the Host header: host, with its port when the URL names one
  std::string resource;     // path and query, as sent in the request line
};

// Takes a "ws://" or "wss://" URL apart the way browsers read URLs: the scheme in any case, a
// fragment left out, and bytes that cannot stand in a request line (spaces, quotes, angle
// brackets, control and non-ASCII bytes) percent-encoded. Fails on another scheme, user
// information, an empty host or a bad port.
std::expected<WsTarget, std::string> parse_ws_url(std::string_view url);

// The next message from the server. Pings are answered by the link itself, with the same payload,
// while a read is under way.
struct WsFrame {
  enum class Kind { Text, Binary, Closed, Error };
  Kind kind = Kind::Error;
  std::string data;  // the message; for Error the error's text; for Closed the server's reason, cut and cleaned
  std::uint16_t close_code = 0;  // Closed: the status code of the server's Close frame (0: none)
};

// Whether a Close frame's code turns the client away (its key, its subscription, its messages)
// rather than ending the connection for the server's own reasons: policy (1008), data it will not
// take (1003), and the codes servers define for themselves (3000 to 4999).
bool ws_close_refuses(std::uint16_t code);

class WsLink {
 public:
  virtual ~WsLink() = default;

  // Resolves, connects (trying the addresses in turn), does the TLS handshake for "wss" and the
  // opening handshake with no request headers beyond the protocol's own. Not bounded: race it.
  // An upgrade the server answers with another status fails with the status and the server's own
  // words from the body, cut and cleaned.
  virtual boost::asio::awaitable<std::expected<void, std::string>> open() = 0;
  // The HTTP status with which the server turned the upgrade away (4xx: the client is refused);
  // 0 when it did not.
  virtual unsigned refusal_status() const { return 0; }
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  // A Close frame without status code or reason; completes once the closing handshake is done.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_close() = 0;
  // A Ping frame with an empty payload: a live server answers it with a Pong.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_ping() = 0;
  // When the last frame of any kind (a message, ping, pong or close) came in; the time the
  // connection opened while none has. Frames count only while a read is under way.
  virtual std::chrono::steady_clock::time_point last_frame_at() const = 0;
  // Closed: the server's Close frame arrived (and was answered). Error: anything else that ended
  // the connection, an end of the stream without a Close frame included.
  virtual boost::asio::awaitable<WsFrame> read() = 0;
  // The next message when it has already arrived whole as one plain data frame, taken without
  // waiting and without a trip through the executor; nothing otherwise (read() then takes it).
  // A busy feed's messages are mostly small frames that arrive many at a time.
  virtual std::optional<WsFrame> take_buffered() { return std::nullopt; }
  // Closes the socket: every operation under way ends with an error. Call on the link's strand.
  virtual void abort() = 0;
};

// Messages larger than this end the connection with an error.
inline constexpr std::uint64_t kWsMessageLimit = 16u * 1024 * 1024;

// A link for the target, on the executor (a strand).
std::shared_ptr<WsLink> make_ws_link(boost::asio::any_io_executor strand, WsTarget target);

}  // namespace corvex
