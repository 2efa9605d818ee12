#include "depthfeed/tunnel_client.h"

#include "core/diag/logger.h"
#include "core/text/peer_text.h"
#include "core/text/secret_mask.h"
#include "depthfeed/control_line.h"
#include "depthfeed/server_check.h"
#include "depthfeed/socket_owner.h"
#include "quic/url.h"
#include "runtime/blocking_pool.h"
#include "runtime/task.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <variant>
#include <vector>

namespace corvex {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;

constexpr std::size_t kCopyBuffer = 64 * 1024;

const std::shared_ptr<spdlog::logger>& tunnel_logger() {
  static auto logger = target_logger("vantor::tunnel_client");
  return logger;
}

spdlog::logger& tunnel_log() { return *tunnel_logger(); }

template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

// The executor to start the tunnel's tasks on. rt::spawn gives every task a strand of the
// executor it is handed; handed the strand of the task that starts them, every client session
// would queue behind the accept loop and behind each other.
boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& ex) {
  if (auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return s->get_inner_executor();
  if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// The result of one copy direction as the closing line shows it.
using CopyResult = std::expected<std::uint64_t, std::string>;

std::string debug_form(const CopyResult& r) {
  if (r) return "Ok(" + std::to_string(*r) + ")";
  std::string quoted = "\"";
  for (char c : r.error()) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "Err(" + quoted + "\")";
}

// Runs op, giving up after d: nullopt when the time ran out (op is then cancelled).
template <class T>
awaitable<std::optional<T>> within(awaitable<T> op, std::chrono::milliseconds d) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto expiry = timer.async_wait(boost::asio::as_tuple(use_awaitable));
  auto r = co_await (std::move(op) || std::move(expiry));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The server's one-line answer, bounded: a server that takes the request and never answers
// would otherwise hold the session (and, during authentication, every other client) for ever.
awaitable<std::expected<std::string, std::string>> read_reply(quic::Stream& s, std::chrono::milliseconds limit) {
  auto line = co_await within(read_control_line(s), limit);
  if (!line) co_return std::unexpected("read_line failed: no reply within " + std::to_string(limit.count()) + " ms");
  co_return std::move(*line);
}

// A new stream, bounded likewise: the server grants streams, and one that never does would
// park the session for ever.
awaitable<std::optional<quic::Result<quic::Stream>>> open_stream(quic::Connection& conn,
                                                                 std::chrono::milliseconds limit) {
  co_return co_await within(conn.open_bidi_stream(), limit);
}

// Why a client's session ended before its bytes flowed.
struct SessionFailure {
  SessionFailure(std::string t, bool s = false) : text(std::move(t)), standing(s) {}  // NOLINT: a text reads as a failure
  std::string text;
  bool standing;  // a refusal or failure that stood already: the server was not tried for it
};

// The shared connection, or a new one built and authenticated while the slot's lock is held, so
// that clients arriving meanwhile wait and then share it.
awaitable<std::expected<quic::Connection, SessionFailure>> shared_connection(TunnelConnectionSlot& slot,
                                                                          TunnelRefusal& refusal,
                                                                          const std::string& url,
                                                                          const std::string& api_key,
                                                                          const TunnelOptions& options) {
  auto guard = co_await slot.lock();
  if (guard->has_value() && !(*guard)->connection.is_closed()) co_return (*guard)->connection;
  // A refused server is not asked again before the pause is over, however many clients come:
  // a TWS client retries within milliseconds.
  if (auto standing = refusal.within(options.refusal_pause))
    co_return std::unexpected(SessionFailure(std::move(*standing), true));
  // Nor is a server that just failed otherwise: its clients would each try it at once.
  if (auto failed = refusal.failure_within(options.failure_pause))
    co_return std::unexpected(SessionFailure(std::move(*failed), true));
  if (guard->has_value()) tunnel_log().info("Tunnel QUIC connection lost, reconnecting...");

  auto resolve = [url] { return quic::resolve_quic_url(url); };
  auto target = co_await rt::spawn_blocking(std::move(resolve));
  if (!target) co_return std::unexpected(target.error().message);
  tunnel_log().info("Tunnel connecting to {} ({})", url, endpoint_text(target->endpoint));

  const auto endpoint = target->endpoint;
  quic::ClientConfig config;
  config.alpn = std::string(kTunnelAlpn);
  config.handshake_timeout = options.handshake_timeout;
  config.idle_timeout = options.idle_timeout;
  config.keep_alive = options.keep_alive;
  auto conn = co_await connect_checked(std::move(*target), std::move(config), options.known_servers, tunnel_logger());
  if (!conn) {
    if (conn.error().refused) refusal.set(conn.error().message);
    co_return std::unexpected(std::move(conn.error().message));
  }
  tunnel_log().info("Tunnel QUIC connected to {}", endpoint_text(endpoint));

  auto control = co_await open_stream(*conn, options.reply_timeout);
  if (!control) {
    co_return std::unexpected("control stream not granted within " + std::to_string(options.reply_timeout.count()) +
                              " ms");
  }
  if (!*control) co_return std::unexpected(control->error().message);
  quic::Stream& ctl = **control;
  // The key goes on the wire as it is and nowhere else: never into a log line.
  const std::string auth = nlohmann::json{{"action", "auth"}, {"api_key", api_key}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto w = co_await ctl.write(auth); !w) co_return std::unexpected(w.error().message);
  auto reply = co_await read_reply(ctl, options.reply_timeout);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->find("\"ok\"") == std::string::npos) {
    // A server may echo the key it refuses.
    std::string refused =
        "The tunnel server refused the API key: " + text::clean_peer_text(text::without_secret(refusal_reason(*reply), api_key));
    refusal.set(refused);
    co_return std::unexpected(std::move(refused));
  }
  tunnel_log().info("Tunnel authenticated with {}", url);
  refusal.clear();
  // The control stream is neither finished nor read any further: it stays open beside the
  // connection for as long as the connection is in use, so the server never sees the
  // authenticated session's stream end while clients still rely on it.
  *guard = TunnelConnection{*conn, std::move(ctl)};
  co_return *conn;
}

awaitable<CopyResult> copy_tcp_to_quic(tcp::socket& tcp, quic::Stream& stream) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  for (;;) {
    auto [ec, n] = co_await tcp.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(use_awaitable));
    if (ec == boost::asio::error::eof) break;
    if (ec) {
      failure = ec.message();
      break;
    }
    auto w = co_await stream.write(std::span<const std::uint8_t>(buf.data(), n));
    if (!w) {
      failure = w.error().message;
      break;
    }
    total += n;
  }
  // The server learns that the client is done sending, however the copy ended.
  auto fin = stream.finish();
  if (failure) co_return std::unexpected(*failure);
  if (!fin) co_return std::unexpected(fin.error().message);
  co_return total;
}

awaitable<CopyResult> copy_quic_to_tcp(quic::Stream& stream, tcp::socket& tcp, TunnelRefusal& refusal) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  for (;;) {
    // Reading is what returns the server's credit, and the next read waits for the TCP write:
    // a slow TCP client slows the server down instead of filling memory here.
    auto n = co_await stream.read_some(buf);
    if (!n) {
      failure = n.error().message;
      // Told before the client sees its end of input: to a TWS client in its handshake, the
      // tunnel's failure and TWS refusing its client id both look like the connection closed.
      refusal.ended(*failure, false);
      break;
    }
    if (*n == 0) break;
    auto [ec, written] = co_await boost::asio::async_write(tcp, boost::asio::buffer(buf.data(), *n),
                                                           boost::asio::as_tuple(use_awaitable));
    if (ec) {
      stream.stop_reading(0);
      failure = ec.message();
      break;
    }
    total += written;
  }
  // Nothing more will come this way. The TCP client sees its end of input, also when the QUIC
  // side failed: it would otherwise wait for answers that can no longer arrive, and never close
  // its own side, which is what ends this session.
  boost::system::error_code ignored;
  tcp.shutdown(tcp::socket::shutdown_send, ignored);
  if (failure) co_return std::unexpected(*failure);
  co_return total;
}

// Steps up to an established stream; a failure ends the session.
awaitable<std::expected<quic::Stream, SessionFailure>> open_service_stream(TunnelConnectionSlot& slot,
                                                                        TunnelRefusal& refusal,
                                                                        const std::string& url,
                                                                        const std::string& api_key,
                                                                        const std::string& service,
                                                                        const TunnelOptions& options) {
  auto conn = co_await shared_connection(slot, refusal, url, api_key, options);
  if (!conn) co_return std::unexpected(conn.error());
  // A service the server just refused, or failed to join, is not asked for again before the
  // pause is over either.
  if (auto standing = refusal.within(options.refusal_pause))
    co_return std::unexpected(SessionFailure(std::move(*standing), true));
  if (auto failed = refusal.failure_within(options.failure_pause))
    co_return std::unexpected(SessionFailure(std::move(*failed), true));
  auto opened = co_await open_stream(*conn, options.reply_timeout);
  if (!opened || !*opened) co_return std::unexpected(std::string("Failed to open tunnel stream"));
  quic::Stream stream = std::move(**opened);
  const std::string request = nlohmann::json{{"service", service}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto w = co_await stream.write(request); !w) {
    co_return std::unexpected(std::string("Failed to send service request"));
  }
  auto reply = co_await read_reply(stream, options.reply_timeout);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->find("\"connected\"") == std::string::npos) {
    std::string refused = "The tunnel server refused the service \"" + service +
                          "\": " + text::clean_peer_text(text::without_secret(refusal_reason(*reply), api_key));
    refusal.set(refused);
    co_return std::unexpected(std::move(refused));
  }
  refusal.clear();
  co_return stream;
}

// Whether our end still sees the connection open both ways. A peer that has already sent its
// end of input (or reset) is closing on its side too, and a closing socket's row in the kernel's
// table no longer tells who held it: such a client is refused without reading the table, which
// keeps a flood of connect-send-close clients cheap.
bool open_both_ways(tcp::socket& socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

// Why a client of the tunnel's port is refused, or nothing when it belongs to this program's user.
// SO_PEERCRED names the peer where the kernel knows it; for TCP it does not (the user id reads as
// -1), so the kernel's table of TCP sockets is asked for the owner of the peer's socket: the one
// whose local end is our peer's address and whose remote end is our own, and only while it is
// established. Reading the table is a blocking call: it runs on the blocking pool, not on the
// runtime thread.
awaitable<std::optional<std::string>> owner_refusal(tcp::socket& socket, uid_t own_uid) {
  const auto refused_as = [own_uid](std::string owner) {
    return "it belongs to user " + owner + ", not to this program's user " + std::to_string(own_uid);
  };
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
      cred.uid != static_cast<uid_t>(-1)) {
    if (cred.uid == own_uid) co_return std::nullopt;
    co_return refused_as(std::to_string(cred.uid));
  }
  if (!open_both_ways(socket)) co_return std::string("it was closing before its owner could be told");
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return std::string("its address cannot be read: ") + ec.message();
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return std::string("its address cannot be read: ") + ec.message();
  auto lookup = [peer, local] { return established_tcp_owner(peer, local); };
  const auto uid = co_await rt::spawn_blocking(std::move(lookup));
  if (!uid) co_return std::string("no established connection of it is listed, so its owner cannot be told");
  if (*uid != own_uid) co_return refused_as(std::to_string(*uid));
  co_return std::nullopt;
}

// The refusals' log: a flood of refused clients must not flood the log, so a refusal is written
// at most once a second, with the number of those passed over since the last line written.
class RefusalLog {
 public:
  void refused(const tcp::endpoint& peer, const std::string& reason) {
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - *written_ < std::chrono::seconds(1)) {
      ++unwritten_;
      return;
    }
    // A TWS session through this port could trade on this program's login.
    if (unwritten_ == 0) {
      tunnel_log().warn("Tunnel refused TCP from {}: {}", endpoint_text(peer), reason);
    } else {
      tunnel_log().warn("Tunnel refused TCP from {}: {} ({} more refused since the last such line)",
                        endpoint_text(peer), reason, unwritten_);
    }
    written_ = now;
    unwritten_ = 0;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> written_;
  std::uint64_t unwritten_ = 0;
};

// Shutdown: the shared connection goes with the loop, which ends every session still on it.
awaitable<void> close_shared_connection(TunnelConnectionSlot& slot) {
  std::optional<TunnelConnection> taken;
  {
    auto guard = co_await slot.lock();
    taken.swap(*guard);
  }
  if (taken) taken->connection.close(0, "shutdown");
}

}  // namespace

void TunnelRefusal::set(std::string text) {
  std::lock_guard lock(m_);
  text_ = std::move(text);
  at_ = std::chrono::steady_clock::now();
}

void TunnelRefusal::clear() {
  std::lock_guard lock(m_);
  text_.reset();
  failure_.reset();
}

void TunnelRefusal::ended(std::string text, bool attempted) {
  // Shown as the reason a connect failed; it may quote the tunnel's server.
  text = text::clean_peer_text(text);
  std::lock_guard lock(m_);
  ++ended_;
  if (attempted) {
    failure_ = text;
    failure_at_ = std::chrono::steady_clock::now();
  }
  last_ended_ = std::move(text);
}

std::optional<std::string> TunnelRefusal::failure_within(std::chrono::milliseconds pause) const {
  std::lock_guard lock(m_);
  if (!failure_ || std::chrono::steady_clock::now() - failure_at_ >= pause) return std::nullopt;
  return failure_;
}

std::uint64_t TunnelRefusal::ended_count() const {
  std::lock_guard lock(m_);
  return ended_;
}

std::string TunnelRefusal::last_ended() const {
  std::lock_guard lock(m_);
  return last_ended_;
}

std::optional<std::string> TunnelRefusal::text() const {
  std::lock_guard lock(m_);
  return text_;
}

std::optional<std::string> TunnelRefusal::within(std::chrono::milliseconds pause) const {
  std::lock_guard lock(m_);
  if (!text_ || std::chrono::steady_clock::now() - at_ >= pause) return std::nullopt;
  return text_;
}

awaitable<void> run_tunnel_connection(tcp::socket tcp, tcp::endpoint peer, std::shared_ptr<TunnelConnectionSlot> slot,
                                      std::shared_ptr<TunnelRefusal> refusal, std::string url, std::string api_key,
                                      std::string service, TunnelOptions options) {
  const std::string peer_text = endpoint_text(peer);
  auto stream = co_await open_service_stream(*slot, *refusal, url, api_key, service, options);
  if (!stream) {
    tunnel_log().warn("Tunnel session from {} ended: {}", peer_text, stream.error().text);
    // Told before the client sees its connection closed, which is how it learns of the failure.
    refusal->ended(std::move(stream.error().text), !stream.error().standing);
    co_return;
  }
  tunnel_log().debug("Tunnel established: {} -> {} (service: {})", peer_text, url, service);

  using namespace boost::asio::experimental::awaitable_operators;
  auto [up, down] = co_await (copy_tcp_to_quic(tcp, *stream) && copy_quic_to_tcp(*stream, tcp, *refusal));
  tunnel_log().debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer_text, debug_form(up), debug_form(down));
  boost::system::error_code ignored;
  tcp.shutdown(tcp::socket::shutdown_send, ignored);
  tcp.close(ignored);
}

awaitable<void> run_tunnel_accept(tcp::acceptor listener, std::shared_ptr<TunnelConnectionSlot> slot,
                                  std::shared_ptr<TunnelRefusal> refusal, std::string url, std::string api_key,
                                  std::string service, ShutdownSignal shutdown, TunnelOptions options) {
  // The server may echo the key in any of its words; they are masked while the tunnel lives.
  const text::HeldSecret key_held(api_key);
  namespace exp = boost::asio::experimental;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto sessions = task_executor(ex);
  const uid_t own_uid = ::geteuid();
  RefusalLog refusals;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  for (;;) {
    // The signal is looked at before every accept, so a pending stop wins over waiting clients.
    // A dropped sender ends the loop as a stop does: nothing could stop the tunnel any more, and
    // the signal would report the same "change" at every turn.
    bool stop = false;
    std::optional<tcp::socket> accepted;
    boost::system::error_code accept_error;
    if (shutdown.has_changed()) {
      stop = shutdown.is_closed() || shutdown.borrow_and_update();
      if (!stop) continue;
    } else if (retry_at) {
      // After a failed accept: the pause, still watching the signal.
      boost::asio::steady_timer timer(ex, *retry_at);
      auto [order, signal_error, signal_value, timer_error] =
          co_await exp::make_parallel_group(boost::asio::co_spawn(ex, shutdown.changed(), boost::asio::deferred),
                                            timer.async_wait(boost::asio::deferred))
              .async_wait(exp::wait_for_one(), use_awaitable);
      (void)timer_error;
      if (order[0] == 0) {
        if (!signal_error) stop = !signal_value || shutdown.borrow();
      } else {
        retry_at.reset();
      }
    } else {
      // Both results come back, not just the first: a client accepted in the same moment as a
      // signal that is no stop must not be dropped.
      auto [order, signal_error, signal_value, error, socket] =
          co_await exp::make_parallel_group(boost::asio::co_spawn(ex, shutdown.changed(), boost::asio::deferred),
                                            listener.async_accept(boost::asio::deferred))
              .async_wait(exp::wait_for_one(), use_awaitable);
      (void)order;
      if (!signal_error) stop = !signal_value || shutdown.borrow();
      if (!error) {
        accepted.emplace(std::move(socket));
      } else if (error != boost::asio::error::operation_aborted) {
        accept_error = error;
      }
    }
    if (stop) {
      tunnel_log().info("Tunnel accept loop shutting down");
      // The port stops taking clients at once, even while a session still holds the slot to
      // finish building a connection (which is then closed here as well).
      boost::system::error_code ignored;
      listener.close(ignored);
      co_await close_shared_connection(*slot);
      co_return;
    }
    if (accepted) {
      boost::system::error_code peer_ec;
      tcp::endpoint peer = accepted->remote_endpoint(peer_ec);
      // Nothing of the client is read before its owner is known: its first bytes may already be
      // waiting, and they go nowhere unless it is ours.
      if (auto refused = co_await owner_refusal(*accepted, own_uid)) {
        refusals.refused(peer, *refused);
        boost::system::error_code ignored;
        accepted->close(ignored);
        continue;
      }
      tunnel_log().debug("Tunnel accepted TCP from {}", endpoint_text(peer));
      rt::spawn(sessions,
                run_tunnel_connection(std::move(*accepted), peer, slot, refusal, url, api_key, service, options));
    }
    if (accept_error) {
      // Out of file descriptors, say: the clients still queued get their turn once it passes.
      tunnel_log().warn("Tunnel accept error: {}", accept_error.message());
      retry_at = std::chrono::steady_clock::now() + kTunnelAcceptRetry;
    }
  }
}

awaitable<std::expected<TunnelListener, TunnelError>> start_tunnel(std::string_view url, std::string_view api_key,
                                                                  std::string_view service, ShutdownSignal shutdown,
                                                                  TunnelOptions options) {
  const auto ex = task_executor(co_await boost::asio::this_coro::executor);
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(TunnelError{"Failed to bind tunnel listener", ec});
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(TunnelError{ec.message(), ec});
  tunnel_log().info("Tunnel listener bound on {}", endpoint_text(local));
  auto slot = std::make_shared<TunnelConnectionSlot>();
  auto refusal = std::make_shared<TunnelRefusal>();
  rt::spawn(ex, run_tunnel_accept(std::move(listener), std::move(slot), refusal, std::string(url),
                                  std::string(api_key), std::string(service), std::move(shutdown), options));
  co_return TunnelListener{local, refusal};
}

}  // namespace corvex
