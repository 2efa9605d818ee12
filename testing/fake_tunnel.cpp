/*
 * Provides three loopback test helpers: a TCP service that echoes or only listens, a client that
 * polls a non-blocking TCP socket, and a fake QUIC tunnel server. The tunnel treats each
 * bidirectional stream as a request whose first line is JSON. An "auth" line is checked against
 * the configured key, after which its stream is held open. Any other line names a service, and on
 * an authenticated connection that stream is bridged to a TCP target by copying bytes both ways.
 * State shared by the coroutines and the test thread lives in a shared State under a mutex, with
 * atomics for the fault switches tests flip.
 */
#include "testing/fake_tunnel.h"

#include "runtime/task.h"
#include "testing/time_scale.h"

#include <nlohmann/json.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>

namespace corvex::testing {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;

// One request line, read byte by byte so that nothing after it is taken from the stream.
awaitable<std::optional<std::string>> read_line(quic::Stream& s) {
  // Reading one byte at a time leaves whatever follows the line in the stream, so it can be
  // forwarded to the service.
  std::string line;
  std::array<std::uint8_t, 1> b{};
  while (line.size() < 64 * 1024) {
    auto n = co_await s.read_some(b);
    // An error, or the end of the stream before a line feed, yields no line; so does a line of 64
    // KiB without a line feed.
    if (!n || *n == 0) co_return std::nullopt;
    if (b[0] == '\n') co_return line;
    line.push_back(static_cast<char>(b[0]));
  }
  co_return std::nullopt;
}

// A session whose connection is lost once the service has answered the client: the client's
// bytes after that are not passed on, and the connection is closed with an error instead.
struct PathLoss {
  quic::Connection conn;
  // Set by tcp_to_stream once the service has sent anything, and read by stream_to_tcp; both
  // directions share it.
  std::atomic<bool> answered{false};
};

// Copies the client's bytes to the socket until the stream ends or fails. Once the service has
// answered under PathLoss, the next client chunk closes the connection with 0x101 instead of being
// forwarded.
awaitable<void> stream_to_tcp(quic::Stream& s, tcp::socket& sock, std::shared_ptr<PathLoss> loss = nullptr) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    if (loss && loss->answered) {
      loss->conn.close(0x101, "path lost");
      break;
    }
    auto [ec, w] = co_await boost::asio::async_write(sock, boost::asio::buffer(buf.data(), *n),
                                                     boost::asio::as_tuple(use_awaitable));
    (void)w;
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Half-closes the sending side, so the target sees end of file while its answers can still
  // arrive.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// Copies until the socket reports any error, end of file included, and then finishes the stream; a
// failed stream write returns without finishing it.
awaitable<void> tcp_to_stream(tcp::socket& sock, quic::Stream& s, std::shared_ptr<PathLoss> loss = nullptr) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(use_awaitable));
    if (ec) break;
    if (!co_await s.write(std::span<const std::uint8_t>(buf.data(), n))) co_return;
    if (loss) loss->answered = true;
  }
  s.finish();
}

}  // namespace

// ---- LoopbackEcho ----

struct LoopbackEcho::State {
  explicit State(boost::asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  std::string greeting;
  Mode mode = Mode::Echo;
  // Number of accepted sockets.
  std::atomic<std::size_t> connections{0};
  // Total bytes read in Listen mode, added only when each client's socket ends.
  std::atomic<std::size_t> received{0};
};

namespace {

awaitable<void> echo_one(std::shared_ptr<LoopbackEcho::State> st, tcp::socket sock);

}  // namespace

LoopbackEcho::LoopbackEcho(boost::asio::any_io_executor ex, std::string greeting, Mode mode)
    : state_(std::make_shared<State>(ex)) {
  state_->greeting = std::move(greeting);
  state_->mode = mode;
  // Binds port 0 on loopback so the system picks a free port; the calls without error codes throw
  // on failure.
  tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  endpoint_ = state_->acceptor.local_endpoint();
  // The loop holds the State by shared_ptr, so it outlives the constructor; each accepted socket
  // gets its own coroutine sharing that State.
  auto loop = [](std::shared_ptr<State> st) -> awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(boost::asio::as_tuple(use_awaitable));
      if (ec) co_return;
      ++st->connections;
      rt::spawn(st->acceptor.get_executor(), echo_one(st, std::move(sock)));
    }
  };
  accepting_ = rt::spawn(ex, loop(state_));
}

// The acceptor belongs to the accept loop's strand: the loop is cancelled there, and the acceptor
// closes when the loop lets go of it (the listening port may stay open until the last client of
// the echo has ended).
LoopbackEcho::~LoopbackEcho() { accepting_.abort(); }

std::size_t LoopbackEcho::connections() const { return state_->connections; }
std::size_t LoopbackEcho::received() const { return state_->received; }

namespace {

awaitable<void> echo_one(std::shared_ptr<LoopbackEcho::State> st, tcp::socket sock) {
  // The greeting goes first in both modes; a failed write ends that client.
  if (!st->greeting.empty()) {
    auto [ec, n] = co_await boost::asio::async_write(sock, boost::asio::buffer(st->greeting),
                                                     boost::asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return;
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  boost::system::error_code ignored;
  if (st->mode == LoopbackEcho::Mode::Listen) {
    // Listen mode sends nothing more and counts bytes until the client ends; received() grows only
    // after that.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::size_t got = 0;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(use_awaitable));
      if (ec) break;
      got += n;
    }
    st->received += got;
    co_return;
  }
  // Echo mode writes each chunk back before reading the next, then half-closes once the client's
  // side ends.
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await boost::asio::async_write(sock, boost::asio::buffer(buf.data(), n),
                                                      boost::asio::as_tuple(use_awaitable));
    (void)w;
    if (wec) co_return;
  }
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// ---- LoopbackClient ----

struct LoopbackClient::Io {
  boost::asio::io_context ctx;
  tcp::socket socket{ctx};
};

// Connects while blocking, records the outcome, and then switches to non-blocking so read can poll
// against a deadline.
LoopbackClient::LoopbackClient(tcp::endpoint ep) : io_(std::make_unique<Io>()) {
  boost::system::error_code ec;
  io_->socket.connect(ep, ec);
  connected_ = !ec;
  if (connected_) io_->socket.non_blocking(true, ec);
}

LoopbackClient::~LoopbackClient() = default;

// Switches back to blocking for the write so all bytes are sent; errors are ignored.
void LoopbackClient::send(std::string_view bytes) {
  boost::system::error_code ec;
  io_->socket.non_blocking(false, ec);
  boost::asio::write(io_->socket, boost::asio::buffer(bytes), ec);
  io_->socket.non_blocking(true, ec);
}

// Polls for up to n bytes until the scaled deadline, sleeping 1 ms whenever nothing is ready. If
// the peer sends 4 bytes and closes while 10 are asked for, the 4 bytes are returned.
std::string LoopbackClient::read(std::size_t n, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + scaled(timeout);
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    std::size_t got = io_->socket.read_some(boost::asio::buffer(buf.data(), std::min(buf.size(), n - out.size())), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (ec) break;
    out.append(buf.data(), got);
  }
  return out;
}

// Discards any data and returns true only if end of file comes before the deadline; any other
// error returns false.
bool LoopbackClient::sees_end(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + scaled(timeout);
  std::array<char, 4096> buf{};
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    io_->socket.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (ec) return ec == boost::asio::error::eof;
  }
  return false;
}

// ---- FakeTunnelServer ----

struct FakeTunnelServer::State {
  boost::asio::any_io_executor ex;
  FakeTunnelOptions options;
  std::unique_ptr<quic::Server> server;

  mutable std::mutex m;
  std::size_t connections = 0;
  std::vector<std::string> auth_lines;
  std::vector<std::chrono::steady_clock::time_point> auth_times;
  std::vector<std::string> service_lines;
  std::vector<quic::CloseInfo> closes;
  // Connections not yet closed by close_connections, kill or the destructor.
  std::vector<quic::Connection> live;
  bool control_finished = false;
  // When set, it replaces the authentication answer and no connection becomes authenticated.
  std::optional<std::string> auth_reply;
  // When set, it replaces every service answer and nothing is forwarded.
  std::optional<std::string> service_reply;
  // Bytes written right after the connected reply on a forwarded stream.
  std::string after_reply;
  std::atomic<bool> silent_replies{false};
  std::atomic<bool> reset_service_streams{false};
  std::atomic<bool> close_after_auth{false};
  std::atomic<bool> fail_after_service_answer{false};
};

namespace {

using FakeState = std::shared_ptr<FakeTunnelServer::State>;

awaitable<void> serve_stream(FakeState st, std::shared_ptr<std::atomic<bool>> authed, quic::Connection conn,
                             quic::Stream s) {
  auto line = co_await read_line(s);
  if (!line) co_return;
  // The lines are read as JSON, as the real server reads them.
  const auto json = nlohmann::json::parse(*line, nullptr, false);
  // Gives nothing for a line that is not an object or a field that is not a string, so bad JSON is
  // handled as a service request and refused.
  auto field = [&](const char* name) -> std::optional<std::string> {
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const bool is_auth = field("action") == "auth";
  std::string reply;
  bool forward = false;
  std::string extra;
  {
    std::lock_guard lk(st->m);
    if (is_auth) {
      st->auth_lines.push_back(*line);
      st->auth_times.push_back(std::chrono::steady_clock::now());
      bool key_ok = field("api_key") == st->options.api_key;
      reply = st->auth_reply ? *st->auth_reply : key_ok ? st->options.auth_ok_reply : st->options.auth_refused_reply;
      // authed is shared by all streams of one connection, so a service stream is known only after
      // that connection's authentication succeeded with no override set.
      if (key_ok && !st->auth_reply) *authed = true;
    } else {
      st->service_lines.push_back(*line);
      // A service line that arrives before its connection's authentication is refused even if it
      // names the right service.
      bool known = field("service") == st->options.service && *authed;
      reply = st->service_reply ? *st->service_reply : known ? st->options.connected_reply
                                                             : st->options.refused_service_reply;
      forward = known && !st->service_reply;
      extra = st->after_reply;
    }
  }
  // A server that closes after the authentication serves nothing after it: the reply may reach a
  // quick client, whose service stream then comes before the close, and is left unanswered.
  if (!is_auth && st->close_after_auth) co_return;
  // Reads and discards until the client ends the stream, answering nothing.
  if (st->silent_replies) {
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      auto n = co_await s.read_some(sink);
      if (!n || *n == 0) co_return;
    }
  }
  if (is_auth) {
    if (!co_await s.write(reply + "\n")) co_return;
    if (st->close_after_auth) {
      conn.close(0, "closing after auth");
      co_return;
    }
    // The client keeps its control stream open; note it if it does not.
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      auto n = co_await s.read_some(sink);
      if (!n) co_return;
      if (*n == 0) {
        std::lock_guard lk(st->m);
        st->control_finished = true;
        co_return;
      }
    }
  }
  // Resets with code 1 whatever the request was, once past the checks above.
  if (st->reset_service_streams) {
    s.reset(1);
    co_return;
  }
  // A refused or overridden service gets its reply line and then a finished stream.
  if (!forward) {
    co_await s.write(reply + "\n");
    s.finish();
    co_return;
  }
  tcp::socket sock(st->ex);
  auto [ec] = co_await sock.async_connect(st->options.target, boost::asio::as_tuple(use_awaitable));
  // A failed connection to the target resets the stream before any reply is sent.
  if (ec) {
    s.reset(1);
    co_return;
  }
  // The reply, its line feed and the extra bytes go in one write before bridging starts.
  if (!co_await s.write(reply + "\n" + extra)) co_return;
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<PathLoss> loss;
  if (st->fail_after_service_answer) {
    loss = std::make_shared<PathLoss>();
    loss->conn = conn;
  }
  // Waits until both directions have ended; the socket and the stream live in this frame
  // meanwhile, which is why the copy coroutines take them by reference.
  co_await (stream_to_tcp(s, sock, loss) && tcp_to_stream(sock, s, loss));
}

awaitable<void> watch_close(FakeState st, quic::Connection conn) {
  auto info = co_await conn.closed();
  std::lock_guard lk(st->m);
  // closes grows in the order connections end, not in the order they were accepted.
  st->closes.push_back(info);
}

awaitable<void> serve_connection(FakeState st, quic::Connection conn) {
  {
    std::lock_guard lk(st->m);
    // Counted and listed before any stream is served, so connections() includes a client that has
    // not yet authenticated.
    ++st->connections;
    st->live.push_back(conn);
  }
  rt::spawn(st->ex, watch_close(st, conn));
  auto authed = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    // Each bidirectional stream is served by its own coroutine, so authentication and service
    // streams proceed side by side.
    auto s = co_await conn.accept_bidi_stream();
    if (!s) co_return;
    rt::spawn(st->ex, serve_stream(st, authed, conn, std::move(*s)));
  }
}

awaitable<void> accept_loop(FakeState st) {
  for (;;) {
    auto conn = co_await st->server->accept();
    if (!conn) co_return;
    rt::spawn(st->ex, serve_connection(st, std::move(*conn)));
  }
}

}  // namespace

// Passes the port, certificate, ALPN and idle timeout to the server; a failed start throws before
// the accept loop is spawned.
FakeTunnelServer::FakeTunnelServer(boost::asio::any_io_executor ex, FakeTunnelOptions options)
    : state_(std::make_shared<State>()) {
  state_->ex = ex;
  state_->options = std::move(options);
  quic::ServerConfig cfg;
  cfg.alpn = {state_->options.alpn};
  cfg.idle_timeout = state_->options.idle_timeout;
  cfg.certificate = state_->options.certificate;
  cfg.port = state_->options.port;
  auto server = quic::Server::start(ex, cfg);
  if (!server) throw std::runtime_error("fake tunnel: " + server.error().message);
  state_->server = std::move(*server);
  rt::spawn(ex, accept_loop(state_));
}

// Closes the server with a reason and drops the list of open connections.
FakeTunnelServer::~FakeTunnelServer() {
  state_->server->close(0, "fake tunnel stopped");
  std::lock_guard lk(state_->m);
  state_->live.clear();
}

std::string FakeTunnelServer::url() const { return "quic://127.0.0.1:" + std::to_string(port()); }
std::uint16_t FakeTunnelServer::port() const { return state_->server->local_endpoint().port(); }
std::string FakeTunnelServer::certificate_sha256() const { return state_->server->certificate_sha256(); }

std::size_t FakeTunnelServer::connections() const {
  std::lock_guard lk(state_->m);
  return state_->connections;
}

std::size_t FakeTunnelServer::attempts() const { return state_->server->connection_attempts(); }

std::vector<std::string> FakeTunnelServer::auth_lines() const {
  std::lock_guard lk(state_->m);
  return state_->auth_lines;
}

std::vector<std::chrono::steady_clock::time_point> FakeTunnelServer::auth_times() const {
  std::lock_guard lk(state_->m);
  return state_->auth_times;
}

std::vector<std::string> FakeTunnelServer::service_lines() const {
  std::lock_guard lk(state_->m);
  return state_->service_lines;
}

std::vector<quic::CloseInfo> FakeTunnelServer::closes() const {
  std::lock_guard lk(state_->m);
  return state_->closes;
}

bool FakeTunnelServer::control_stream_finished_by_client() const {
  std::lock_guard lk(state_->m);
  return state_->control_finished;
}

void FakeTunnelServer::set_auth_reply(std::optional<std::string> reply) {
  std::lock_guard lk(state_->m);
  state_->auth_reply = std::move(reply);
}

void FakeTunnelServer::set_service_reply(std::optional<std::string> reply) {
  std::lock_guard lk(state_->m);
  state_->service_reply = std::move(reply);
}

void FakeTunnelServer::set_bytes_after_service_reply(std::string bytes) {
  std::lock_guard lk(state_->m);
  state_->after_reply = std::move(bytes);
}

void FakeTunnelServer::set_silent_replies(bool silent) { state_->silent_replies = silent; }

void FakeTunnelServer::set_silent(bool silent) { state_->server->set_silent(silent); }

void FakeTunnelServer::set_reset_service_streams(bool reset) { state_->reset_service_streams = reset; }

void FakeTunnelServer::set_close_after_auth(bool close) { state_->close_after_auth = close; }

void FakeTunnelServer::set_fail_after_service_answer(bool fail) { state_->fail_after_service_answer = fail; }

void FakeTunnelServer::kill() {
  // Silent first, so that the close below sends nothing; then the socket goes.
  state_->server->set_silent(true);
  state_->server->close(0, "killed");
  std::lock_guard lk(state_->m);
  state_->live.clear();
}

// The list is moved out under the lock and closed outside it, so each connection is closed only
// once, and connections accepted later are listed anew.
void FakeTunnelServer::close_connections(std::uint64_t code, std::string_view reason) {
  std::vector<quic::Connection> live;
  {
    std::lock_guard lk(state_->m);
    live = std::move(state_->live);
    state_->live.clear();
  }
  for (auto& c : live) c.close(code, reason);
}

}  // namespace corvex::testing
