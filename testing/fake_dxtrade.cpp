/*
 * Runs an in-process HTTP and WebSocket server on a loopback port that imitates the trading
 * platform. One io_context on its own thread accepts plain or TLS connections, answers HTTP
 * requests from test-set or built-in replies, and upgrades logged-in sessions to a WebSocket that
 * streams length-prefixed frames. Requests, client frames, pings and counters are recorded under
 * one mutex, and each change notifies a condition variable that wait_until waits on. The REST
 * handlers keep sessions, orders, positions, locates and quote subscriptions as state, and hand
 * the frames they produce to push_after_answer or push_to_session, which queue them on matching
 * sockets and wake their writers. Calls made from the test thread, such as push, freeze and the
 * release methods, post their work onto the io thread.
 */
#include "testing/fake_dxtrade.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cmath>
#include <tuple>
#include <deque>
#include <set>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <variant>

namespace corvex::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using net::awaitable;
using net::use_awaitable;
// Makes every co_await return its error code in a tuple instead of throwing, so each coroutine
// checks ec and returns quietly when a socket closes or a timer is cancelled.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

namespace {

// Counts the UTF-16 code units that a UTF-8 string would take, which is what the frame length
// prefix uses. Continuation bytes are skipped, and a lead byte of 0xF0 or above (a four-byte
// sequence) counts as a surrogate pair. For example "é" (two bytes) counts 1, and a four-byte
// character counts 2.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

// ASCII case-insensitive equality, used for header names because HTTP compares them without case;
// strings of different length are never equal.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Draws n characters from the 62 letters and digits with a generator kept per thread; the results
// serve as session ids and auth cookie values.
std::string random_token(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  // sizeof counts the terminating null, so subtracting one keeps the index among the 62 real
  // characters.
  for (std::size_t i = 0; i < n; ++i) out.push_back(kChars[rng() % (sizeof kChars - 1)]);
  return out;
}

// Returns the first value of name in an a=b&c=d query string, percent-decoded and with '+' read as
// a space. A missing name gives an empty string, and so does a name with no '='. Example: the
// query "symbol=AA%20B&x=1" with name "symbol" gives "AA B".
std::string query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (pair.substr(0, pair.find('=')) == name) {
      std::string_view raw = pair.find('=') == std::string_view::npos ? "" : pair.substr(pair.find('=') + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A '%' is decoded only when two more characters follow it; otherwise it is copied as it
        // is.
        if (raw[i] == '%' && i + 2 < raw.size() + 0 && i + 2 <= raw.size() - 1) {
          out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
          // Skips the two hex digits just consumed; the loop's own increment then moves past the
          // second one.
          i += 2;
        } else if (raw[i] == '+') {
          out.push_back(' ');
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Finds a cookie by exact, case-sensitive name in the Cookie header, splitting on ';' and dropping
// leading spaces. For "a=1; JSESSIONID=xyz" and the name "JSESSIONID" it returns "xyz". No header
// or no match gives an empty string, which serve records as no session.
std::string cookie_value(const RecordedRequest& r, std::string_view name) {
  auto header = r.header("Cookie");
  if (!header) return {};
  std::string_view rest = *header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Serialises body as the reply text; the content type and the other fields keep FakeReply's
// defaults.
FakeReply json_reply(nlohmann::json body, int status = 200) {
  FakeReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Wall-clock milliseconds since the epoch, the form in which the streamed orders, quotes and
// locates carry their times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order's next version as the platform reports a fill of all of it at once.
void fill_whole(nlohmann::json& order, double size) {
  // Builds the new version from the stored one and treats a missing version as 1, so the filled
  // copy of a first-version order becomes version 2.
  order["version"] = order.value("version", 1) + 1;
  order["status"] = "COMPLETED";
  order["finalStatus"] = true;
  order["filledQuantity"] = size;
  order["remainingQuantity"] = 0;
  // The fill price is fixed, and it matches the 150 that positions_list reports as cost basis.
  order["averagePrice"] = 150.0;
  order["lastFillTime"] = now_ms();
  // Only the first leg is updated, because every order this file passes in has exactly one leg.
  order["legs"][0]["filledQuantity"] = size;
  order["legs"][0]["remainingQuantity"] = 0;
}

// Work items for a socket's writer in serve_upgrade: a text frame, a ping with a payload, a clean
// close handshake, or an abrupt drop of the TCP connection.
struct PushText {
  std::string text;
};
struct PushPing {
  std::string payload;
};
struct PushClose {};
struct PushDrop {};
using Push = std::variant<PushText, PushPing, PushClose, PushDrop>;

}  // namespace

// Searches the headers in arrival order, so when a name is repeated the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

// Builds a plain reply; the fields not set here, such as content type, delay and pushes, keep
// their defaults.
FakeReply reply_with(int status, std::string body, FakeHeaders headers) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// answer returns this reply exactly as set, so the usual handler does not run, and serve closes
// the connection without writing a response.
FakeReply hang_up_reply() {
  FakeReply r;
  r.hang_up = true;
  return r;
}

// answer runs the usual handler first, so its state changes and stream frames take effect, and
// then serve drops the connection without answering.
FakeReply act_then_hang_up() {
  FakeReply r;
  r.hang_up = true;
  r.act_first = true;
  return r;
}

// serve keeps the connection open and never writes on it, holding it for an hour. When act_first
// is also set, the usual handler's frames are still pushed.
FakeReply silent_reply() {
  FakeReply r;
  r.silent = true;
  return r;
}

// Joins the messages into one frame, each prefixed by its UTF-16 length and '|'; {"ab","c"} gives
// "2|ab1|c". The connect preamble in serve_upgrade uses the same form.
std::string atmosphere_frame(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += std::to_string(utf16_units(m)) + "|" + m;
  return out;
}

// Builds {"type":..,"accountId":..,"body":..} by hand so that body_json goes in verbatim and is
// never parsed. type and the account are JSON-escaped, and an empty account leaves its field out.
std::string ws_message(std::string_view type, std::string_view body_json, std::string_view account_id) {
  std::string out = "{\"type\":" + nlohmann::json(std::string(type)).dump();
  if (!account_id.empty()) out += ",\"accountId\":" + nlohmann::json(std::string(account_id)).dump();
  return out + ",\"body\":" + std::string(body_json) + "}";
}

// Owns the server and all its state. The public FakeDxTrade methods lock mutex to read or set that
// state, while the sockets and timers are used only on ioc's thread.
class FakeDxTrade::Impl {
 public:
  // A server-side session keyed by the JSESSIONID cookie. GET / creates it logged out, a good
  // login marks it logged in, and it holds the account that the switch endpoint last chose.
  struct Session {
    bool logged_in = false;
    std::string account;
  };
  // One accepted WebSocket, shared by its writer loop in serve_upgrade and by its read_loop. peers
  // keeps only weak references to it. wake is a one-hour timer; cancelling it tells the writer
  // that the queue has new items.
  struct Peer {
    explicit Peer(net::any_io_executor ex) : wake(ex) {}
    std::deque<Push> queue;
    net::steady_timer wake;
    std::string session;
    // Set by the reader when it ends, or by the writer on a failed write or a drop; it stops the
    // writer loop and makes pushes skip this socket.
    bool closed = false;
    // Lets the writer wait until read_loop has returned, because the reader uses ws by reference.
    bool reader_done = false;
    // Set by freeze_all; both loops then stop using the socket but leave it open.
    bool frozen = false;
    std::function<void()> stop_io;  // cancels what is under way on the socket, leaving it open
  };

  Impl(FakeDxTrade& o, Options opts) : owner(o), options(std::move(opts)) {
    if (options.tls) {
      ssl_ctx.use_certificate_chain(net::buffer(options.cert_chain_pem));
      ssl_ctx.use_private_key(net::buffer(options.key_pem), ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    net::co_spawn(ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  // Posts the acceptor close to the io thread, where the acceptor lives, then stops the context
  // and joins the thread before the members are destroyed.
  ~Impl() {
    net::post(ioc, [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  // Wakes every wait_until caller so it checks its condition again; it is called after each change
  // to recorded state, with the mutex released.
  void changed() { cv.notify_all(); }

  // Spawns a detached handler for each accepted socket; the loop ends at the first accept error,
  // such as the acceptor closing.
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      if (options.tls)
        net::co_spawn(ioc, serve_tls(std::move(socket)), net::detached);
      else
        net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  // Completes the server handshake and records whether the client reused a TLS session; serve
  // counts that once per connection as a resumption. A failed handshake ends the connection
  // silently.
  awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl_ctx);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return;
    const bool resumed = SSL_session_reused(stream.native_handle()) == 1;
    co_await serve(std::move(stream), resumed);
  }

  // Reads the server-wide freeze flag under the mutex, because freeze_all sets it from a posted
  // handler.
  bool is_frozen() {
    std::lock_guard lock(mutex);
    return frozen;
  }

  // Serves the requests of one keep-alive connection in order. Each request is recorded and
  // answered under the mutex. The reply's flags then decide whether it is held, dropped, delayed,
  // sent as filler or written normally. A WebSocket upgrade hands the stream to serve_upgrade for
  // good.
  template <class Stream>
  awaitable<void> serve(Stream stream, bool resumed = false) {
    beast::flat_buffer buffer;
    bool counted = false;
    for (;;) {
      // A frozen platform never answers. It checks the flag both before and after reading, so a
      // request that arrives during a freeze simply hangs.
      if (is_frozen()) {
        co_await hold();
        co_return;
      }
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
      if (ec) co_return;
      if (is_frozen()) {
        co_await hold();
        co_return;
      }
      RecordedRequest rec;
      rec.arrived = std::chrono::steady_clock::now();
      rec.method = std::string(req.method_string());
      std::string_view target = req.target();
      // The path excludes the query, so replies are keyed by method and bare path.
      rec.path = std::string(target.substr(0, target.find('?')));
      if (auto q = target.find('?'); q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      // The session comes only from the JSESSIONID cookie; a request without that cookie has an
      // empty session.
      rec.session = cookie_value(rec, "JSESSIONID");

      if (websocket::is_upgrade(req)) {
        co_await serve_upgrade(std::move(stream), std::move(req), std::move(rec));
        co_return;
      }
      FakeReply reply;
      {
        std::lock_guard lock(mutex);
        // The connection is counted once, at its first plain request, so a connection that only
        // upgrades is not counted in http_conns.
        if (!counted) {
          counted = true;
          ++http_conns;
          if (resumed) ++resumptions;
        }
        requests.push_back(rec);
        // answer may change sessions, orders and positions, so it runs in the same locked section
        // as the recording.
        reply = answer(rec);
      }
      changed();
      // A platform that acted and never answers still reports on its stream what it did.
      if (reply.silent || reply.hang_up) push_after_answer(rec.session, reply);
      if (reply.silent) {
        co_await hold();
        co_return;
      }
      // Returns before writing anything, so the client sees the connection close with no response.
      if (reply.hang_up) co_return;
      // The delay comes after the request has already been acted on, so a client that times out
      // has still changed the platform's state.
      if (reply.delay.count() > 0) {
        net::steady_timer t(ioc, reply.delay);
        co_await t.async_wait(tuple_awaitable);
      }
      // Filler and endless bodies close the connection once written, so the loop ends here.
      if (reply.filler_bytes > 0 || reply.endless) {
        co_await write_filler(stream, reply, req.version());
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
      // Stream frames follow the written answer, so the client gets the response before the stream
      // reports what happened. This runs even when the write failed.
      push_after_answer(rec.session, reply);
      // The loop goes on only when the write succeeded and the client asked to keep the
      // connection.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // A body written piece by piece and never held whole; the connection closes after it.
  template <class Stream>
  awaitable<void> write_filler(Stream& stream, const FakeReply& reply, unsigned version) {
    // An endless body stops after 2^30 bytes (1 GiB) of chunks, and the connection is then held
    // open without a terminating chunk.
    constexpr std::uint64_t kEndlessCap = std::uint64_t{1} << 30;
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::content_type, reply.content_type);
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    // Endless bodies use chunked encoding because they declare no length; filler bodies declare
    // their exact length up front.
    if (reply.endless)
      res.chunked(true);
    else
      res.content_length(reply.filler_bytes);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> head{res};
    auto [hec, hn] = co_await http::async_write_header(stream, head, tuple_awaitable);
    if (hec) co_return;
    // One 64 KiB block of 'x' is reused for every write, and the last write takes only what is
    // left. For example, 100000 filler bytes go out as 65536 and then 34464.
    const std::string piece(64 * 1024, 'x');
    std::uint64_t left = reply.endless ? kEndlessCap : reply.filler_bytes;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      beast::error_code ec;
      if (reply.endless)
        std::tie(ec, std::ignore) =
            co_await net::async_write(stream, http::make_chunk(net::buffer(piece.data(), n)), tuple_awaitable);
      else
        std::tie(ec, std::ignore) = co_await net::async_write(stream, net::buffer(piece.data(), n), tuple_awaitable);
      if (ec) co_return;
      left -= n;
    }
    // The endless case never sends the final chunk, so the client sees a body that never ends.
    if (reply.endless) co_await hold();
  }

  // Parks the coroutine for an hour, which outlasts a test; stopping the context in the destructor
  // ends it sooner.
  awaitable<void> hold() {
    net::steady_timer t(ioc, std::chrono::hours(1));
    co_await t.async_wait(tuple_awaitable);
  }

  // Decides under the mutex how to treat one upgrade, in fixed priority: a pending silence, then a
  // refusal status, then pending redirects, then the login check. Each silence, refusal or
  // redirect is used up by one upgrade. Refusals, redirects and unauthorised upgrades get a plain
  // HTTP response, and then the connection closes.
  template <class Stream>
  awaitable<void> serve_upgrade(Stream stream, http::request<http::string_body> req, RecordedRequest rec) {
    enum class Plan { Accept, Redirect, Refuse, Silence, Unauthorized } plan = Plan::Accept;
    std::string location;
    int refuse = 0;
    Session session;
    {
      std::lock_guard lock(mutex);
      upgrade_requests.push_back(rec);
      if (silence_next) {
        silence_next = false;
        plan = Plan::Silence;
      } else if (refuse_status) {
        refuse = *refuse_status;
        refuse_status.reset();
        plan = Plan::Refuse;
      } else if (redirects_left > 0) {
        --redirects_left;
        ++redirect_counter;
        // Redirects point back at this server unless the test gave a base. The hop number and the
        // original query are appended, so the second redirect of a request with query q goes to
        // base/client/connector?hop=2&q.
        const std::string base = redirect_base.empty() ? "ws://127.0.0.1:" + std::to_string(port) : redirect_base;
        location = base + "/client/connector?hop=" + std::to_string(redirect_counter) + "&" + rec.query;
        plan = Plan::Redirect;
      } else if (auto it = sessions.find(rec.session); it == sessions.end() || !it->second.logged_in) {
        plan = Plan::Unauthorized;
      } else {
        session = it->second;
      }
    }
    changed();
    if (plan == Plan::Silence) {
      co_await hold();
      co_return;
    }
    if (plan != Plan::Accept) {
      http::response<http::string_body> res{plan == Plan::Redirect       ? http::status::found
                                            : plan == Plan::Unauthorized ? http::status::unauthorized
                                                                         : static_cast<http::status>(refuse),
                                            req.version()};
      if (plan == Plan::Redirect) res.set(http::field::location, location);
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, tuple_awaitable);
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    auto peer = std::make_shared<Peer>(ioc.get_executor());
    peer->session = rec.session;
    // Lets freeze_all cancel pending reads and writes on the TCP layer while leaving the socket
    // open; it refers to ws by reference.
    peer->stop_io = [&ws] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).cancel(ignored);
    };
    // Records pong payloads and counts client pings as Beast reports control frames during reads;
    // Beast itself answers the pings.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      {
        std::lock_guard lock(mutex);
        if (kind == websocket::frame_type::pong)
          pong_payloads.emplace_back(payload);
        else if (kind == websocket::frame_type::ping)
          ++client_pings;
      }
      changed();
    });
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    // index numbers the opened sockets from 0 and is passed to a test-set snapshot function, so
    // each connection can get a different snapshot.
    int index = 0;
    std::vector<std::string> frames;
    {
      std::lock_guard lock(mutex);
      index = opened++;
      ++open_now;
      peers.push_back(peer);
      // The first frame carries the tracking id with a fixed suffix, and the snapshot frames
      // follow it.
      frames.push_back(atmosphere_frame({owner.tracking_id + "|0|X|"}));
      // The snapshot is built while the platform's lock is held; default_snapshot relies on that
      // when it reads positions.
      auto snap = owner.snapshot ? owner.snapshot(session.account, index) : owner.default_snapshot(session.account);
      frames.insert(frames.end(), snap.begin(), snap.end());
    }
    changed();
    // These frames are written only when the loop below starts, which happens after read_loop is
    // spawned.
    for (const auto& f : frames) peer->queue.push_back(PushText{f});

    // The reader runs as its own coroutine and holds ws by reference, which is why the writer must
    // wait for reader_done before it returns.
    net::co_spawn(ioc, read_loop(ws, peer), net::detached);
    bool dropped = false;
    // Drains the queue in order, then sleeps on wake until push_to_session, post_push, freeze_all
    // or the reader cancels the timer.
    while (!peer->closed && !peer->frozen) {
      while (!peer->queue.empty() && !peer->closed) {
        Push p = std::move(peer->queue.front());
        peer->queue.pop_front();
        if (auto* t = std::get_if<PushText>(&p)) {
          ws.text(true);
          auto [ec, n] = co_await ws.async_write(net::buffer(t->text), tuple_awaitable);
          if (ec) peer->closed = true;
        } else if (auto* ping = std::get_if<PushPing>(&p)) {
          auto [ec] = co_await ws.async_ping(websocket::ping_data(ping->payload.c_str()), tuple_awaitable);
          if (ec) peer->closed = true;
        } else if (std::holds_alternative<PushClose>(p)) {
          // A clean close leaves closed false here; the reader then sees the close and sets the
          // flag.
          co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
        } else {
          // A drop closes the TCP layer without a close frame, so the client sees the connection
          // vanish.
          beast::error_code ignored;
          beast::get_lowest_layer(ws).close(ignored);
          peer->closed = true;
          dropped = true;
        }
      }
      if (peer->closed || peer->frozen) break;
      // The hour-long wait is only a sleep until cancelled. Its error code is ignored, and the
      // loop checks the flags again.
      peer->wake.expires_after(std::chrono::hours(1));
      co_await peer->wake.async_wait(tuple_awaitable);
    }
    if (peer->frozen) {
      // The socket stays open and silent for as long as this platform lives.
      while (!peer->reader_done) {
        net::steady_timer t(ioc, std::chrono::milliseconds(5));
        co_await t.async_wait(tuple_awaitable);
      }
      // Clearing stop_io before the long hold means a later freeze_all no longer calls into this
      // socket.
      peer->stop_io = nullptr;
      co_await hold();
      co_return;
    }
    // Let the reader see the end before the stream goes away.
    while (!peer->reader_done) {
      // Closing the TCP layer makes the pending read fail, which lets the reader finish.
      if (!dropped) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        dropped = true;
      }
      net::steady_timer t(ioc, std::chrono::milliseconds(5));
      co_await t.async_wait(tuple_awaitable);
    }
    {
      // open_now drops only after the reader has ended, so when sockets_open reaches zero both
      // loops have finished.
      std::lock_guard lock(mutex);
      --open_now;
    }
    changed();
  }

  // Reads client messages until an error, recording text frames and counting close frames. On exit
  // it marks the peer closed and cancels wake so that the writer leaves its loop.
  template <class Ws>
  awaitable<void> read_loop(Ws& ws, std::shared_ptr<Peer> peer) {
    beast::flat_buffer buf;
    for (;;) {
      // A read that finished just before the freeze cancelled the socket's work is not the last
      // one: without this check the next read would go on answering the client's Pings.
      if (peer->frozen) {
        peer->reader_done = true;
        co_return;
      }
      auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
      // An error while frozen comes from stop_io's cancel, not from the client, so the reader ends
      // without marking the peer closed.
      if (ec && peer->frozen) {
        peer->reader_done = true;
        co_return;
      }
      if (ec) {
        // websocket::error::closed means the client sent a close frame, so it is counted as a
        // clean close.
        if (ec == websocket::error::closed) {
          std::lock_guard lock(mutex);
          ++closes;
        }
        break;
      }
      if (ws.got_text()) {
        std::lock_guard lock(mutex);
        // Binary frames are read but not recorded.
        client_frames.push_back(beast::buffers_to_string(buf.data()));
      }
      buf.consume(buf.size());
      changed();
    }
    peer->closed = true;
    peer->reader_done = true;
    peer->wake.cancel();
    changed();
  }

  // ---- REST ----

  void push_to_session(const std::string& session, const std::vector<std::string>& frames) {
    // Queues the frames on every live socket of the session, not just one, and cancels each
    // socket's wake timer so its writer sends them. Sockets of other sessions, closed sockets and
    // expired entries get nothing.
    for (auto& weak : peers) {
      auto peer = weak.lock();
      if (!peer || peer->closed || peer->session != session) continue;
      for (const auto& f : frames) peer->queue.push_back(PushText{f});
      peer->wake.cancel();
    }
  }

  // Does nothing when there are no then_push frames. While hold_order_updates is set, the frames
  // and the position follow-up are stored in held_updates for release_order_updates; otherwise
  // they go out at once.
  void push_after_answer(const std::string& session, const FakeReply& reply) {
    if (reply.then_push.empty()) return;
    {
      std::lock_guard lock(mutex);
      if (owner.hold_order_updates)
        held_updates.push_back(HeldUpdate{session, reply.then_push, reply.then_positions_of});
      else
        push_updates(session, reply.then_push, reply.then_positions_of);
    }
    changed();
  }

  // Called with the mutex held, on the io thread. The order updates go out now; the account's
  // positions follow on the platform's own schedule, later.
  void push_updates(const std::string& session, const std::vector<std::string>& frames,
                    const std::optional<std::string>& positions_of) {
    push_to_session(session, frames);
    if (positions_of) schedule_positions(session, *positions_of);
  }

  // The account's positions as the platform holds them; every account starts with 100 AAPL.
  std::map<std::string, double>& positions_of(const std::string& account) {
    // try_emplace creates an account's map the first time it is touched, so even a read through
    // position() seeds the 100 AAPL.
    auto [it, fresh] = positions.try_emplace(account);
    if (fresh) it->second["AAPL"] = 100;
    return it->second;
  }

  // Called with the mutex held. AAPL's position keeps the code "P-{account}" that closes it.
  nlohmann::json positions_list(const std::string& account) {
    // Zero quantities are left out, so a closed position disappears from the list. Other symbols
    // get the code "P-{account}-{symbol}"; for example, MSFT on account A1 gives "P-A1-MSFT".
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [symbol, quantity] : positions_of(account)) {
      if (quantity == 0) continue;
      const std::string code = symbol == "AAPL" ? "P-" + account : "P-" + account + "-" + symbol;
      list.push_back({{"accountId", account},
                      {"positionKey", {{"instrumentId", 4242}, {"positionCode", code}}},
                      {"symbol", symbol},
                      {"quantity", quantity},
                      {"cost", 150.0 * quantity},
                      {"costBasis", 150.0}});
    }
    return list;
  }
  // Wraps the current list in one POSITIONS frame for the account. The frame is built at send
  // time, so it shows the positions as they are then, not as they were when the order filled.
  std::string positions_frame(const std::string& account) {
    return atmosphere_frame({ws_message("POSITIONS", positions_list(account).dump(), account)});
  }

  // Called with the mutex held, on the io thread.
  void schedule_positions(const std::string& session, const std::string& account) {
    // The delay is read now, so a later change to positions_delay does not affect updates already
    // scheduled. When the timer fires, a set hold_position_updates stores the update for
    // release_position_updates; otherwise the frame goes out then.
    const auto delay = owner.positions_delay;
    net::co_spawn(
        ioc,
        [this, session, account, delay]() -> awaitable<void> {
          net::steady_timer t(ioc, delay);
          co_await t.async_wait(tuple_awaitable);
          {
            std::lock_guard lock(mutex);
            if (owner.hold_position_updates)
              held_positions.emplace_back(session, account);
            else
              push_to_session(session, {positions_frame(account)});
          }
          changed();
        },
        net::detached);
  }

  // Called with the mutex held, on the io thread.
  FakeReply answer(const RecordedRequest& r) {
    // Replies set by tests are keyed by method and bare path. Queued one-shot replies are used
    // first, one per request; then a fixed reply; and only then the usual handler.
    const auto key = std::make_pair(r.method, r.path);
    std::optional<FakeReply> set;
    if (auto it = one_shot.find(key); it != one_shot.end() && !it->second.empty()) {
      set = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto fixed_it = fixed.find(key); fixed_it != fixed.end()) {
      set = fixed_it->second;
    }
    if (!set) return usual_answer(r);
    // A set reply without act_first replaces the handler completely, so sessions, orders and
    // positions stay untouched.
    if (!set->act_first) return *set;
    // The platform does what was asked, then its answer is late, lost or never sent.
    FakeReply acted = usual_answer(r);
    acted.delay = set->delay;
    acted.silent = set->silent;
    acted.hang_up = set->hang_up;
    acted.then_push.insert(acted.then_push.end(), set->then_push.begin(), set->then_push.end());
    return acted;
  }

  // Called with the mutex held, on the io thread.
  FakeReply usual_answer(const RecordedRequest& r) {

    // GET / reuses a known session or starts a new one on the initial account. It serves a page
    // whose meta tag carries the CSRF token that the API checks below.
    if (r.method == "GET" && r.path == "/") {
      std::string id = r.session;
      if (id.empty() || !sessions.contains(id)) {
        id = random_token(32);
        sessions[id] = Session{false, owner.initial_account};
      }
      FakeReply page;
      page.content_type = "text/html; charset=utf-8";
      page.headers.emplace_back("Set-Cookie", "JSESSIONID=" + id + "; Path=/; Secure; HttpOnly");
      page.body = "<!DOCTYPE html><html><head><title>Trading</title><meta name=\"csrf\" content=\"" +
                  owner.csrf_token + "\"></head><body><div id=\"app\"></div></body></html>";
      return page;
    }
    auto session = sessions.find(r.session);
    if (r.method == "POST" && r.path == "/api/auth/login") {
      // Login needs the cookie from GET / first. Wrong credentials still get status 200, with
      // successful set to false in the body.
      if (session == sessions.end()) return json_reply({{"error", "No session"}}, 401);
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      const bool ok = body.is_object() && body.value("username", "") == owner.username &&
                      body.value("password", "") == owner.password;
      if (!ok) return json_reply({{"loginInfoTO", {{"successful", false}, {"message", "Invalid credentials"}}}});
      session->second.logged_in = true;
      FakeReply reply = json_reply({{"loginInfoTO", {{"successful", true}, {"username", owner.username}}}});
      reply.headers.emplace_back("Set-Cookie", "DXAUTH=" + random_token(40) + "; Path=/; Secure; HttpOnly");
      reply.headers.emplace_back("Set-Cookie", "lang=en; Path=/");
      return reply;
    }
    // The checks run in this order: a path outside /api/ gives 404, then a session that is missing
    // or not logged in gives 401, then a missing or wrong X-CSRF-Token gives 403.
    if (!r.path.starts_with("/api/")) return json_reply({{"error", "Not found"}}, 404);
    if (session == sessions.end() || !session->second.logged_in) return json_reply({{"error", "Unauthorized"}}, 401);
    if (r.header("X-CSRF-Token").value_or("") != owner.csrf_token)
      return json_reply({{"error", "CSRF token mismatch"}}, 403);
    Session& s = session->second;

    if (r.method == "POST" && r.path == "/api/accounts/switch") {
      // The account must be among owner.accounts. Switching to the current account answers 409 and
      // pushes nothing. Otherwise the session moves, and after_switch's frames, if that function
      // is set, go to the session's sockets.
      const std::string id = query_param(r.query, "accountId");
      bool known = false;
      for (const auto& a : owner.accounts) known = known || a.id == id;
      if (!known) return json_reply({{"error", "Unknown account " + id}}, 400);
      if (id == s.account) return json_reply({{"message", "Already on account"}}, 409);
      s.account = id;
      if (owner.after_switch) push_to_session(r.session, owner.after_switch(id));
      return json_reply(nlohmann::json::object());
    }
    // Answers with fixed metrics whatever the body holds.
    if (r.method == "POST" && r.path == "/api/prospectiveMetrics/orders/single")
      return json_reply({{"resultingBP", 250.5}, {"estimatedBPEffect", -1234.5}, {"metrics", {{"potentialDayTrader", false}}}});
    if (r.method == "POST" && r.path == "/api/orders/single") {
      auto order = nlohmann::json::parse(r.body, nullptr, false);
      // Every POST here takes the next id, even when the body is not a usable order. Such a body
      // gets only the id and requestId back, with no stream frames.
      const int id = ++order_counter;
      if (order.is_object() && order.contains("legs") && order["legs"].is_array() && !order["legs"].empty() &&
          order["legs"][0].is_object()) {
        // The platform reports a new order as working, unfilled, in its first version; the
        // quantity keeps the sign it was sent with (negative for a sell).
        const nlohmann::json& leg = order["legs"][0];
        const std::string symbol = leg.value("symbol", "");
        const nlohmann::json quantity = order.contains("quantity") ? order["quantity"] : nlohmann::json(0);
        // size is the absolute quantity. A non-numeric quantity gives 0, and such an order is not
        // filled below.
        const double size = quantity.is_number() ? std::abs(quantity.get<double>()) : 0.0;
        nlohmann::json streamed_leg = {{"instrument", symbol},
                                       {"positionEffect", leg.value("positionEffect", "")},
                                       {"legRatio", 1},
                                       {"quantity", size},
                                       {"filledQuantity", 0},
                                       {"remainingQuantity", size}};
        // The order carries the request's id as its client order id.
        nlohmann::json streamed = {{"orderId", id},
                                   {"orderChainId", "chain-" + std::to_string(id)},
                                   {"clientOrderId", order.value("requestId", "")},
                                   {"version", 1},
                                   {"type", order.value("orderType", "")},
                                   {"status", "WORKING"},
                                   {"instruments", {{symbol, 1}}},
                                   {"quantity", quantity},
                                   {"filledQuantity", 0},
                                   {"remainingQuantity", size},
                                   {"timeInForce", order.value("timeInForce", "")},
                                   {"createdTime", now_ms()},
                                   {"finalStatus", false},
                                   {"legs", nlohmann::json::array({streamed_leg})}};
        if (order.contains("limitPrice")) {
          streamed["limitPrice"] = order["limitPrice"];
          streamed["legs"][0]["price"] = order["limitPrice"];
        }
        auto frame = [&](const nlohmann::json& o) {
          return atmosphere_frame({ws_message("ORDERS", nlohmann::json::array({o}).dump(), s.account)});
        };
        // The platform answers the request first and lists the order on its stream after.
        FakeReply reply =
            json_reply({{"orderId", id}, {"requestId", order.value("requestId", "")}});
        reply.then_push.push_back(frame(streamed));
        // Only MARKET orders fill; orders of other types stay WORKING in placed until they are
        // cancelled.
        if (order.value("orderType", "") == "MARKET" && quantity.is_number()) {
          // A market order fills at once, whole; the position moves with it, and the platform
          // reports the position later, on its own schedule.
          fill_whole(streamed, size);
          reply.then_push.push_back(frame(streamed));
          // The position moves by the signed quantity, so a sell of -30 on a holding of 100 AAPL
          // leaves 70.
          positions_of(s.account)[symbol] += quantity.get<double>();
          reply.then_positions_of = s.account;
        }
        // placed keeps the last version pushed, keyed by chain id, so a cancel can build the next
        // version. A filled market order is stored as COMPLETED and so cannot be cancelled.
        placed[streamed["orderChainId"].get<std::string>()] = PlacedOrder{streamed, s.account};
        return reply;
      }
      return json_reply({{"orderId", id}, {"requestId", order.is_object() ? order.value("requestId", "") : ""}});
    }
    if (r.method == "DELETE" && r.path == "/api/orders/cancel") {
      FakeReply reply = json_reply({{"status", "OK"}});
      // Cancel answers OK whether or not the chain id matched. Only a known order that is still
      // WORKING yields a CANCELED version. That version is pushed to the session making the
      // request but carries the account that placed the order.
      auto order = placed.find(query_param(r.query, "orderChainId"));
      if (order != placed.end() && order->second.body.value("status", "") == "WORKING") {
        // The platform reports the cancel as a new version of the order, finished, nothing left.
        nlohmann::json& o = order->second.body;
        o["version"] = o.value("version", 1) + 1;
        o["status"] = "CANCELED";
        o["finalStatus"] = true;
        o["remainingQuantity"] = 0;
        reply.then_push.push_back(
            atmosphere_frame({ws_message("ORDERS", nlohmann::json::array({o}).dump(), order->second.account)}));
      }
      return reply;
    }
    if (r.method == "POST" && r.path == "/api/positions/close") {
      FakeReply reply = json_reply({{"status", "OK"}});
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      const nlohmann::json key = body.is_object() ? body.value("positionKey", nlohmann::json::object()) : nlohmann::json();
      const std::string code = key.is_object() ? key.value("positionCode", "") : "";
      // The account's AAPL position (default_snapshot's): closed by a market order for its whole
      // quantity, which fills at once; the platform reports the flat position later.
      double& held = positions_of(s.account)["AAPL"];
      // Only the current account's AAPL code closes anything, and only while that position is not
      // flat; anything else answers OK with no frames.
      if (code != "P-" + s.account || held == 0) return reply;
      const double size = std::abs(held);
      // The closing order carries the opposite sign, so a holding of 100 gives -100. The position
      // is set to zero before any frame goes out.
      const double signed_quantity = -held;
      held = 0;
      // Close orders get the chain ids close-1, close-2 and so on, with order ids offset by
      // close_counter. They are not put in placed, so they cannot be cancelled.
      const std::string chain = "close-" + std::to_string(++close_counter);
      nlohmann::json leg = {{"instrument", "AAPL"}, {"positionEffect", "CLOSE"}, {"legRatio", 1}, {"quantity", size},
                            {"filledQuantity", 0}, {"remainingQuantity", size}};
      nlohmann::json order = {{"orderId", 700000 + close_counter}, {"orderChainId", chain}, {"version", 1},
                              {"type", "MARKET"}, {"status", "WORKING"}, {"instruments", {{"AAPL", 1}}},
                              {"quantity", signed_quantity}, {"filledQuantity", 0}, {"remainingQuantity", size},
                              {"timeInForce", "DAY"}, {"createdTime", now_ms()}, {"finalStatus", false},
                              {"legs", nlohmann::json::array({leg})}};
      auto frame = [&](const nlohmann::json& o) {
        return atmosphere_frame({ws_message("ORDERS", nlohmann::json::array({o}).dump(), s.account)});
      };
      reply.then_push.push_back(frame(order));
      fill_whole(order, size);
      reply.then_push.push_back(frame(order));
      reply.then_positions_of = s.account;
      return reply;
    }
    if (r.method == "GET" && r.path == "/api/suggest/multiasset") {
      const std::string text = query_param(r.query, "text");
      nlohmann::json suggests = nlohmann::json::array();
      const nlohmann::json all = nlohmann::json::array(
          {{{"id", 123}, {"name", "AAPL"}, {"description", "Apple Inc."}, {"type", "STOCK"}, {"exchange", "NASDAQ"},
            {"tickSize", 0.01}},
           {{"id", "A-9"}, {"name", "AMD"}, {"type", "STOCK"}, {"tickSize", 0.01}},
           {{"id", 77}, {"name", "SPY"}, {"description", "SPDR S&P 500"}, {"type", "ETF"}, {"exchange", "ARCA"},
            {"tickSize", 0.01}}});
      // Matches by name prefix, with case, and an empty text matches nothing; for example, "A"
      // gives AAPL and AMD.
      for (const auto& s2 : all)
        if (!text.empty() && s2["name"].get<std::string>().starts_with(text)) suggests.push_back(s2);
      return json_reply({{"root", {{"suggests", suggests}}}});
    }
    if (r.method == "GET" && r.path == "/api/instruments/info") {
      const std::string symbol = query_param(r.query, "symbol");
      nlohmann::json fields = {{"industry", "Technology"}, {"sector", "Hardware"}};
      // Test-supplied fields for the symbol are merged over the two defaults, so they can also
      // replace industry or sector.
      if (auto extra = owner.instrument_fields.find(symbol); extra != owner.instrument_fields.end())
        for (const auto& [name, value] : extra->second) fields[name] = value;
      return json_reply({{"id", 4242},
                         {"symbol", symbol},
                         {"description", symbol + " common stock"},
                         {"type", "STOCK"},
                         {"currency", "USD"},
                         {"precision", 2},
                         {"pipsSize", 0.01},
                         {"lotSize", 1.0},
                         {"additionalFields", fields}});
    }
    if (r.method == "PUT" && r.path == "/api/marketdata") {
      // Subscriptions are tracked per session from the body's symbolsToAdd and symbolsToRemove
      // lists; the answer is an empty object either way.
      update_quoted(r.session, r.body);
      return json_reply(nlohmann::json::object());
    }
    if (r.method == "PUT" && (r.path == "/api/instruments/subscribeInstrumentSymbols" ||
                              r.path == "/api/marketdepth" || r.path == "/api/timeandsale" ||
                              r.path == "/api/users/settings"))
      return json_reply(nlohmann::json::object());
    if (r.method == "POST" && r.path == "/api/orders/historyToOrders") {
      // Order history is replayed as the frames that the test's function returns for the session's
      // current account; without that function nothing is pushed.
      if (owner.order_history) push_to_session(r.session, owner.order_history(s.account));
      return json_reply(nlohmann::json::object());
    }
    if (r.method == "POST" && r.path == "/api/shortlocate/issue") {
      const std::string id = "L" + std::to_string(++locate_counter);
      const std::string symbol = query_param(r.query, "symbol");
      // The "0" prefix makes a missing quantity parse as 0. PENDING and then QUOTED for the full
      // quantity are queued on the stream during answering, not after the reply as then_push
      // frames are.
      const std::int64_t quantity = std::stoll("0" + query_param(r.query, "quantity"));
      const std::int64_t t = now_ms();
      locates[id] = {symbol, quantity, t};
      push_to_session(
          r.session,
          {atmosphere_frame({ws_message("SHORT_LOCATE_UPDATE",
                                        nlohmann::json({{"id", id},
                                                        {"symbol", symbol},
                                                        {"requestedQuantity", quantity},
                                                        {"status", "PENDING"},
                                                        {"createdTime", t}})
                                            .dump())}),
           atmosphere_frame({ws_message("SHORT_LOCATE_UPDATE",
                                        nlohmann::json({{"id", id},
                                                        {"symbol", symbol},
                                                        {"requestedQuantity", quantity},
                                                        {"status", "QUOTED"},
                                                        {"availableQuantity", quantity},
                                                        {"ratePerShare", 0.02},
                                                        {"createdTime", t}})
                                            .dump())})});
      return json_reply({{"status", "OK"}, {"locateId", id}});
    }
    if (r.method == "POST" && (r.path == "/api/shortlocate/accept" || r.path == "/api/shortlocate/decline")) {
      const bool accept = r.path.ends_with("accept");
      // Accept and decline name the locate with different query parameters.
      const std::string id = query_param(r.query, accept ? "shortLocateOrderId" : "locateId");
      auto locate = locates.find(id);
      // An unknown id answers status 200 with FAILED in the body, not an HTTP error.
      if (locate == locates.end()) return json_reply({{"status", "FAILED"}, {"message", "Unknown locate " + id}});
      // The platform restates the whole request with its new status; an accepted locate keeps
      // the quote it was accepted at.
      nlohmann::json update = {{"id", id},
                               {"symbol", locate->second.symbol},
                               {"requestedQuantity", locate->second.quantity},
                               {"status", accept ? "ACCEPTED" : "DECLINED"},
                               {"createdTime", locate->second.created_ms}};
      if (accept) {
        update["availableQuantity"] = locate->second.quantity;
        update["ratePerShare"] = 0.02;
      }
      push_to_session(r.session, {atmosphere_frame({ws_message("SHORT_LOCATE_UPDATE", update.dump())})});
      return json_reply({{"status", "OK"}});
    }
    return json_reply({{"error", "Not found"}}, 404);
  }

  // ---- quotes ----

  struct Quoted {
    std::string symbol;
    std::chrono::steady_clock::time_point next_due;
    std::int64_t ticks = 0;
  };

  // One second divided by quotes_per_second, with the rate floored at 1; for example, 4 per second
  // gives 250 ms.
  std::chrono::nanoseconds quote_period() const {
    return std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(1, owner.quotes_per_second);
  }

  // Called with the mutex held, on the io thread. A body the platform cannot read changes nothing.
  void update_quoted(const std::string& session, const std::string& body) {
    // With a zero or negative rate, subscriptions are not even recorded.
    if (owner.quotes_per_second <= 0) return;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return;
    auto& list = quoted[session];
    auto names = [&](const char* key) {
      std::vector<std::string> out;
      if (auto it = j.find(key); it != j.end() && it->is_array())
        for (const auto& v : *it)
          if (v.is_string()) out.push_back(v.get<std::string>());
      return out;
    };
    // Removals come before additions, so a symbol in both lists ends up subscribed with a fresh
    // phase.
    for (const auto& gone : names("symbolsToRemove"))
      std::erase_if(list, [&](const Quoted& q) { return q.symbol == gone; });
    const auto now = std::chrono::steady_clock::now();
    for (auto& symbol : names("symbolsToAdd")) {
      // A symbol already quoted for this session keeps its current schedule.
      if (std::ranges::any_of(list, [&](const Quoted& q) { return q.symbol == symbol; })) continue;
      // Phases spread by the golden ratio: however many symbols come, their ticks stay apart.
      const double phase = std::fmod(static_cast<double>(++quoted_added) * 0.6180339887, 1.0);
      // The first tick is offset into the period by the phase. quoted_added is shared by all
      // sessions, so the phases spread across every subscription.
      const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(quote_period() * phase);
      list.push_back(Quoted{std::move(symbol), now + offset, 0});
    }
    // One quote loop serves all sessions. The first subscription starts it, and it runs until the
    // context stops.
    if (!quoting) {
      quoting = true;
      net::co_spawn(ioc, quote_loop(), net::detached);
    }
  }

  // Wakes every millisecond and, under the mutex, queues one QUOTE frame for each due symbol to
  // that symbol's session. While frozen it keeps waking but sends nothing and leaves next_due
  // untouched.
  awaitable<void> quote_loop() {
    net::steady_timer t(ioc);
    for (;;) {
      t.expires_after(std::chrono::milliseconds(1));
      auto [ec] = co_await t.async_wait(tuple_awaitable);
      if (ec) co_return;
      std::lock_guard lock(mutex);
      if (frozen) continue;
      const auto now = std::chrono::steady_clock::now();
      const auto period = quote_period();
      for (auto& [session, list] : quoted) {
        for (auto& q : list) {
          if (q.next_due > now) continue;
          // A platform that fell behind skips the ticks it missed rather than bursting them.
          q.next_due += period;
          // For example, with a 250 ms period, a symbol due at t but checked at t+600 ms moves to
          // t+250, which is still behind, so it is reset to t+850.
          if (q.next_due <= now) q.next_due = now + period;
          ++q.ticks;
          // The bid walks in steps of 0.07 within 100.00 to 100.49: tick 1 gives 100.07 and tick 8
          // gives 100.06. The ask is a cent above and the mark half a cent above.
          const double bid = 100.0 + static_cast<double>((q.ticks * 7) % 50) / 100.0;
          const nlohmann::json quote = nlohmann::json::array(
              {{{"symbol", q.symbol}, {"bid", bid}, {"ask", bid + 0.01}, {"markPrice", bid + 0.005}, {"date", now_ms()}}});
          push_to_session(session, {atmosphere_frame({ws_message("QUOTE", quote.dump())})});
          // Counts every quote frame queued, across all sessions.
          ++quotes_total;
        }
      }
    }
  }

  // Runs on the io thread and gives the item only to the most recently opened socket that is still
  // live. When no socket is live, the item is discarded.
  void post_push(Push p) {
    net::post(ioc, [this, p = std::move(p)]() mutable {
      std::lock_guard lock(mutex);
      for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
        auto peer = it->lock();
        if (!peer || peer->closed) continue;
        peer->queue.push_back(std::move(p));
        peer->wake.cancel();
        return;
      }
    });
  }

  // Freezes the whole platform. New requests and upgrades go unanswered, the quote loop sends
  // nothing, and each live socket stops reading and writing but stays open.
  void freeze_all() {
    net::post(ioc, [this] {
      std::lock_guard lock(mutex);
      frozen = true;
      for (auto& weak : peers) {
        auto peer = weak.lock();
        if (!peer || peer->closed) continue;
        peer->frozen = true;
        if (peer->stop_io) peer->stop_io();
        peer->wake.cancel();
      }
    });
  }

  FakeDxTrade& owner;
  Options options;
  net::io_context ioc;
  ssl::context ssl_ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  // The ephemeral port that the OS chose, set in the constructor.
  std::uint16_t port = 0;
  std::thread thread;

  // Guards every field below; both the io thread and the test thread take it.
  mutable std::mutex mutex;
  // Notified by changed(); wait_until waits on it in short slices.
  mutable std::condition_variable_any cv;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedRequest> upgrade_requests;
  std::vector<std::string> client_frames;
  std::vector<std::string> pong_payloads;
  // Sockets accepted in total, which also supplies each socket's snapshot index; open_now counts
  // the sockets whose loops are still running.
  int opened = 0;
  int open_now = 0;
  int http_conns = 0;
  int resumptions = 0;
  int client_pings = 0;
  int closes = 0;
  std::map<std::string, Session> sessions;
  // Replies used on every matching request until they are cleared.
  std::map<std::pair<std::string, std::string>, FakeReply> fixed;
  // Replies used once each, in order, before the fixed reply or the usual answer.
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> one_shot;
  int redirects_left = 0;
  int redirect_counter = 0;
  std::string redirect_base;
  // Status for the next upgrade only; it is reset once used.
  std::optional<int> refuse_status;
  bool silence_next = false;
  bool frozen = false;
  // Held weakly, so a socket whose coroutines have ended expires. Entries are only ever appended,
  // and lookups skip the expired ones.
  std::vector<std::weak_ptr<Peer>> peers;
  int order_counter = 0;
  struct PlacedOrder {
    nlohmann::json body;  // as last pushed
    std::string account;
  };
  std::map<std::string, PlacedOrder> placed;  // by chain id
  std::map<std::string, std::map<std::string, double>> positions;  // by account, then symbol
  int close_counter = 0;
  struct HeldUpdate {
    std::string session;
    std::vector<std::string> frames;
    std::optional<std::string> positions_of;
  };
  // Order frames waiting for release_order_updates, in the order their requests were answered.
  std::vector<HeldUpdate> held_updates;
  std::vector<std::pair<std::string, std::string>> held_positions;  // session, account
  int locate_counter = 0;
  std::map<std::string, std::vector<Quoted>> quoted;  // by session
  int quoted_added = 0;
  int quotes_total = 0;
  // Set once the quote loop has been spawned, so the loop is started only once.
  bool quoting = false;
  struct Locate {
    std::string symbol;
    std::int64_t quantity = 0;
    std::int64_t created_ms = 0;
  };
  std::map<std::string, Locate> locates;
};

// Clears hold_order_updates and sends what was held, in order, under the mutex on the io thread.
// Held position follow-ups are scheduled only now, so their usual delay counts from the release.
void FakeDxTrade::release_order_updates() {
  // On the io thread, where the sockets' timers live.
  net::post(impl_->ioc, [impl = impl_.get(), this] {
    {
      std::lock_guard lock(impl->mutex);
      hold_order_updates = false;
      for (const auto& held : impl->held_updates) impl->push_updates(held.session, held.frames, held.positions_of);
      impl->held_updates.clear();
    }
    impl->changed();
  });
}

// Clears the hold and sends one POSITIONS frame per held entry, built from the positions at
// release time. Several held entries for one account therefore send the same current list.
void FakeDxTrade::release_position_updates() {
  net::post(impl_->ioc, [impl = impl_.get(), this] {
    {
      std::lock_guard lock(impl->mutex);
      hold_position_updates = false;
      for (const auto& [session, account] : impl->held_positions)
        impl->push_to_session(session, {impl->positions_frame(account)});
      impl->held_positions.clear();
    }
    impl->changed();
  });
}

// Sets a quantity directly. Nothing is pushed, and the change shows in the next snapshot or
// POSITIONS frame.
void FakeDxTrade::set_position(const std::string& account, const std::string& symbol, double quantity) {
  std::lock_guard lock(impl_->mutex);
  impl_->positions_of(account)[symbol] = quantity;
}

// Reading creates the account's entry if it is missing, and a missing symbol is inserted as 0.
double FakeDxTrade::position(const std::string& account, const std::string& symbol) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->positions_of(account)[symbol];
}

FakeDxTrade::FakeDxTrade() : FakeDxTrade(Options{}) {}
FakeDxTrade::FakeDxTrade(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}
FakeDxTrade::~FakeDxTrade() = default;

std::uint16_t FakeDxTrade::port() const { return impl_->port; }
std::string FakeDxTrade::base_url() const {
  return std::string(impl_->options.tls ? "https://" : "http://") + impl_->options.host + ":" +
         std::to_string(impl_->port);
}

// Replaces any earlier fixed reply for the same method and path.
void FakeDxTrade::set_reply(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixed[{std::move(method), std::move(path)}] = std::move(reply);
}
// Appends count copies behind any replies already queued, so successive calls accumulate; a count
// of 0 or less adds nothing.
void FakeDxTrade::fail_next(std::string method, std::string path, FakeReply reply, int count) {
  std::lock_guard lock(impl_->mutex);
  auto& q = impl_->one_shot[{std::move(method), std::move(path)}];
  for (int i = 0; i < count; ++i) q.push_back(reply);
}
// Removes both the fixed reply and any queued one-shot replies for the method and path.
void FakeDxTrade::clear_reply(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixed.erase({method, path});
  impl_->one_shot.erase({method, path});
}
// Replaces the remaining redirect count rather than adding to it; an empty base redirects back to
// this server.
void FakeDxTrade::redirect_next_upgrades(int count, std::string location_base) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirects_left = count;
  impl_->redirect_base = std::move(location_base);
}
void FakeDxTrade::refuse_next_upgrade(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}
void FakeDxTrade::silence_next_upgrade() {
  std::lock_guard lock(impl_->mutex);
  impl_->silence_next = true;
}

// Builds the two snapshot frames that a new socket gets: ACCOUNTS and POSITIONS in the first,
// ORDERS and USER_SETTINGS in the second. currentAccount is left out when the account is not in
// accounts. open_orders LIMIT orders cycle through open_order_symbols, alternating buy and sell;
// with no symbols, no orders are made.
std::vector<std::string> FakeDxTrade::default_snapshot(const std::string& account) const {
  nlohmann::json available = nlohmann::json::array();
  nlohmann::json current;
  for (const auto& a : accounts) {
    nlohmann::json j = {{"id", a.id}, {"accountCode", a.id + "-code"}, {"currency", "USD"}};
    if (a.paper_money) j["paperMoney"] = *a.paper_money;
    available.push_back(j);
    if (a.id == account) current = j;
  }
  nlohmann::json accounts_body = {{"availableAccounts", available}};
  if (!current.is_null()) accounts_body["currentAccount"] = current;
  // The positions the platform holds now (called where the platform's lock is held).
  const nlohmann::json positions = impl_->positions_list(account);
  nlohmann::json orders = nlohmann::json::array();
  for (int i = 0; i < open_orders && !open_order_symbols.empty(); ++i) {
    const std::string& symbol = open_order_symbols[static_cast<std::size_t>(i) % open_order_symbols.size()];
    // Order i is priced at 50 plus i%100 cents and sized from 100 to 700 in steps of 100; for
    // example, i=8 gives 50.08, quantity 200, and a buy.
    const double price = 50.0 + static_cast<double>(i % 100) / 100.0;
    const int quantity = 100 + i % 7 * 100;
    const bool buy = i % 2 == 0;
    orders.push_back({{"orderId", 900000 + i},
                      {"orderChainId", "chain-" + std::to_string(900000 + i)},
                      {"version", 1},
                      {"type", "LIMIT"},
                      {"status", "WORKING"},
                      {"instruments", {{symbol, 1}}},
                      {"quantity", buy ? quantity : -quantity},
                      {"filledQuantity", 0},
                      {"remainingQuantity", quantity},
                      {"limitPrice", price},
                      {"timeInForce", "DAY"},
                      {"createdTime", now_ms()},
                      {"finalStatus", false},
                      {"legs", nlohmann::json::array({{{"instrument", symbol},
                                                       {"positionEffect", "OPENING"},
                                                       {"legRatio", 1},
                                                       {"quantity", quantity},
                                                       {"filledQuantity", 0},
                                                       {"remainingQuantity", quantity},
                                                       {"price", price}}})}});
  }
  return {atmosphere_frame({ws_message("ACCOUNTS", accounts_body.dump()),
                            ws_message("POSITIONS", positions.dump(), account)}),
          atmosphere_frame({ws_message("ORDERS", orders.dump(), account),
                            ws_message("USER_SETTINGS", R"({"settings":{"theme":"dark"}})")})};
}

// Goes only to the most recently opened live socket, unlike REST-driven frames, which go to every
// socket of a session.
void FakeDxTrade::push(std::string frame) { impl_->post_push(PushText{std::move(frame)}); }
void FakeDxTrade::push_message(std::string_view type, std::string_view body_json, std::string_view account_id) {
  push(atmosphere_frame({ws_message(type, body_json, account_id)}));
}
void FakeDxTrade::ping(std::string payload) { impl_->post_push(PushPing{std::move(payload)}); }
// close_socket starts a close handshake, while drop_socket cuts the TCP connection with no close
// frame.
void FakeDxTrade::close_socket() { impl_->post_push(PushClose{}); }
void FakeDxTrade::drop_socket() { impl_->post_push(PushDrop{}); }
void FakeDxTrade::freeze() { impl_->freeze_all(); }

std::vector<RecordedRequest> FakeDxTrade::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
// Matches the bare path exactly, so the query plays no part.
std::vector<RecordedRequest> FakeDxTrade::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}
std::vector<std::string> FakeDxTrade::ws_frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_frames;
}
std::vector<std::string> FakeDxTrade::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pong_payloads;
}
int FakeDxTrade::pings_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_pings;
}
int FakeDxTrade::orders_placed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->order_counter;
}
int FakeDxTrade::quotes_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->quotes_total;
}
std::vector<std::string> FakeDxTrade::quoted_symbols() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [session, list] : impl_->quoted)
    for (const auto& q : list) out.push_back(q.symbol);
  return out;
}
int FakeDxTrade::sockets_opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}
int FakeDxTrade::http_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->http_conns;
}
int FakeDxTrade::tls_resumptions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->resumptions;
}
int FakeDxTrade::sockets_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_now;
}
int FakeDxTrade::close_frames_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closes;
}
std::vector<RecordedRequest> FakeDxTrade::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrade_requests;
}
// Returns an empty string for an unknown session.
std::string FakeDxTrade::session_account(const std::string& session) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sessions.find(session);
  return it == impl_->sessions.end() ? std::string() : it->second.account;
}
// Calls done without holding the mutex, so done may lock it itself. Between checks it waits up to
// 20 ms on cv, and changed() wakes it early. Returns false once the deadline passes with done
// still false.
bool FakeDxTrade::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvex::testing
