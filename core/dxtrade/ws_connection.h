#pragma once
// A blocking WebSocket client connection (Boost.Beast over plain TCP or TLS) whose reads wait at
// most a read time-out and leave the connection usable: a read that times out stays pending and a
// partly received frame is kept for the next read. Every other wait (connect, TLS and WebSocket
// handshakes, writes, the closing handshake) is bounded too, so a silent server cannot hang the
// caller. Pings are answered with a Pong carrying the same payload while a read is under way.
//
// The connection is driven by a private io_context on the calling thread; it is used by one
// thread at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/broker/core_error.h"

namespace corvex::dxtrade {

struct WsRead {
  enum class Kind { Text, Binary, Close, Timeout, Error };
  Kind kind = Kind::Timeout;
  std::string data;  // the text of a Text message, the error text of an Error
};

// The values of the handshake request's headers besides the WebSocket ones.
struct WsHandshake {
  std::string host;    // the Host header, kept across redirects
  std::string cookie;  // the Cookie header; dropped when a redirect leads to another host
  std::string origin;  // the Origin header
};

struct WsOptions {
  std::chrono::milliseconds connect_timeout{30000};  // each of: resolve+connect, TLS, upgrade
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds close_timeout{2000};
  int max_redirects = 3;
};

class WsConnection {
 public:
  class Impl;

  // Connects to a "ws://" or "wss://" URL and completes the upgrade, following up to
  // `max_redirects` redirections. Fails with CoreError::WebSocket.
  static std::expected<WsConnection, CoreError> open(std::string_view url, const WsHandshake& handshake,
                                                     WsOptions options = {});

  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  void set_read_timeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds read_timeout() const;

  // The next message, or Timeout after the read time-out, or Close once the server's Close frame
  // has arrived (the reply has been sent), or Error for any other failure.
  WsRead read();
  // The same, waiting at most the shorter of the read time-out and `max_wait`.
  WsRead read_within(std::chrono::nanoseconds max_wait);
  std::expected<void, std::string> write_text(std::string_view text);
  // Sends a Ping (empty payload); its Pong, like every other frame, moves `last_frame`.
  std::expected<void, std::string> ping();
  // When the last frame of any kind (data, Ping, Pong, Close) arrived; the end of the handshake
  // before the first one. Frames are taken in while a read is under way.
  std::chrono::steady_clock::time_point last_frame() const;
  // Starts the closing handshake with a Close frame without status code, waits a bounded time
  // for it to go out, then drops the connection. Failures are ignored.
  void close();

 private:
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The socket-level read time-out of the stream (seconds and nanoseconds, as the platform gives it).
void set_ws_read_timeout(WsConnection& ws, std::uint64_t seconds, std::uint32_t nanoseconds);

}  // namespace corvex::dxtrade
