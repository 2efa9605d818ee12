/*
 * Opens a client WebSocket over plain TCP or TLS, follows HTTP redirects during the handshake, and
 * offers blocking read, write, ping and close calls with time limits. Each connection owns a
 * private io_context. Every blocking call starts an asynchronous Boost.Beast operation and drives
 * that context with run_until until a completion flag is set or a deadline passes.
 * WsConnection::open parses the URL into a Target, builds a StreamImpl for its scheme, and loops
 * while the handshake answers with a redirect. A time-out in the handshake or in a write tears the
 * TCP connection down and marks the stream broken, so later calls fail at once. A read that times
 * out leaves its async_read pending, and the next read waits on that same operation.
 */
#include "core/dxtrade/ws_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <optional>

#include "core/tls/tls_library.h"

namespace corvex::dxtrade {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What every stream flavour offers the connection.
class WsConnection::Impl {
 public:
  virtual ~Impl() = default;
  virtual WsRead read(std::chrono::nanoseconds timeout) = 0;
  virtual std::expected<void, std::string> write_text(std::string_view text, std::chrono::nanoseconds timeout) = 0;
  virtual std::expected<void, std::string> ping(std::chrono::nanoseconds timeout) = 0;
  virtual void close(std::chrono::nanoseconds timeout) = 0;
  // Used by WsConnection::read and as the upper bound for read_within.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);
  WsOptions options;
  // Refreshed by completed reads, a received close, and control frames (ping, pong, close) seen
  // during reads.
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();
};

namespace {

// Runs init_tls_library once during static initialisation of this file; the value itself is never
// read.
[[maybe_unused]] const bool kTlsLibrary = init_tls_library();

struct Target {
  bool tls = false;
  std::string host;  // to resolve and to verify the certificate against
  std::string port;
  std::string resource;  // path and query
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected("URL scheme not supported: " + std::string(url));
  }
  // The authority ends at the first '/', '?' or '#', and the resource keeps that character.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view resource = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("URL with user information: " + std::string(url));
  std::string_view port;
  // A bracketed IPv6 literal such as "[::1]:9000" yields host "::1"; anything after ']' must start
  // with ':'.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid URL host: " + std::string(url));
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected("invalid URL host: " + std::string(url));
      port = authority.substr(close + 2);
    }
  } else {
    // Splits at the first colon, so "a:b:c" leaves port "b:c", which the digit check then rejects.
    const auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::unexpected("URL has no host: " + std::string(url));
  // Rejects control bytes, space, DEL, '%' and backslash in the host.
  for (unsigned char c : t.host)
    if (c <= ' ' || c == 0x7F || c == '%' || c == '\\') return std::unexpected("invalid URL host: " + std::string(url));
  if (!port.empty()) {
    // The length check runs first, so stoi only sees at most five digits and cannot overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) > 65535)
      return std::unexpected("invalid URL port: " + std::string(url));
    t.port = std::string(port);
  } else {
    t.port = t.tls ? "443" : "80";
  }
  if (auto hash = resource.find('#'); hash != std::string_view::npos) resource = resource.substr(0, hash);
  for (unsigned char c : resource)
    if (c <= ' ' || c == 0x7F) return std::unexpected("invalid character in URL: " + std::string(url));
  t.resource = std::string(resource);
  // A resource such as "?x=1" becomes "/?x=1", since the request target must start with '/'.
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

// CR, LF or NUL in a value would end or split the HTTP header line it is written into.
bool valid_header_value(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Ports are compared as strings and hosts ASCII case-insensitively; the scheme is not compared, so
// the caller checks a TLS-to-plain change separately.
bool same_host(const Target& a, const Target& b) {
  if (a.port != b.port) return false;
  if (a.host.size() != b.host.size()) return false;
  for (std::size_t i = 0; i < a.host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i])))
      return false;
  return true;
}

// Runs the context until `done` is set or the deadline passes. False on time-out (or when nothing
// is left to run, which would otherwise wait forever).
bool run_until(net::io_context& ioc, const bool& done, Clock::time_point deadline) {
  // restart() is needed each round, since a context that ran out of work stays stopped and would
  // return at once.
  while (!done) {
    ioc.restart();
    if (ioc.run_one_until(deadline) == 0 && !done) return false;
  }
  return true;
}

struct HandshakeOutcome {
  enum class Kind { Upgraded, Redirect, Failed } kind = Kind::Failed;
  std::string text;  // the Location of a redirect, or the error text
};

// Next is either tcp::socket or ssl::stream<tcp::socket>; the TLS-only steps are compiled in with
// if constexpr.
template <class Next>
class StreamImpl final : public WsConnection::Impl {
 public:
  using Ws = websocket::stream<Next>;

  // make_next uses ioc_ and ssl_ctx_, which are already built because members initialise in
  // declaration order and both are declared before ws_.
  explicit StreamImpl(const Target& target)
      : ssl_ctx_(ssl::context::tls_client), ws_(make_next(target)) {}

  // step_timeout applies to each of resolve, connect, TLS and WebSocket handshake separately, so
  // the whole open can take up to four times as long. Every failure path tears the connection
  // down.
  HandshakeOutcome open(const Target& target, const WsHandshake& hs, bool send_cookie,
                        std::chrono::milliseconds step_timeout) {
    // Resolve and connect, trying the addresses in order.
    {
      // The handlers write to these locals by reference; on a time-out, bounded calls teardown,
      // which runs the context so the aborted handler fires while they are still in scope.
      bool done = false;
      beast::error_code result;
      tcp::resolver::results_type endpoints;
      resolver_.async_resolve(target.host, target.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
        result = ec;
        endpoints = std::move(r);
        done = true;
      });
      if (!bounded(done, step_timeout)) return failed("timed out resolving " + target.host);
      if (result) return failed("failed to resolve " + target.host + ": " + result.message());
      done = false;
      // async_connect tries each resolved endpoint in turn until one connects.
      net::async_connect(lowest(), endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
        result = ec;
        done = true;
      });
      if (!bounded(done, step_timeout)) return failed("timed out connecting to " + target.host + ":" + target.port);
      if (result) return failed("failed to connect to " + target.host + ":" + target.port + ": " + result.message());
      beast::error_code ignored;
      // Turns off Nagle batching so small frames go out at once; a failure to set it is ignored.
      lowest().set_option(tcp::no_delay(true), ignored);
    }
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      bool done = false;
      beast::error_code result;
      auto& tls = ws_.next_layer();
      boost::system::error_code addr_ec;
      (void)net::ip::make_address(target.host, addr_ec);
      if (addr_ec) SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      tls.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
        result = ec;
        done = true;
      });
      if (!bounded(done, step_timeout)) return failed("timed out in the TLS handshake with " + target.host);
      if (result) return failed("TLS handshake with " + target.host + " failed: " + result.message());
    }
    {
      // The decorator drops Beast's default User-Agent, always sets Origin, and sets Cookie only
      // when send_cookie is true; hs is captured by value.
      ws_.set_option(websocket::stream_base::decorator([hs, send_cookie](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        if (send_cookie) req.set(http::field::cookie, hs.cookie);
        req.set(http::field::origin, hs.origin);
      }));
      bool done = false;
      beast::error_code result;
      websocket::response_type res;
      // The Host header comes from hs.host on every hop, not from target.host.
      ws_.async_handshake(res, hs.host, target.resource, [&](beast::error_code ec) {
        result = ec;
        done = true;
      });
      if (!bounded(done, step_timeout)) return failed("timed out in the WebSocket handshake with " + target.host);
      if (!result) {
        last_frame = Clock::now();
        // Control frames count as activity, so pings and pongs keep last_frame current.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_frame = Clock::now(); });
        return {HandshakeOutcome::Kind::Upgraded, {}};
      }
      // res keeps the parsed status even when the upgrade fails; 0 means no HTTP response was
      // read.
      const unsigned status = res.result_int();
      if (status >= 300 && status <= 399) {
        auto location = res.find(http::field::location);
        if (location == res.end())
          return failed("redirect " + std::to_string(status) + " without a Location header");
        // The connection is dropped before returning, since the caller opens a new StreamImpl for
        // the next hop.
        teardown();
        return {HandshakeOutcome::Kind::Redirect, std::string(location->value())};
      }
      if (status != 0) return failed("WebSocket handshake answered with HTTP " + std::to_string(status));
      return failed("WebSocket handshake failed: " + result.message());
    }
  }

  // A result left over from an earlier call is returned first; if an async_read is still pending
  // after a time-out, reading_ keeps a second one from being started.
  WsRead read(std::chrono::nanoseconds timeout) override {
    if (ready_) return take_ready();
    if (broken_) return {WsRead::Kind::Error, "the connection is closed"};
    if (!reading_) start_read();
    // The return value is not needed, since ready_ tells whether the read finished.
    run_until(ioc_, ready_flag_, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    if (ready_) return take_ready();
    return {WsRead::Kind::Timeout, {}};
  }

  std::expected<void, std::string> write_text(std::string_view text, std::chrono::nanoseconds timeout) override {
    if (broken_ || !ws_.is_open()) return std::unexpected(std::string("the connection is closed"));
    // The payload lives in a shared_ptr held by the handler, so the buffer stays valid until the
    // write completes or is aborted by teardown.
    auto payload = std::make_shared<std::string>(text);
    ws_.text(true);
    return bounded_write(timeout, [&](auto handler) {
      ws_.async_write(net::buffer(*payload), [payload, handler](beast::error_code ec, std::size_t) { handler(ec); });
    });
  }

  std::expected<void, std::string> ping(std::chrono::nanoseconds timeout) override {
    if (broken_ || !ws_.is_open()) return std::unexpected(std::string("the connection is closed"));
    // Sends a ping with an empty payload.
    return bounded_write(timeout, [&](auto handler) { ws_.async_ping({}, handler); });
  }

  void close(std::chrono::nanoseconds timeout) override {
    // Outlives the teardown: a close that ran out of time completes there, and sets it then.
    bool done = false;
    // The close handshake is skipped once the stream is broken; teardown runs either way.
    if (!broken_ && ws_.is_open()) {
      ws_.async_close(websocket::close_code::none, [&](beast::error_code) { done = true; });
      run_until(ioc_, done, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    }
    teardown();
  }

  ~StreamImpl() override { teardown(); }

 private:
  Next make_next(const Target& target) {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      (void)target;
      return Next(ioc_);
    } else {
      ssl_ctx_.set_default_verify_paths();  // the system store, or SSL_CERT_FILE / SSL_CERT_DIR
      return Next(ioc_, ssl_ctx_);
    }
  }

  tcp::socket& lowest() { return beast::get_lowest_layer(ws_); }

  // On a time-out the connection is torn down, which aborts the pending operation and marks the
  // stream broken.
  bool bounded(const bool& done, std::chrono::milliseconds timeout) {
    if (run_until(ioc_, done, Clock::now() + timeout)) return true;
    teardown();
    return false;
  }

  // Starts a write with `start(handler)` and waits for it at most `timeout`; a write that does not
  // finish in time drops the connection (a peer that stopped reading would otherwise block it).
  template <class Start>
  std::expected<void, std::string> bounded_write(std::chrono::nanoseconds timeout, Start start) {
    bool done = false;
    beast::error_code result;
    start([&done, &result](beast::error_code ec) {
      result = ec;
      done = true;
    });
    if (!run_until(ioc_, done, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout))) {
      teardown();
      return std::unexpected(std::string("timed out writing to the WebSocket"));
    }
    // An error other than a time-out returns its message without marking the stream broken.
    if (result) return std::unexpected(result.message());
    return {};
  }

  HandshakeOutcome failed(std::string text) {
    teardown();
    return {HandshakeOutcome::Kind::Failed, std::move(text)};
  }

  // The handler maps the outcome to a WsRead: a close or an error also sets broken_; a text frame
  // keeps its payload; a binary frame reports only its kind.
  void start_read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (!ec || ec == websocket::error::closed) last_frame = Clock::now();
      if (ec == websocket::error::closed) {
        ready_ = WsRead{WsRead::Kind::Close, {}};
        broken_ = true;
      } else if (ec) {
        ready_ = WsRead{WsRead::Kind::Error, ec.message()};
        broken_ = true;
      } else if (ws_.got_text()) {
        ready_ = WsRead{WsRead::Kind::Text, beast::buffers_to_string(buffer_.data())};
      } else {
        ready_ = WsRead{WsRead::Kind::Binary, {}};
      }
      // The buffer is emptied after each message, so the next read starts clean.
      buffer_.consume(buffer_.size());
      // run_until waits on a plain bool, so this flag mirrors whether ready_ holds a result.
      ready_flag_ = true;
    });
  }

  // Clears both ready_ and ready_flag_, so the next read waits for a new message.
  WsRead take_ready() {
    WsRead r = std::move(*ready_);
    ready_.reset();
    ready_flag_ = false;
    return r;
  }

  // Drops the TCP connection and lets every pending operation finish with its abort.
  void teardown() {
    // torn_down_ makes the call idempotent; the destructor, close and the failure paths all reach
    // here.
    if (torn_down_) return;
    torn_down_ = true;
    broken_ = true;
    beast::error_code ignored;
    resolver_.cancel();
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
    ioc_.restart();
    // Runs the context for up to one second so every aborted handler runs before locals it refers
    // to go out of scope.
    ioc_.run_for(std::chrono::seconds(1));
  }

  // Each connection has its own io_context, driven only from the calling thread by the blocking
  // methods.
  net::io_context ioc_;
  ssl::context ssl_ctx_;
  tcp::resolver resolver_{ioc_};
  Ws ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool broken_ = false;
  bool torn_down_ = false;
  bool ready_flag_ = false;
  std::optional<WsRead> ready_;
};

using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<ssl::stream<tcp::socket>>;

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

// Header values are checked before any network work. options.connect_timeout is passed as the
// limit for each handshake step.
std::expected<WsConnection, CoreError> WsConnection::open(std::string_view url, const WsHandshake& handshake,
                                                          WsOptions options) {
  if (!valid_header_value(handshake.host) || !valid_header_value(handshake.cookie) ||
      !valid_header_value(handshake.origin))
    return std::unexpected(CoreError::websocket("Failed to build WS request: invalid HTTP header value"));
  auto first = parse_target(url);
  if (!first) return std::unexpected(CoreError::websocket("Failed to build WS request: " + first.error()));

  Target target = *first;
  bool send_cookie = true;
  // With max_redirects 2: attempts at redirects 0 and 1 follow their redirect, and a third
  // redirect at redirects 2 fails with "too many redirects"; three connections in all.
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<Impl> impl;
    HandshakeOutcome outcome;
    if (target.tls) {
      auto s = std::make_unique<TlsImpl>(target);
      outcome = s->open(target, handshake, send_cookie, options.connect_timeout);
      impl = std::move(s);
    } else {
      auto s = std::make_unique<PlainImpl>(target);
      outcome = s->open(target, handshake, send_cookie, options.connect_timeout);
      impl = std::move(s);
    }
    if (outcome.kind == HandshakeOutcome::Kind::Upgraded) {
      // The options are stored only once the upgrade succeeds.
      impl->options = options;
      return WsConnection(std::move(impl));
    }
    if (outcome.kind == HandshakeOutcome::Kind::Failed) return std::unexpected(CoreError::websocket(outcome.text));
    if (redirects >= options.max_redirects) return std::unexpected(CoreError::websocket("too many redirects"));
    auto next = parse_target(outcome.text);
    if (!next) return std::unexpected(CoreError::websocket("redirect to an unusable location: " + next.error()));
    // The session cookies belong to the platform's host: a redirect elsewhere, or from TLS to
    // plain text, must not carry them along.
    if (!same_host(*first, *next) || (first->tls && !next->tls)) send_cookie = false;
    target = std::move(*next);
  }
}

void WsConnection::set_read_timeout(std::chrono::nanoseconds timeout) {
  if (impl_) impl_->read_timeout = timeout;
}

std::chrono::nanoseconds WsConnection::read_timeout() const {
  // Zero when there is no Impl, as in a moved-from connection.
  return impl_ ? impl_->read_timeout : std::chrono::nanoseconds(0);
}

WsRead WsConnection::read() {
  if (!impl_) return {WsRead::Kind::Error, "the connection is closed"};
  return impl_->read(impl_->read_timeout);
}

WsRead WsConnection::read_within(std::chrono::nanoseconds max_wait) {
  if (!impl_) return {WsRead::Kind::Error, "the connection is closed"};
  // Clamps the wait to between zero and read_timeout: with read_timeout 15 s, max_wait 2 s waits 2
  // s, and max_wait -1 s waits 0.
  return impl_->read(std::max(std::chrono::nanoseconds(0), std::min(max_wait, impl_->read_timeout)));
}

std::expected<void, std::string> WsConnection::write_text(std::string_view text) {
  if (!impl_) return std::unexpected(std::string("the connection is closed"));
  return impl_->write_text(text, impl_->options.write_timeout);
}

std::expected<void, std::string> WsConnection::ping() {
  if (!impl_) return std::unexpected(std::string("the connection is closed"));
  return impl_->ping(impl_->options.write_timeout);
}

std::chrono::steady_clock::time_point WsConnection::last_frame() const {
  // A default time_point, the clock's epoch, when there is no Impl.
  return impl_ ? impl_->last_frame : std::chrono::steady_clock::time_point{};
}

void WsConnection::close() {
  if (impl_) impl_->close(impl_->options.close_timeout);
}

// Adds the whole seconds and the nanosecond part into one duration.
void set_ws_read_timeout(WsConnection& ws, std::uint64_t seconds, std::uint32_t nanoseconds) {
  ws.set_read_timeout(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

}  // namespace corvex::dxtrade
