#pragma once
// A fake tunnel server on loopback for the tunnel's tests, written from the tunnel protocol:
//
//   * QUIC with ALPN "halvane-tunnel" (the project's test server, a self-signed certificate or
//     the one given);
//   * per connection, a control stream with {"action":"auth","api_key":"…"} answered by one line;
//   * per TCP client, a stream with {"service":"…"} answered by one line, then the stream's bytes
//     are joined to a TCP connection to the service's loopback address, both ways, with each
//     direction's end passed on (stream FIN <-> TCP half-close).
//
// A stream is told apart by its first line, so the order the client opens them in is not assumed.
// Everything received is recorded; faults are switched on per test.
//
// Also here: LoopbackEcho, the TCP service the fake forwards to in tests.
#include "quic/connection.h"
#include "quic/server.h"
#include "runtime/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::testing {

// A TCP server on 127.0.0.1 that sends `greeting` to every client at once, then echoes what it
// gets and half-closes after the client's end of input. As a listener it half-closes right after
// the greeting instead and only counts what it receives until the client's end of input.
class LoopbackEcho {
 public:
  enum class Mode { Echo, Listen };
  LoopbackEcho(boost::asio::any_io_executor ex, std::string greeting = {}, Mode mode = Mode::Echo);
  ~LoopbackEcho();
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  std::size_t connections() const;
  // Bytes received from clients whose end of input has been seen (Listen mode).
  std::size_t received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  boost::asio::ip::tcp::endpoint endpoint_;
  rt::TaskHandle accepting_;
};

// A plain blocking TCP client for tests that stand in for a TWS client: it has its own I/O
// context, so any thread may use it, and every read is bounded.
class LoopbackClient {
 public:
  explicit LoopbackClient(boost::asio::ip::tcp::endpoint ep);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // Up to `n` bytes, fewer when the input ends or the time runs out first. Both waits here are
  // stretched for the build, as the program's own deadlines are.
  std::string read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The peer ended its side (what it still sends before that is skipped).
  bool sees_end(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  bool connected_ = false;
};

struct FakeTunnelOptions {
  std::string api_key = "tunnel-key";  // the key that authenticates
  std::string auth_ok_reply = R"({"status":"ok"})";
  std::string auth_refused_reply = R"({"status":"error","message":"invalid api key"})";
  std::string connected_reply = R"({"status":"connected"})";
  std::string refused_service_reply = R"({"status":"error","message":"unknown service"})";
  std::string service = "ibkr";  // the one service it knows
  boost::asio::ip::tcp::endpoint target;  // where that service lives
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  quic::CertificateSpec certificate;  // self-signed, made at start, unless given in PEM
  std::uint16_t port = 0;             // 0: any free port; a port of an earlier server "restarts" it
  std::string alpn = "halvane-tunnel";  // another one fails every client's handshake
};

class FakeTunnelServer {
 public:
  FakeTunnelServer(boost::asio::any_io_executor ex, FakeTunnelOptions options);
  ~FakeTunnelServer();
  FakeTunnelServer(const FakeTunnelServer&) = delete;
  FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

  // "quic://127.0.0.1:PORT"
  std::string url() const;
  std::uint16_t port() const;
  std::string certificate_sha256() const;  // the fingerprint of the certificate it shows

  // ---- what it received ----
  std::size_t connections() const;                  // QUIC connections that completed the handshake
  std::size_t attempts() const;                     // handshakes started
  std::vector<std::string> auth_lines() const;      // in arrival order
  std::vector<std::chrono::steady_clock::time_point> auth_times() const;  // when each arrived
  std::vector<std::string> service_lines() const;
  std::vector<quic::CloseInfo> closes() const;      // how connections ended, in the order they ended
  bool control_stream_finished_by_client() const;   // any client finished its control stream

  // ---- faults ----
  // Answer every auth line with this instead (e.g. a refusal, or "ok" without quotes).
  void set_auth_reply(std::optional<std::string> reply);
  // Answer every service line with this instead.
  void set_service_reply(std::optional<std::string> reply);
  // Bytes sent on a client stream in the same write as the service reply, right after its line feed.
  void set_bytes_after_service_reply(std::string bytes);
  // Read requests but never answer them.
  void set_silent_replies(bool silent);
  // Drop every packet both ways (the server vanishes without a word).
  void set_silent(bool silent);
  // Close every current connection with this application code and reason.
  void close_connections(std::uint64_t code, std::string_view reason);
  // Reset every client stream at its service line instead of answering it (a server that cannot
  // reach the service, say).
  void set_reset_service_streams(bool reset);
  // Close the connection (code 0) right after answering its auth line, before any client stream.
  void set_close_after_auth(bool close);
  // The connection fails once the service has answered a client: the client's next bytes are not
  // passed on, and the connection is closed with an error, as when its path is lost in mid-session.
  void set_fail_after_service_answer(bool fail);
  // Stop as a killed process does: not a packet more, no connection closed in words. The port is
  // free for a new server once this returns.
  void kill();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvex::testing
