#pragma once
// The QUIC tunnel: a loopback TCP port whose every accepted connection is carried over one shared
// QUIC connection (ALPN "halvane-tunnel") to the tunnel server, which joins it to a named service.
//
//   auto addr = co_await start_tunnel(url, api_key, "ibkr", shutdown_rx);
//   if (!addr) ... "Failed to start tunnel: " + addr.error().message ...
//   // point the TWS client at *addr (127.0.0.1:port)
//
// The tunnel lives until its shutdown signal turns true (or its sender is dropped): the listener
// then closes and the shared QUIC connection is closed with code 0 and reason "shutdown", which
// ends the client sessions still running on it.
//
// The port is this program's alone: whoever holds a TWS session through it can trade. A client
// is served only while the kernel lists its connection as established under this program's user;
// any other client (another user's, or one already closing, whose owner can no longer be told) is
// closed before a byte of it is read. Refusals are logged at most once a second, with a count.
//
// The protocol: once per QUIC connection a control stream carries {"action":"auth","api_key":"…"}
// and a reply holding "ok" in double quotes; the control stream then stays open, unfinished and
// unread, for the connection's life. Per TCP client one bidirectional stream carries
// {"service":"…"} and a reply holding "connected" in double quotes, then the TCP bytes unchanged
// both ways. Lines are JSON texts (the key and the service name escaped as JSON escapes them) and
// end with a line feed.
//
// The server is checked during every handshake (server_check.h) against the known_servers file in
// the options: a refused server gets nothing, not even the key. A refusal (of the server, or by
// the server: of the key or the service) stands for `refusal_pause`: the clients arriving
// meanwhile end at once with the same text, without another attempt, and whoever started the
// tunnel can read it (TunnelListener::refusal), since a TWS client behind the tunnel only sees its
// connection closed. Any other failure before a client's bytes flow (a handshake that fails, a
// stream not granted or reset, a reply that never comes) stands likewise for `failure_pause`, so
// the server is tried at most once per pause however fast clients come back. Every client the
// tunnel ends before its bytes flow is counted with the reason (TunnelRefusal::ended_count), and
// so is one whose stream the QUIC side ends with a failure once its bytes flow (the connection
// lost, the stream reset), so that a TWS client can tell the tunnel's failure from TWS closing on
// it, at any step of its handshake: both only look like the connection closed.
//
// Log target "vantor::tunnel_client".

#include "depthfeed/dispatch.h"
#include "depthfeed/known_servers.h"
#include "quic/connection.h"
#include "runtime/async_mutex.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvex {

inline constexpr std::string_view kTunnelAlpn = "halvane-tunnel";

// An error of the tunnel's start: the text shown, and the system's error behind it if any.
struct TunnelError {
  std::string message;
  std::error_code cause;
};

// After an accept that failed (no file descriptors left, say), the listener tries again after this.
inline constexpr std::chrono::milliseconds kTunnelAcceptRetry{100};

// Bounds of the tunnel's network waits. The handshake and idle bounds are the transport's: the
// connection pings the server after `keep_alive` without a packet from it, so a live server is
// never idle that long, and `idle_timeout` of silence means the server (or the path to it) is
// gone: the connection ends and the next client builds a new one, as soon as a feed would notice
// its own server gone. The reply bound keeps a server that accepts a request and never answers (or never grants a stream)
// from parking a session for ever, and, during authentication, every client queued behind it.
// Tests shorten them.
struct TunnelOptions {
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(5)};
  // The auth and service replies, and waiting for stream credit.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
  // Where the servers met are remembered; nothing: only servers a trusted authority vouches for.
  KnownServersFile known_servers;
  // How long a refused server is left alone: no more often than the feed's reconnects.
  std::chrono::milliseconds refusal_pause{std::chrono::seconds(3)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(1)};
  // How long any other failure to reach the service is left to stand: as long as the feed's
  // reconnect pause, so a feed retrying at its pace is not turned away by its own last failure.
  std::chrono::milliseconds failure_pause{std::chrono::seconds(2)};
};

// The tunnel server's latest refusal and the tunnel's latest failure, shared by a listener's
// client sessions and whoever started the tunnel. Safe from any thread.
class TunnelRefusal {
 public:
  void set(std::string text);
  // A client got through: no refusal or failure stands any more.
  void clear();
  // The text while a refusal stands.
  std::optional<std::string> text() const;
  // The text when the refusal is younger than `pause`.
  std::optional<std::string> within(std::chrono::milliseconds pause) const;

  // A client ended by the tunnel before its bytes flowed, with the reason. `attempted`: the
  // server was tried for it and failed (the failure then stands, see failure_within); not when
  // it only met a refusal or failure that stood already. Also a client whose bytes flowed and
  // whose stream then failed on the QUIC side (not attempted: the next client builds a new
  // connection at once).
  void ended(std::string text, bool attempted);
  // The text of the last such failure when it is younger than `pause`.
  std::optional<std::string> failure_within(std::chrono::milliseconds pause) const;
  // How many clients the tunnel has ended so, and the reason of the latest.
  std::uint64_t ended_count() const;
  std::string last_ended() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
  std::chrono::steady_clock::time_point at_;
  std::optional<std::string> failure_;
  std::chrono::steady_clock::time_point failure_at_;
  std::uint64_t ended_ = 0;
  std::string last_ended_;
};

// A started tunnel: the local address for TWS clients, and the server's refusal, if one stands.
struct TunnelListener {
  TunnelListener() = default;
  TunnelListener(boost::asio::ip::tcp::endpoint a, std::shared_ptr<const TunnelRefusal> r = nullptr)  // NOLINT
      : address(a), refusal(std::move(r)) {}
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<const TunnelRefusal> refusal;  // may be null (a listener that reports none)

  std::optional<std::string> refusal_text() const { return refusal ? refusal->text() : std::nullopt; }
};

// The shared QUIC connection of one listener, with its authenticated control stream, which is
// kept open for as long as the connection is used.
struct TunnelConnection {
  quic::Connection connection;
  quic::Stream control;
};

using TunnelConnectionSlot = rt::AsyncMutex<std::optional<TunnelConnection>>;

// Binds 127.0.0.1:0, starts the accept loop as a detached task on the calling coroutine's
// executor and returns the listener's address and refusal. Error: "Failed to bind tunnel
// listener" (cause: the system's error), or the system's error text when the address cannot be
// read.
boost::asio::awaitable<std::expected<TunnelListener, TunnelError>> start_tunnel(
    std::string_view url, std::string_view api_key, std::string_view service, ShutdownSignal shutdown,
    TunnelOptions options = {});

// The accept loop: one detached run_tunnel_connection per accepted client of this program's user.
// It ends only on the shutdown signal turning true or its sender going away (both close the shared
// connection with code 0 and reason "shutdown"); an accept error is logged (WARN "Tunnel accept
// error: {}") and accepting goes on after kTunnelAcceptRetry.
boost::asio::awaitable<void> run_tunnel_accept(boost::asio::ip::tcp::acceptor listener,
                                               std::shared_ptr<TunnelConnectionSlot> slot,
                                               std::shared_ptr<TunnelRefusal> refusal, std::string url,
                                               std::string api_key, std::string service, ShutdownSignal shutdown,
                                               TunnelOptions options = {});

// One TCP client's session: shares (or builds and authenticates) the QUIC connection, opens its
// stream, asks for the service and copies bytes both ways until both directions have ended.
// Reports only through its log lines.
boost::asio::awaitable<void> run_tunnel_connection(boost::asio::ip::tcp::socket tcp,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<TunnelConnectionSlot> slot,
                                                   std::shared_ptr<TunnelRefusal> refusal, std::string url,
                                                   std::string api_key, std::string service,
                                                   TunnelOptions options = {});

}  // namespace corvex
