#pragma once
// One socket connection to TWS: the handshake, a reader on an I/O thread of its own, a write queue
// on that thread, and the routing of every decoded message to the streams waiting for it.
//
// Routing: answers that carry a request id go to that request's stream. One that cannot be read is
// handed to a market-data stream to skip, and ends any other request with an error (messages.h). Open orders, order
// statuses and executions carry none; they go to every order listener, to the open-orders download
// in progress, and (statuses) to a cancel waiting for that order. Positions go to the one
// positions request in progress. Errors go where their id points: a request, an order, or, for
// id -1, the order listeners.
//
// Request ids start at 2^30 while order ids come from TWS's counter (small numbers in practice), so
// an error's id is never ambiguous.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/channel.h"
#include "tws/decode.h"
#include "tws/messages.h"
#include "tws/stream.h"
#include "tws/wire.h"

namespace corvex::tws {

struct ConnectOptions {
  // TCP connect, name resolution included.
  std::chrono::milliseconds connect_timeout{5000};
  // From the first byte sent until TWS has given the next order id and the managed accounts. TWS
  // may be showing its "accept incoming connection?" dialog meanwhile, which nobody may answer.
  std::chrono::milliseconds handshake_timeout{10000};
  // Once connected: TWS is asked for its clock (REQ_CURRENT_TIME) this often, and the connection
  // is given up, ending every stream, when nothing at all has come from TWS for `silence_limit`.
  // TWS can stop answering with its socket still open; nothing else would notice. Zero leaves
  // each off.
  std::chrono::milliseconds keepalive_interval{0};
  std::chrono::milliseconds silence_limit{0};
};

// How a route is found for a message.
enum class RouteKind {
  Request,        // key: the request id
  OrderListener,  // every order message and order notice
  OpenOrders,     // the open-orders download in progress (one at a time)
  Positions,      // the positions request in progress (one at a time)
  OrderId,        // key: an order id (statuses and errors of that order)
};

namespace detail {
template <class V, class T>
struct has_alternative;
template <class... A, class T>
struct has_alternative<std::variant<A...>, T> : std::bool_constant<(std::is_same_v<A, T> || ...)> {};
}  // namespace detail

class Route {
 public:
  virtual ~Route() = default;
  // Passes the message on when it is one of the route's item kinds.
  virtual void deliver(const Incoming& message) = 0;
  // A message for the route's request that could not be read: true when the route's items take it
  // (a subscription of market data, which skips it and goes on); false leaves the request to be
  // told and ended.
  virtual bool skip(const Undecodable& message) = 0;
};

template <class Item>
class ChannelRoute final : public Route {
 public:
  explicit ChannelRoute(rt::Sender<Item> tx) : tx_(std::move(tx)) {}
  void deliver(const Incoming& message) override {
    std::visit(
        [this](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          // A reader that went away simply misses it; its registration removes the route.
          if constexpr (detail::has_alternative<Item, T>::value) (void)tx_.send(Item(std::in_place_type<T>, m));
        },
        message);
  }
  bool skip(const Undecodable& message) override {
    if constexpr (detail::has_alternative<Item, Undecodable>::value) {
      (void)tx_.send(Item(std::in_place_type<Undecodable>, message));
      return true;
    } else {
      return false;
    }
  }

 private:
  rt::Sender<Item> tx_;  // unbounded: the reader thread never waits for a slow stream
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Blocking: connects, performs the handshake and starts the API session; returns once TWS has
  // given the next order id and the managed accounts, or with the failure.
  std::expected<void, TwsError> open(std::string_view address, std::int32_t client_id, const ConnectOptions& options);
  // Closes the socket, ends every stream and stops the I/O thread. Idempotent.
  void close();

  bool is_open() const { return open_.load(); }
  int server_version() const { return server_version_.load(); }
  std::int32_t client_id() const { return client_id_; }
  std::string connection_time() const;
  std::vector<std::string> managed_accounts() const;
  // Why the connection is no longer usable ("" while it is).
  std::string close_reason() const;

  // Order ids stay below the request ids, so that an error's id names one of them only: the next
  // order id, or nothing once TWS's counter has reached that range (ids never wrap round).
  static constexpr std::int32_t kOrderIdLimit = std::int32_t{1} << 30;
  std::optional<std::int32_t> take_order_id() {
    auto cur = next_order_id_.load();
    do {
      if (cur < 0 || cur >= kOrderIdLimit) return std::nullopt;
    } while (!next_order_id_.compare_exchange_weak(cur, cur + 1));
    return cur;
  }
  // The counter as it stands, for the refusal's text.
  std::int32_t peek_order_id() const { return next_order_id_.load(); }
  std::int32_t take_request_id() { return next_request_id_.fetch_add(1); }

  // Queues one payload for the I/O thread; fails at once when the connection is closed.
  std::expected<void, TwsError> send(std::string payload);

  // Registers a route for the items, sends the request (when given) and returns the stream. The
  // route exists before the request leaves, so no answer can be missed. `exclusive_wait`: the kind
  // allows one stream at a time; wait this long for the one before to finish.
  template <class Item>
  std::expected<Stream<Item>, TwsError> open_stream(RouteKind kind, std::int64_t key, std::optional<std::string> request,
                                                    std::optional<std::string> cancel,
                                                    std::optional<std::chrono::milliseconds> exclusive_wait = {}) {
    auto [tx, rx] = rt::unbounded_channel<Item>();
    auto id = add_route(kind, key, std::make_shared<ChannelRoute<Item>>(std::move(tx)), exclusive_wait);
    if (!id) return std::unexpected(id.error());
    auto registration = std::make_shared<Registration>(shared_from_this(), *id, std::move(cancel));
    if (request) {
      if (auto sent = send(std::move(*request)); !sent) {
        registration->forget_cancel();
        return std::unexpected(sent.error());
      }
    }
    return Stream<Item>(std::move(rx), std::move(registration));
  }

  // The stream's undo: removes the route, then sends the cancel message if the connection is open.
  class Registration {
   public:
    Registration(std::shared_ptr<Connection> connection, std::uint64_t route, std::optional<std::string> cancel)
        : connection_(std::move(connection)), route_(route), cancel_(std::move(cancel)) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void forget_cancel() { cancel_.reset(); }

   private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t route_;
    std::optional<std::string> cancel_;
  };

 private:
  struct RouteEntry {
    std::uint64_t id = 0;
    RouteKind kind = RouteKind::Request;
    std::int64_t key = 0;
    std::shared_ptr<Route> route;
  };
  using Promise = std::promise<std::expected<void, TwsError>>;

  std::expected<std::uint64_t, TwsError> add_route(RouteKind kind, std::int64_t key, std::shared_ptr<Route> route,
                                                   std::optional<std::chrono::milliseconds> exclusive_wait);
  void remove_route(std::uint64_t id);

  // I/O thread only.
  boost::asio::awaitable<void> session(std::string host, std::string port, ConnectOptions options,
                                       std::shared_ptr<Promise> ready);
  boost::asio::awaitable<std::expected<void, TwsError>> handshake();
  boost::asio::awaitable<void> watch_liveness(ConnectOptions options);
  boost::asio::awaitable<std::expected<std::string, TwsError>> read_frame();
  boost::asio::awaitable<std::expected<void, TwsError>> write_now(std::string bytes);
  void arm_deadline(std::chrono::milliseconds limit, std::string what);
  TwsError read_failure(const boost::system::error_code& ec) const;
  void enqueue(std::string bytes);
  void write_next();
  void dispatch(Incoming message);
  void dispatch_error(const TwsError& e);
  void dispatch_undecodable(const Undecodable& u);
  // Where one message goes: a route kind, and for keyed kinds the key.
  struct Target {
    RouteKind kind;
    std::optional<std::int64_t> key;
  };
  // To every target under one hold of the lock, so a stream opened meanwhile (a cancel waiting for
  // its order's statuses) sees either all of a message's deliveries or none: no status from before
  // it was opened.
  void deliver(const Incoming& message, std::initializer_list<Target> targets);
  void drop_routes(RouteKind kind, std::int64_t key);
  void fail(std::string reason);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer keepalive_;
  std::thread thread_;

  // I/O thread only.
  FrameSplitter splitter_;
  std::vector<char> read_buffer_ = std::vector<char>(65536);
  std::deque<std::string> writes_;
  bool writing_ = false;
  bool handshaking_ = true;
  bool timed_out_ = false;
  bool api_start_sent_ = false;  // the handshake got as far as the API start
  std::string timeout_text_;
  bool have_next_id_ = false;
  bool have_accounts_ = false;
  std::chrono::steady_clock::time_point last_received_{};  // the last bytes from TWS

  std::atomic<bool> open_{false};
  std::atomic<int> server_version_{0};
  std::atomic<std::int32_t> next_order_id_{0};
  std::atomic<std::int32_t> next_request_id_{kOrderIdLimit};
  std::int32_t client_id_ = 0;

  mutable std::mutex m_;  // guards what follows
  std::condition_variable turn_;
  std::vector<RouteEntry> routes_;
  std::uint64_t next_route_ = 1;
  bool closed_ = false;
  std::string close_reason_;
  std::string connection_time_;
  std::vector<std::string> managed_accounts_;
};

}  // namespace corvex::tws
