/*
 * Runs a WebSocket server on loopback on its own thread and serves each accepted connection in its
 * own coroutine. A connection gets an optional TLS handshake, then one HTTP request that is judged
 * against the queued faults and answered with a refusal, an endless stall or a WebSocket session.
 * Each session has a writer loop that drains its Peer's queue and a read loop that logs text
 * frames and queues the responder's answers on that same queue. Calls from the test thread reach
 * sessions only through posts to the io_context, so Peer state and the peers list are touched by
 * the server thread alone. Logs and fault counters sit behind the mutex, and every change notifies
 * the condition variable that wait_until sleeps on.
 */
#include "testing/fake_feed_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/fake_wait.h"
#include "testing/feed_msgpack.h"

namespace corvex::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using net::awaitable;

namespace {

// Completions yield (error, result) tuples instead of throwing, so a failed read, write or
// handshake just ends the coroutine that saw it.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// ranges::equal also requires equal lengths, so "Host" never matches "Hostname".
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Turns each '%' followed by two hex digits into that byte, so "k%2Bx" becomes "k+x". A '%'
// without two hex digits after it is kept as is, and '+' is not turned into a space.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value of a query parameter, as a server reads it: pairs split at '&', then percent-decoded.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  // Names are compared undecoded and whole: in "/ws?ab=1&a=2", asking for "a" skips "ab=1" and
  // returns "2". A name without '=' yields an empty value, and a missing name or a target without
  // '?' yields nullopt.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return percent_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FeedUpgrade::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

class FakeFeedServer::Impl {
 public:
  struct Out {
    // CloseWith: a Close frame whose payload is `data` as the wire carries it, the status code in
    // its first two bytes (big-endian) and the reason after them.
    enum class Kind { Binary, Text, Ping, Close, CloseWith, Drop, Garbage, Silence } kind;
    std::string data;
  };
  // The state of one accepted connection, shared by its writer loop in serve_ws and its read_loop.
  // It is touched only on the server thread, so it needs no lock, and cancelling wake is how new
  // work reaches a sleeping writer.
  struct Peer {
    Peer(int i, net::any_io_executor ex) : index(i), wake(ex) {}
    int index;
    std::deque<Out> queue;
    net::steady_timer wake;
    bool closed = false;
    bool server_closing = false;  // the server sent a Close frame first
    bool reader_done = false;
    bool silent = false;  // says nothing more; the reader throws away what arrives
  };

  // Everything is set up before the thread starts, so port() is valid once the constructor
  // returns; a bad certificate, a bad key or a busy port throws from here. reuse_address helps a
  // new server bind the port an earlier one used.
  explicit Impl(Options opts) : options(std::move(opts)) {
    if (options.tls) {
      tls_ctx.use_certificate_chain(net::buffer(options.cert_chain_pem));
      tls_ctx.use_private_key(net::buffer(options.key_pem), ssl::context::pem);
    }
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  // The thread is joined before any member is destroyed, because the coroutines it runs use the
  // acceptor, the timers, the logs and the mutex.
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  void changed() { cv.notify_all(); }

  // Runs fn on the server's thread, in the order of the calls.
  template <class F>
  void on_io(F fn) {
    net::post(ioc, std::move(fn));
  }

  // The work is posted because peers and their queues belong to the server thread, and posting
  // keeps pushes in call order. The newest peer that is neither expired nor closed gets the item;
  // when there is none, the item is dropped.
  void send_to_newest(Out out) {
    on_io([this, out = std::move(out)]() mutable {
      for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
        auto peer = it->lock();
        if (!peer || peer->closed) continue;
        peer->queue.push_back(std::move(out));
        peer->wake.cancel();
        return;
      }
    });
  }

  awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets its own coroutine, so a stalled connection never holds up the next
      // accept. An accept error ends the loop for good.
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      if (options.tls) {
        net::co_spawn(ioc, serve_tls(std::move(socket)), net::detached);
      } else {
        net::co_spawn(ioc, serve(std::move(socket)), net::detached);
      }
    }
  }

  awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_ctx);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  // A stall keeps the connection open and unanswered for up to an hour, or until the server is
  // destroyed.
  awaitable<void> hold() {
    net::steady_timer t(ioc, std::chrono::hours(1));
    co_await t.async_wait(tuple_awaitable);
  }

  awaitable<void> pause(std::chrono::milliseconds d) {
    net::steady_timer t(ioc, d);
    co_await t.async_wait(tuple_awaitable);
  }

  template <class Stream>
  awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
    if (ec) co_return;
    FeedUpgrade rec;
    rec.target = std::string(req.target());
    for (const auto& field : req)
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    // The checks run in a fixed order and each fault is used up as it applies: refusals, then
    // stalls, then a non-upgrade request (400), then the api_key (401). After
    // refuse_next_upgrades(2) and stall_next_upgrades(1), requests one and two are refused and
    // request three stalls.
    enum class Plan { Accept, Refuse, Stall } plan = Plan::Accept;
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex);
      // The request is recorded before the plan is applied, so refused and stalled requests also
      // appear in upgrades().
      upgrade_log.push_back(rec);
      delay = upgrade_delay;
      if (refusals_left > 0) {
        --refusals_left;
        plan = Plan::Refuse;
        status = refusal_status;
        body = refusal_body;
      } else if (stalls_left > 0) {
        --stalls_left;
        plan = Plan::Stall;
      } else if (!websocket::is_upgrade(req)) {
        plan = Plan::Refuse;
        status = 400;
      } else if (options.api_key && query_param(rec.target, "api_key") != options.api_key) {
        plan = Plan::Refuse;
        status = 401;
      }
    }
    changed();
    if (plan == Plan::Stall) {
      co_await hold();
      co_return;
    }
    // The delay is taken outside the lock and applies to refusals and accepted upgrades alike, but
    // not to stalls.
    if (delay.count() > 0) co_await pause(delay);
    if (plan == Plan::Refuse) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.keep_alive(false);
      res.body() = body;
      res.prepare_payload();
      co_await http::async_write(stream, res, tuple_awaitable);
      co_return;
    }
    co_await serve_ws(std::move(stream), std::move(req));
  }

  template <class Stream>
  awaitable<void> serve_ws(Stream stream, http::request<http::string_body> req) {
    websocket::stream<Stream> ws(std::move(stream));
    // Beast calls this during reads. Pongs are logged by payload and pings are counted, while
    // Close frames are left to read_loop, so a deafened connection logs none of them.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;
      {
        std::lock_guard lock(mutex);
        if (kind == websocket::frame_type::pong) {
          pong_log.emplace_back(payload);
        } else {
          ++ping_count;
        }
      }
      changed();
    });
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    std::shared_ptr<Peer> peer;
    bool deaf = false;
    {
      std::lock_guard lock(mutex);
      // accepted++ numbers connections from 0, which is the index that messages_of and the
      // responder use.
      peer = std::make_shared<Peer>(accepted++, ioc.get_executor());
      ++open_now;
      if (deaf_left > 0) {
        --deaf_left;
        deaf = true;
      }
    }
    peers.push_back(peer);
    changed();
    // A deaf connection gets no reader, so reader_done is set now; otherwise the wait after the
    // writer loop would never end.
    if (deaf) {
      peer->reader_done = true;
    } else {
      // read_loop holds ws by reference. This coroutine keeps ws alive by not returning until
      // reader_done is set.
      net::co_spawn(ioc, read_loop(ws, peer), net::detached);
    }

    // The writer drains the queue in order, then sleeps on wake for up to an hour. A cancel from a
    // push or from the reader brings it back to check the queue again.
    while (!peer->closed) {
      while (!peer->queue.empty() && !peer->closed) {
        // Once the connection is silent, anything still queued or pushed later is thrown away
        // instead of written.
        if (peer->silent) {
          peer->queue.clear();
          break;
        }
        Out out = std::move(peer->queue.front());
        peer->queue.pop_front();
        beast::error_code ec;
        switch (out.kind) {
          case Out::Kind::Binary:
          case Out::Kind::Text: {
            ws.binary(out.kind == Out::Kind::Binary);
            std::tie(ec, std::ignore) = co_await ws.async_write(net::buffer(out.data), tuple_awaitable);
            break;
          }
          case Out::Kind::Ping:
            std::tie(ec) = co_await ws.async_ping(websocket::ping_data(out.data.c_str()), tuple_awaitable);
            break;
          case Out::Kind::Close:
            // Marked before closing so that the client's answering Close is not counted in
            // close_count as a client-started handshake.
            peer->server_closing = true;
            std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
            break;
          case Out::Kind::CloseWith: {
            peer->server_closing = true;
            // This reverses the packing in close_connection(code, reason): code 4001 arrives as
            // the bytes 0x0F, 0xA1 and is rebuilt as (15 << 8) | 161.
            const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(out.data[0]) << 8) |
                                                         static_cast<unsigned char>(out.data[1]));
            websocket::close_reason why(code);
            why.reason = out.data.substr(2);
            std::tie(ec) = co_await ws.async_close(why, tuple_awaitable);
            break;
          }
          case Out::Kind::Garbage: {
            // A complete frame header (unmasked, empty payload) with the reserved bits set and a
            // reserved opcode: no client can take this for a frame. The header must be complete, or
            // a client rightly waits for the rest of it.
            static const std::string garbage("\xFF\x00", 2);
            // Written on the layer below the WebSocket stream so that Beast's framing is bypassed.
            std::tie(ec, std::ignore) =
                co_await net::async_write(ws.next_layer(), net::buffer(garbage), tuple_awaitable);
            break;
          }
          case Out::Kind::Drop:
            // The drop takes the same path as a failed write: closed is set and the socket is shut
            // below without a Close frame.
            ec = net::error::connection_aborted;
            break;
          case Out::Kind::Silence:
            // The pending read would answer pings: it is cancelled, and the reader goes on below
            // the WebSocket layer, where nothing is answered.
            peer->silent = true;
            peer->queue.clear();
            // This makes read_loop's pending read fail; read_loop then finds silent set and
            // switches to raw reads.
            beast::get_lowest_layer(ws).cancel();
            break;
        }
        if (ec) peer->closed = true;
      }
      if (peer->closed) break;
      peer->wake.expires_after(std::chrono::hours(1));
      co_await peer->wake.async_wait(tuple_awaitable);
    }
    // Cut the connection and let the reader see the end before the stream goes away.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    while (!peer->reader_done) co_await pause(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mutex);
      // Counted down only after the reader has finished, so open_connections() includes a session
      // until both of its halves are done.
      --open_now;
    }
    changed();
  }

  template <class Ws>
  awaitable<void> read_loop(Ws& ws, std::shared_ptr<Peer> peer) {
    beast::flat_buffer buffer;
    for (;;) {
      // silent is checked before ec because the cancel at the Silence step is itself what makes
      // this read fail.
      auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
      if (peer->silent) {
        // Bytes are read and dropped until the client gives up on the connection.
        std::array<char, 4096> sink{};
        for (;;) {
          auto [raw_ec, raw_n] = co_await beast::get_lowest_layer(ws).async_read_some(net::buffer(sink), tuple_awaitable);
          if (raw_ec) break;
        }
        break;
      }
      if (ec) {
        // Only a Close that the client sent first is counted. The answer to a server Close also
        // ends the read with closed, but server_closing keeps it out.
        if (ec == websocket::error::closed && !peer->server_closing) {
          std::lock_guard lock(mutex);
          ++close_count;
        }
        break;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Binary frames from the client are read but neither logged nor answered.
      if (!ws.got_text()) continue;
      Responder respond;
      {
        std::lock_guard lock(mutex);
        message_log.emplace_back(peer->index, text);
        // The responder is copied under the lock and called outside it, so it may call the
        // server's own locking methods without deadlock.
        respond = responder;
      }
      changed();
      // Answers go to this connection's queue as binary frames, after anything already queued.
      // Without a responder, the answer from answer_to_subscription is used.
      for (auto& message : respond ? respond(peer->index, text) : answer_to_subscription(text))
        peer->queue.push_back(Out{Out::Kind::Binary, std::move(message)});
      peer->wake.cancel();
    }
    // Setting closed and cancelling wake make the writer leave its loop, and reader_done releases
    // its wait after the loop.
    peer->closed = true;
    peer->reader_done = true;
    peer->wake.cancel();
    changed();
  }

  Options options;
  ssl::context tls_ctx{ssl::context::tls_server};
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  std::vector<std::weak_ptr<Peer>> peers;  // server thread only

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  Responder responder;
  // Fault counters that the test thread sets and serve or serve_ws use up, one per upgrade or
  // connection, all under mutex.
  int refusals_left = 0;
  int refusal_status = 403;
  std::string refusal_body;
  int stalls_left = 0;
  int deaf_left = 0;
  std::chrono::milliseconds upgrade_delay{0};
  std::vector<FeedUpgrade> upgrade_log;
  ConnectionTexts message_log;
  std::vector<std::string> pong_log;
  int ping_count = 0;
  int accepted = 0;
  int open_now = 0;
  int close_count = 0;
};

FakeFeedServer::FakeFeedServer() : FakeFeedServer(Options{}) {}
FakeFeedServer::FakeFeedServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeFeedServer::~FakeFeedServer() = default;

std::uint16_t FakeFeedServer::port() const { return impl_->port; }

std::string FakeFeedServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

// The new responder takes effect from the next message read, because read_loop copies it for each
// message.
void FakeFeedServer::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

// Sets rather than adds: a second call replaces what remains of the first, as the stall and deafen
// setters below also do.
void FakeFeedServer::refuse_next_upgrades(int count, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusals_left = count;
  impl_->refusal_status = status;
  impl_->refusal_body = std::move(body);
}

void FakeFeedServer::stall_next_upgrades(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->stalls_left = count;
}

void FakeFeedServer::deafen_next_connections(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->deaf_left = count;
}

void FakeFeedServer::set_upgrade_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrade_delay = delay;
}

using Kind = FakeFeedServer::Impl::Out::Kind;
// The target is chosen when the server thread runs the post, not at the time of the call, so a
// connection accepted in between may receive it.
void FakeFeedServer::push(std::string message) { impl_->send_to_newest({Kind::Binary, std::move(message)}); }
void FakeFeedServer::push_text(std::string text) { impl_->send_to_newest({Kind::Text, std::move(text)}); }
void FakeFeedServer::ping(std::string payload) { impl_->send_to_newest({Kind::Ping, std::move(payload)}); }
void FakeFeedServer::close_connection() { impl_->send_to_newest({Kind::Close, {}}); }
void FakeFeedServer::close_connection(std::uint16_t code, std::string reason) {
  // Packs the code big-endian in front of the reason, the layout that the CloseWith case unpacks.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  impl_->send_to_newest({Kind::CloseWith, payload + reason});
}
void FakeFeedServer::drop_connection() { impl_->send_to_newest({Kind::Drop, {}}); }
void FakeFeedServer::send_garbage() { impl_->send_to_newest({Kind::Garbage, {}}); }
void FakeFeedServer::go_silent() { impl_->send_to_newest({Kind::Silence, {}}); }

// The accessors return copies taken under the lock, so tests can read them while the server keeps
// running.
std::vector<FeedUpgrade> FakeFeedServer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrade_log;
}

std::vector<std::string> FakeFeedServer::messages() const {
  std::lock_guard lock(impl_->mutex);
  return texts_of(impl_->message_log);
}

std::vector<std::string> FakeFeedServer::messages_of(int connection) const {
  std::lock_guard lock(impl_->mutex);
  return texts_of(impl_->message_log, connection);
}

std::vector<std::string> FakeFeedServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pong_log;
}

int FakeFeedServer::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ping_count;
}

int FakeFeedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int FakeFeedServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_now;
}

int FakeFeedServer::close_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_count;
}

// Sleeps on the condition variable that changed() notifies, under the same mutex that guards the
// logs.
bool FakeFeedServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return wait_for_condition(impl_->mutex, impl_->cv, done, timeout);
}

}  // namespace corvex::testing
