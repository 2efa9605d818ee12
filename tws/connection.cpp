/*
 * Connection runs its own io_context on a private thread: open starts a session coroutine that
 * resolves, connects and handshakes, then keeps reading frames, decoding them and dispatching each
 * message to the registered routes. Other threads add and remove routes (a kind, a key and a
 * stream) under m_, and the reader delivers to them under the same mutex. Writes are posted to the
 * I/O thread and queued so one async_write runs at a time. close and fail mark the connection not
 * open and release every route so each stream ends, then wake callers waiting for their turn.
 */
#include "tws/connection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tws/encode.h"

namespace corvex::tws {

namespace {

using boost::asio::use_awaitable;
using boost::system::error_code;

// "[tws] …" on standard error in one write, so lines of different threads never interleave.
void log_line(std::string_view text) {
  // The whole line is built first so a single write call carries it.
  std::string line = "[tws] ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  // Partial writes are continued and EINTR retried; any other write error drops the rest, since
  // there is nowhere else to report it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6-address]:port".
std::expected<HostPort, TwsError> split_address(std::string_view address) {
  auto bad = [&] {
    return std::unexpected(TwsError::client("invalid TWS address \"" + std::string(address) + "\": expected host:port"));
  };
  // The last colon splits, so "[::1]:7497" gives host "[::1]" and port "7497", and the brackets
  // are then stripped to "::1"; a colon at position 0 means an empty host.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto number = parse_int(port);
  // The port must be digits only and within 1..65535, so "h:0", "h:70000" and "h:" are rejected.
  if (host.empty() || port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !number || *number < 1 || *number > 65535)
    return bad();
  return HostPort{std::string(host), std::string(port)};
}

// These codes are how a peer closing the socket shows up; read_failure uses them to recognise TWS
// dropping a client during the handshake.
bool is_disconnect(const error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_aborted;
}

template <class M>
std::optional<std::int64_t> request_id_of(const M& m) {
  // Decided at compile time: message types with a req_id field yield it, others yield nothing, so
  // only they can fall through to Request routes in dispatch.
  if constexpr (requires { m.req_id; })
    return m.req_id;
  else
    return std::nullopt;
}

}  // namespace

// The socket, resolver and both timers belong to io_ and are touched only from its thread, apart
// from the setup here.
Connection::Connection() : socket_(io_), resolver_(io_), deadline_(io_), keepalive_(io_) {}

// Closing joins the I/O thread before the members its handlers use are destroyed.
Connection::~Connection() { close(); }

std::string Connection::connection_time() const {
  std::lock_guard lk(m_);
  return connection_time_;
}

std::vector<std::string> Connection::managed_accounts() const {
  std::lock_guard lk(m_);
  return managed_accounts_;
}

std::string Connection::close_reason() const {
  std::lock_guard lk(m_);
  return close_reason_;
}

std::expected<void, TwsError> Connection::open(std::string_view address, std::int32_t client_id,
                                               const ConnectOptions& options) {
  auto where = split_address(address);
  if (!where) return std::unexpected(where.error());
  // Set before the session starts, because the API start message is encoded with it.
  client_id_ = client_id;
  // The promise is shared with the session, which fulfils it once, when the handshake succeeds or
  // fails.
  auto ready = std::make_shared<Promise>();
  auto outcome = ready->get_future();
  boost::asio::co_spawn(io_, session(where->host, where->port, options, ready), [](std::exception_ptr e) {
    if (e) log_line("the connection's reader failed: unexpected exception");
  });
  // The session is queued before the thread starts, so io_.run has work from the start.
  thread_ = std::thread([this] { io_.run(); });
  // The session bounds every step itself; this is only the last line of defence.
  const auto limit = options.connect_timeout + options.handshake_timeout + std::chrono::seconds(2);
  // With a 5 s connect timeout and a 10 s handshake timeout this waits 17 s at most.
  if (outcome.wait_for(limit) != std::future_status::ready) {
    close();
    return std::unexpected(TwsError::client("connecting to TWS did not finish"));
  }
  auto result = outcome.get();
  // A failed handshake still leaves the thread running; close stops and joins it.
  if (!result) close();
  return result;
}

void Connection::close() {
  std::vector<RouteEntry> dropped;
  {
    std::lock_guard lk(m_);
    // closed_ keeps a session that finishes its handshake after this from marking the connection
    // open.
    closed_ = true;
    open_ = false;
    if (close_reason_.empty()) close_reason_ = "the connection was closed";
    // The routes are moved out under the lock and released after it, which is when their streams
    // end.
    dropped.swap(routes_);
  }
  // Waiters in add_route wake, see the connection is not open and return an error.
  turn_.notify_all();
  dropped.clear();  // every stream sees its end
  if (!thread_.joinable()) return;
  // The I/O objects are cancelled on their own thread; the pending read then fails, the session
  // and the liveness loop return, and io_.run can run out of work.
  boost::asio::post(io_, [this] {
    handshaking_ = false;
    error_code ignored;
    resolver_.cancel();
    deadline_.cancel();
    keepalive_.cancel();
    socket_.close(ignored);
  });
  // close can run on the I/O thread itself, for example when the last owner lets go inside a
  // handler; a thread cannot join itself, so it is detached.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

std::expected<void, TwsError> Connection::send(std::string payload) {
  // The open_ check only refuses early; a payload accepted here can still be dropped by enqueue if
  // the socket closes first.
  if (!open_.load()) return std::unexpected(TwsError::client("not connected to TWS: " + close_reason()));
  // Framing happens on the caller's thread; only the queueing runs on the I/O thread.
  boost::asio::post(io_, [this, bytes = frame(payload)]() mutable { enqueue(std::move(bytes)); });
  return {};
}

// ---- routes ----

std::expected<std::uint64_t, TwsError> Connection::add_route(RouteKind kind, std::int64_t key,
                                                             std::shared_ptr<Route> route,
                                                             std::optional<std::chrono::milliseconds> exclusive_wait) {
  std::unique_lock lk(m_);
  auto not_open = [&] { return std::unexpected(TwsError::client("not connected to TWS: " + close_reason_)); };
  if (!open_.load()) return not_open();
  // With a wait, at most one route of this kind exists at a time: the caller blocks until the
  // previous one is removed or the connection ends.
  if (exclusive_wait) {
    auto free = [&] {
      return !open_.load() ||
             std::none_of(routes_.begin(), routes_.end(), [&](const RouteEntry& e) { return e.kind == kind; });
    };
    if (!turn_.wait_for(lk, *exclusive_wait, free))
      return std::unexpected(TwsError::client("the previous request of this kind has not finished"));
    // The wait also ends on close, so openness is checked again before registering.
    if (!open_.load()) return not_open();
  }
  // Ids only grow, so Registration removes exactly its own entry even if another route has the
  // same kind and key.
  const auto id = next_route_++;
  routes_.push_back(RouteEntry{id, kind, key, std::move(route)});
  return id;
}

void Connection::remove_route(std::uint64_t id) {
  // The removed route is held here so it is released only after m_ is unlocked.
  std::shared_ptr<Route> gone;
  {
    std::lock_guard lk(m_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const RouteEntry& e) { return e.id == id; });
    if (it == routes_.end()) return;
    gone = std::move(it->route);
    routes_.erase(it);
  }
  // Lets a caller waiting for this kind's turn in add_route try again.
  turn_.notify_all();
}

Connection::Registration::~Registration() {
  // The route goes first, so no answer reaches the stream after its cancel; a failed send on a
  // closed connection is ignored.
  connection_->remove_route(route_);
  if (cancel_) (void)connection_->send(std::move(*cancel_));
}

void Connection::deliver(const Incoming& message, std::initializer_list<Target> targets) {
  std::lock_guard lk(m_);
  // Runs with m_ held; a target without a key matches every key, and the break gives each route
  // one copy even when several targets match it.
  for (auto& e : routes_)
    for (const auto& t : targets)
      if (e.kind == t.kind && (!t.key || e.key == *t.key)) {
        e.route->deliver(message);
        break;
      }
}

void Connection::drop_routes(RouteKind kind, std::int64_t key) {
  std::vector<RouteEntry> dropped;
  {
    std::lock_guard lk(m_);
    // The partition keeps the order of the remaining routes; the removed ones are released after
    // the lock.
    auto it = std::stable_partition(routes_.begin(), routes_.end(),
                                    [&](const RouteEntry& e) { return !(e.kind == kind && e.key == key); });
    dropped.assign(std::make_move_iterator(it), std::make_move_iterator(routes_.end()));
    routes_.erase(it, routes_.end());
  }
  if (!dropped.empty()) turn_.notify_all();
}

// Called on the I/O thread by the reader, the writer and the liveness check; unlike close it
// leaves closed_ unset and the thread running.
void Connection::fail(std::string reason) {
  std::vector<RouteEntry> dropped;
  {
    std::lock_guard lk(m_);
    open_ = false;
    if (close_reason_.empty()) close_reason_ = std::move(reason);
    dropped.swap(routes_);
  }
  turn_.notify_all();
  dropped.clear();
  error_code ignored;
  socket_.close(ignored);
  // A write under way still reads the queue's front; its completion empties the queue.
  if (!writing_) writes_.clear();
}

// ---- dispatch (I/O thread) ----

void Connection::dispatch(Incoming message) {
  // The order-id counter only ever rises: at 105, a NextValidId of 100 leaves it at 105 and one of
  // 110 raises it to 110; an OpenOrder of this client with id 41 raises it to at least 42; ids
  // beyond int32 are ignored.
  auto raise_order_id = [this](std::int64_t at_least) {
    if (at_least > std::numeric_limits<std::int32_t>::max()) return;
    auto want = static_cast<std::int32_t>(at_least);
    auto cur = next_order_id_.load();
    // On failure compare_exchange_weak reloads cur, so the loop stops as soon as another thread
    // has set the counter to want or more.
    while (cur < want && !next_order_id_.compare_exchange_weak(cur, want)) {
    }
  };
  if (auto* next = std::get_if<NextValidId>(&message)) {
    raise_order_id(next->order_id);
    // The handshake loop waits for this flag and have_accounts_ before it reports success.
    have_next_id_ = true;
  } else if (auto* accounts = std::get_if<ManagedAccounts>(&message)) {
    std::lock_guard lk(m_);
    managed_accounts_ = accounts->accounts;
    have_accounts_ = true;
  } else if (auto* error = std::get_if<TwsError>(&message)) {
    dispatch_error(*error);
  } else if (auto* order = std::get_if<OpenOrder>(&message)) {
    // New orders must take ids above every id of this client that TWS reports.
    if (order->client_id == client_id_) raise_order_id(std::int64_t{order->order_id} + 1);
    deliver(message, {{RouteKind::OrderListener, {}}, {RouteKind::OpenOrders, {}}});
  } else if (auto* status = std::get_if<OrderStatus>(&message)) {
    // Statuses also go to the order's own route, which is how cancel_order streams see them.
    deliver(message,
            {{RouteKind::OrderListener, {}}, {RouteKind::OpenOrders, {}}, {RouteKind::OrderId, status->order_id}});
  } else if (std::holds_alternative<OpenOrderEnd>(message)) {
    deliver(message, {{RouteKind::OpenOrders, {}}});
  } else if (std::holds_alternative<Execution>(message) || std::holds_alternative<CommissionReport>(message)) {
    deliver(message, {{RouteKind::OrderListener, {}}});
  } else if (std::holds_alternative<PositionData>(message) || std::holds_alternative<PositionEnd>(message)) {
    deliver(message, {{RouteKind::Positions, {}}});
  } else if (auto key = std::visit([](const auto& m) { return request_id_of(m); }, message)) {
    // Any other message with a request id goes to that request's routes; ContractDetailsEnd and
    // SymbolSamples then remove them, so their streams end after the last answer.
    deliver(message, {{RouteKind::Request, *key}});
    // These answers complete their request: its stream ends behind them.
    if (std::holds_alternative<ContractDetailsEnd>(message) || std::holds_alternative<SymbolSamples>(message))
      drop_routes(RouteKind::Request, *key);
  }
}

void Connection::dispatch_error(const TwsError& e) {
  // Notices reach their routes but never end a request.
  const bool fatal = !e.is_notice();
  // A non-negative id ties the error to a request or an order; a negative one concerns the whole
  // connection.
  if (e.id >= 0) {
    bool for_request = false;
    {
      std::lock_guard lk(m_);
      // No break: every Request route with this key receives the error.
      for (auto& r : routes_)
        if (r.kind == RouteKind::Request && r.key == e.id) {
          r.route->deliver(e);
          for_request = true;
        }
    }
    // An error for a request never goes on to order routes, even when the same number is an order
    // id.
    if (for_request) {
      if (fatal) drop_routes(RouteKind::Request, e.id);
      return;
    }
    // An order's streams stay open on its errors: of two cancels of one order, TWS may refuse the
    // second while the first is still to be confirmed, and only the reader can tell whose it is.
    deliver(e, {{RouteKind::OrderId, e.id}, {RouteKind::OrderListener, {}}, {RouteKind::OpenOrders, {}}});
    // Errors whose id matches no request are treated as order errors and also sent to the general
    // order listeners.
    return;
  }
  deliver(e, {{RouteKind::OrderListener, {}}, {RouteKind::OpenOrders, {}}});
}

void Connection::dispatch_undecodable(const Undecodable& u) {
  std::string why = "message " + std::to_string(u.msg_id) + " from TWS could not be read: " + u.reason;
  // Without a request id no stream can be told, so the failure is only logged.
  if (!u.req_id) {
    log_line(why);
    return;
  }
  bool ends = false;
  {
    std::lock_guard lk(m_);
    for (auto& r : routes_) {
      if (r.kind != RouteKind::Request || r.key != *u.req_id) continue;
      // One row or print of a subscription that cannot be read costs it nothing more than that
      // message; an answer that must be whole (details, an account's figures) can no longer be.
      if (r.route->skip(u)) continue;
      TwsError e = TwsError::client(why);
      e.id = *u.req_id;
      r.route->deliver(e);
      ends = true;
    }
  }
  // Dropped after the loop, since drop_routes takes m_ itself.
  if (ends) drop_routes(RouteKind::Request, *u.req_id);
}

// ---- the session (I/O thread) ----

void Connection::arm_deadline(std::chrono::milliseconds limit, std::string what) {
  // Re-arming cancels the previous wait, whose handler then sees an error code and returns.
  deadline_.expires_after(limit);
  deadline_.async_wait([this, what = std::move(what)](const error_code& ec) {
    if (ec || !handshaking_) return;  // re-armed, cancelled, or already through
    // timed_out_ makes the cancelled resolve, connect or read report the timeout text rather than
    // an aborted operation.
    timed_out_ = true;
    timeout_text_ = what;
    error_code ignored;
    resolver_.cancel();
    // Closing the socket ends a pending connect or read with an error, which the session then maps
    // to the timeout.
    socket_.close(ignored);
  });
}

TwsError Connection::read_failure(const error_code& ec) const {
  if (timed_out_) return TwsError::client(timeout_text_);
  if (handshaking_) {
    // TWS drops the connection this way when it refuses the client (a client id in use, an API
    // connection not allowed from this address).
    if (is_disconnect(ec)) {
      TwsError e = TwsError::client("connection reset during the TWS handshake (early eof)");
      // TWS's answer to the API start (the next order id, the accounts) says it took the id: a
      // close after it is no refusal of the id.
      e.closed_after_api_start = api_start_sent_ && !have_next_id_ && !have_accounts_;
      return e;
    }
    return TwsError::client("reading from TWS failed during the handshake: " + ec.message());
  }
  if (ec == boost::asio::error::eof) return TwsError::client("TWS closed the connection");
  return TwsError::client("the connection to TWS failed: " + ec.message());
}

boost::asio::awaitable<std::expected<std::string, TwsError>> Connection::read_frame() {
  for (;;) {
    // The splitter keeps unread bytes between calls, so a frame already buffered is returned
    // without reading; a splitter error fails the read.
    auto next = splitter_.next();
    if (!next) co_return std::unexpected(next.error());
    if (*next) co_return std::move(**next);
    error_code ec;
    auto token = boost::asio::redirect_error(use_awaitable, ec);
    auto into = boost::asio::buffer(read_buffer_);
    std::size_t n = co_await socket_.async_read_some(into, token);
    if (ec) co_return std::unexpected(read_failure(ec));
    // Each read moves the moment watch_liveness counts silence from.
    last_received_ = std::chrono::steady_clock::now();
    splitter_.feed(std::string_view(read_buffer_.data(), n));
  }
}

boost::asio::awaitable<std::expected<void, TwsError>> Connection::write_now(std::string bytes) {
  error_code ec;
  auto token = boost::asio::redirect_error(use_awaitable, ec);
  auto from = boost::asio::buffer(bytes);
  co_await boost::asio::async_write(socket_, from, token);
  // A failed write is reported with the same texts as a failed read.
  if (ec) co_return std::unexpected(read_failure(ec));
  co_return std::expected<void, TwsError>{};
}

boost::asio::awaitable<std::expected<void, TwsError>> Connection::handshake() {
  if (auto sent = co_await write_now(handshake_bytes()); !sent) co_return sent;
  int version = 0;
  for (;;) {
    auto payload = co_await read_frame();
    if (!payload) co_return std::unexpected(payload.error());
    FieldReader r(*payload);
    // The version reply has exactly two fields, the server version and the connection time;
    // anything else is skipped.
    if (r.size() != 2) continue;  // other traffic may come before the version reply
    auto v = parse_int(r.view());
    if (!v) continue;
    // A negative version means TWS asked for a redirect, which is refused.
    if (*v < 0)
      co_return std::unexpected(TwsError::client("TWS asked to continue the connection at \"" + r.str() +
                                                 "\"; such redirects are not followed"));
    if (*v < kMinServerVersion || *v > kMaxServerVersion)
      co_return std::unexpected(TwsError::client("TWS answered with server version " + std::to_string(*v) +
                                                 ", outside the supported range " + std::to_string(kMinServerVersion) +
                                                 ".." + std::to_string(kMaxServerVersion)));
    version = static_cast<int>(*v);
    // Stored before the API start so every later encoding and decoding uses it; connection_time_
    // is written under m_ because other threads read it.
    server_version_ = version;
    std::lock_guard lk(m_);
    connection_time_ = r.str();
    break;
  }
  auto start = encode_start_api(version, client_id_);
  if (!start) co_return std::unexpected(start.error());
  if (auto sent = co_await write_now(frame(*start)); !sent) co_return sent;
  api_start_sent_ = true;
  // TWS refuses a client after the API start (a client id in use: 326) with an error and then
  // drops the connection.
  std::optional<TwsError> refusal;
  // The handshake only succeeds once TWS has sent both the next valid id and the managed accounts.
  while (!(have_next_id_ && have_accounts_)) {
    auto payload = co_await read_frame();
    if (!payload) {
      if (!refusal) co_return std::unexpected(payload.error());
      refusal->message += " (then: " + payload.error().text() + ")";
      co_return std::unexpected(*refusal);
    }
    auto decoded = decode_message(*payload, version);
    if (!decoded) {
      // An unreadable message during the handshake is handled as afterwards and does not end it.
      dispatch_undecodable(decoded.error());
      continue;
    }
    if (!*decoded) continue;
    // A connection-level error ends the handshake at once if it is 326; any other is kept and
    // reported, with the drop's reason appended, if the connection then closes.
    if (auto* e = std::get_if<TwsError>(&**decoded); e && e->id < 0 && !e->is_notice()) {
      if (e->code == 326) co_return std::unexpected(*e);
      refusal = *e;
    }
    // Messages seen here go through dispatch, which is what records the next id and the accounts.
    dispatch(std::move(**decoded));
  }
  co_return std::expected<void, TwsError>{};
}

boost::asio::awaitable<void> Connection::session(std::string host, std::string port, ConnectOptions options,
                                                 std::shared_ptr<Promise> ready) {
  const std::string address = host + ":" + port;
  std::expected<void, TwsError> result;
  {
    error_code ec;
    auto token = boost::asio::redirect_error(use_awaitable, ec);
    // One deadline covers both name resolution and the TCP connect.
    arm_deadline(options.connect_timeout,
                 "connecting to " + address + " timed out after " + std::to_string(options.connect_timeout.count()) +
                     " ms");
    auto endpoints = co_await resolver_.async_resolve(host, port, token);
    // timed_out_ is checked before ec because the deadline's cancel itself shows up as an error
    // code.
    if (timed_out_) {
      result = std::unexpected(TwsError::client(timeout_text_));
    } else if (ec) {
      result = std::unexpected(TwsError::client("cannot resolve " + host + ": " + ec.message()));
    } else {
      co_await boost::asio::async_connect(socket_, endpoints, token);
      if (timed_out_)
        result = std::unexpected(TwsError::client(timeout_text_));
      else if (ec)
        result = std::unexpected(TwsError::client("connect to " + address + " failed: " + ec.message()));
    }
  }
  if (result) {
    error_code ignored;
    // Disabling Nagle sends small request messages at once; failing to set it is ignored.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    arm_deadline(options.handshake_timeout, "TWS did not complete the handshake within " +
                                                std::to_string(options.handshake_timeout.count()) + " ms");
    result = co_await handshake();
  }
  // Cleared before cancelling the deadline so a deadline handler already queued does nothing.
  handshaking_ = false;
  deadline_.cancel();
  if (!result) {
    error_code ignored;
    socket_.close(ignored);
    {
      std::lock_guard lk(m_);
      // The failure's text becomes the reason later callers see from close_reason and send.
      close_reason_ = result.error().text();
    }
    ready->set_value(std::move(result));
    co_return;
  }
  {
    std::lock_guard lk(m_);
    // If close ran during the handshake, the connection stays not open although the handshake
    // succeeded.
    if (!closed_) open_ = true;
  }
  ready->set_value({});
  // The liveness loop runs only when probing or silence watching is asked for.
  if (options.keepalive_interval.count() > 0 || options.silence_limit.count() > 0) {
    // Reset so silence is counted from the end of the handshake, not from its last read.
    last_received_ = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io_, watch_liveness(options), [](std::exception_ptr e) {
      if (e) log_line("the connection's liveness check failed: unexpected exception");
    });
  }
  for (;;) {
    auto payload = co_await read_frame();
    if (!payload) {
      // Any read failure ends the connection: fail releases every route, so every stream ends.
      fail(payload.error().text());
      co_return;
    }
    auto decoded = decode_message(*payload, server_version_.load());
    // A decode can succeed with no message; such payloads are dropped.
    if (!decoded)
      dispatch_undecodable(decoded.error());
    else if (*decoded)
      dispatch(std::move(**decoded));
  }
}

// Wakes for the next probe or for the moment the silence would become too long, whichever comes
// first; bytes arriving meanwhile move that moment on.
boost::asio::awaitable<void> Connection::watch_liveness(ConnectOptions options) {
  using Clock = std::chrono::steady_clock;
  const bool probing = options.keepalive_interval.count() > 0;
  const bool watching = options.silence_limit.count() > 0;
  auto next_probe = Clock::now() + options.keepalive_interval;
  for (;;) {
    // Example: probes every 10 s, silence limit 30 s, last byte at 0 s: wake at 10 s to probe,
    // then 20 s; any answer moves the limit on, and with none the connection fails at 30 s.
    auto wake = probing ? next_probe : last_received_ + options.silence_limit;
    if (watching) wake = std::min(wake, last_received_ + options.silence_limit);
    keepalive_.expires_at(wake);
    error_code ec;
    co_await keepalive_.async_wait(boost::asio::redirect_error(use_awaitable, ec));
    // Cancelled by close, or the reader already failed the connection.
    if (ec || !open_.load()) co_return;  // closed, or failed by the reader
    const auto now = Clock::now();
    if (watching && now - last_received_ >= options.silence_limit) {
      const std::string why =
          "TWS stopped answering (nothing received for " + std::to_string(options.silence_limit.count()) + " ms)";
      log_line(why);
      fail(why);
      co_return;
    }
    if (probing && now >= next_probe) {
      // Already on the I/O thread, so the probe is queued directly rather than through send.
      if (auto probe = encode_req_current_time()) enqueue(frame(*probe));
      next_probe = now + options.keepalive_interval;
    }
  }
}

// ---- writes (I/O thread) ----

void Connection::enqueue(std::string bytes) {
  // Bytes queued after the socket closed are dropped silently.
  if (!socket_.is_open()) return;
  writes_.push_back(std::move(bytes));
  // Only one async_write runs at a time; the front entry stays in the queue until its write
  // completes.
  if (!writing_) write_next();
}

void Connection::write_next() {
  writing_ = true;
  boost::asio::async_write(socket_, boost::asio::buffer(writes_.front()), [this](const error_code& ec, std::size_t) {
    writing_ = false;
    if (ec) {
      // writing_ is already false here, so fail also empties the queue.
      fail(ec == boost::asio::error::operation_aborted ? "the connection was closed"
                                                       : "writing to TWS failed: " + ec.message());
      return;
    }
    writes_.pop_front();
    // The reader may have failed the connection while this write was under way.
    if (!socket_.is_open()) {
      writes_.clear();
      return;
    }
    // Each completion starts the next queued write, so messages go out in the order they were
    // queued.
    if (!writes_.empty()) write_next();
  });
}

}  // namespace corvex::tws
