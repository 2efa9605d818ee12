#include "depthfeed/ws_link.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <charconv>
#include <type_traits>
#include <utility>

#include "core/text/peer_text.h"
#include "core/tls/tls_library.h"
#include "depthfeed/control_line.h"
#include "depthfeed/ws_frame_reader.h"

namespace corvex {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

[[maybe_unused]] const bool kTlsLibrary = init_tls_library();

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

// Bytes a request line cannot carry as they are. Browsers encode the same sets: in the path also
// the backquote and braces, in the query also the apostrophe.
bool needs_encoding(unsigned char c, bool in_query) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
      return true;
    case '`':
    case '{':
    case '}':
      return !in_query;
    case '\'':
      return in_query;
    default:
      return false;
  }
}

std::string encode_resource(std::string_view resource) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(resource.size() + 1);
  if (resource.empty() || resource.front() != '/') out.push_back('/');
  bool in_query = false;
  for (unsigned char c : resource) {
    if (c == '?') in_query = true;
    if (needs_encoding(c, in_query)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The plain connection's socket as the WebSocket stream sees it: what has arrived is kept in a
// WsFrameReader (ws_frame_reader.h), which hands it to the stream frame by frame, so a message that
// is already here whole can be taken straight out of the buffer (take_frame) instead of costing a
// completion through the executor, which polls the system for events each time: at a busy feed's
// rate of small frames that poll was most of the work.
class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit BufferedSocket(const net::any_io_executor& ex) : socket_(ex) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_compose<Token, void(boost::system::error_code, std::size_t)>(ReadOp<MutableBuffers>{this, buffers},
                                                                                   token, socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  using Message = WsFrameReader::Message;
  // The next message when it is here whole as one plain data frame and the stream is between
  // frames (see WsFrameReader::take_frame).
  std::optional<Message> take_frame(std::uint64_t limit) { return reader_.take_frame(limit, reading_); }

 private:
  template <class MutableBuffers>
  std::size_t hand_out(const MutableBuffers& buffers) {
    const std::span<const char> bytes = reader_.hand_out(net::buffer_size(buffers));
    return net::buffer_copy(buffers, net::buffer(bytes.data(), bytes.size()));
  }
  net::mutable_buffer free_space() {
    const std::span<char> room = reader_.free_space();
    return net::buffer(room.data(), room.size());
  }

  template <class MutableBuffers>
  struct ReadOp {
    BufferedSocket* s;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        s->reading_ = true;
        if (net::buffer_size(buffers) == 0 || s->reader_.handable() > 0) {
          // Completions never run inside the call that started them.
          net::post(s->socket_.get_executor(), std::move(self));
          return;
        }
        s->socket_.async_read_some(s->free_space(), std::move(self));
        return;
      }
      s->reader_.arrived(n);
      if (net::buffer_size(buffers) > 0 && s->reader_.handable() == 0) {
        if (ec) {
          s->reading_ = false;
          self.complete(ec, 0);
          return;
        }
        s->socket_.async_read_some(s->free_space(), std::move(self));
        return;
      }
      s->reading_ = false;
      self.complete({}, s->hand_out(buffers));
    }
  };

  tcp::socket socket_;
  WsFrameReader reader_;
  bool reading_ = false;  // a read of the stream's is under way
};

// Closing: the socket's own way, as for a plain socket.
template <class Handler>
void async_teardown(beast::role_type role, BufferedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using Awaitable = net::awaitable<std::expected<void, std::string>>;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

template <bool Tls>
class StreamLink final : public WsLink, public std::enable_shared_from_this<StreamLink<Tls>> {
 public:
  using Next = std::conditional_t<Tls, ssl::stream<tcp::socket>, BufferedSocket>;
  using Ws = websocket::stream<Next>;

  StreamLink(net::any_io_executor strand, WsTarget target)
      : target_(std::move(target)), tls_ctx_(ssl::context::tls_client), resolver_(strand), ws_(make_ws(strand)) {
    if constexpr (Tls) {
      boost::system::error_code ignored;  // without trusted authorities the handshake fails, with a reason
      tls_ctx_.set_default_verify_paths(ignored);
    }
  }

  Awaitable open() override { return open_impl(this->shared_from_this()); }
  Awaitable send_text(std::string text) override { return send_text_impl(this->shared_from_this(), std::move(text)); }
  Awaitable send_close() override { return send_close_impl(this->shared_from_this()); }
  Awaitable send_ping() override { return send_ping_impl(this->shared_from_this()); }
  std::chrono::steady_clock::time_point last_frame_at() const override { return last_frame_; }
  unsigned refusal_status() const override { return refusal_status_; }
  net::awaitable<WsFrame> read() override { return read_impl(this->shared_from_this()); }

  std::optional<WsFrame> take_buffered() override {
    if constexpr (Tls) {
      return std::nullopt;
    } else {
      if (aborted_) return std::nullopt;
      auto m = ws_.next_layer().take_frame(kWsMessageLimit);
      if (!m) return std::nullopt;
      last_frame_ = std::chrono::steady_clock::now();
      return WsFrame{m->text ? WsFrame::Kind::Text : WsFrame::Kind::Binary, std::move(m->payload)};
    }
  }

  void abort() override {
    aborted_ = true;
    resolver_.cancel();
    boost::system::error_code ignored;
    lowest().close(ignored);
  }

 private:
  using Self = std::shared_ptr<StreamLink>;

  Ws make_ws(net::any_io_executor strand) {
    if constexpr (Tls) {
      return Ws(strand, tls_ctx_);
    } else {
      return Ws(strand);
    }
  }

  tcp::socket& lowest() { return beast::get_lowest_layer(ws_); }

  // The operations are static and take the link by value, so each keeps it alive however long it runs.
  static Awaitable open_impl(Self self) {
    const WsTarget& t = self->target_;
    auto token = net::as_tuple(net::use_awaitable);
    auto [resolve_ec, endpoints] = co_await self->resolver_.async_resolve(t.host, t.port, token);
    if (resolve_ec) co_return failure("failed to resolve " + t.host + ": " + resolve_ec.message());
    auto [connect_ec, endpoint] = co_await net::async_connect(self->lowest(), endpoints, token);
    (void)endpoint;
    if (connect_ec) co_return failure("failed to connect to " + t.host + ":" + t.port + ": " + connect_ec.message());
    boost::system::error_code ignored;
    self->lowest().set_option(tcp::no_delay(true), ignored);

    if constexpr (Tls) {
      auto& tls = self->ws_.next_layer();
      // A server name for names only: an address in the name extension is not allowed.
      if (!is_ip_literal(t.host)) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, token);
      if (tls_ec) co_return failure("TLS handshake with " + t.host + " failed: " + tls_ec.message());
    }

    self->ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    self->ws_.read_message_max(kWsMessageLimit);
    websocket::response_type response;
    auto [ws_ec] = co_await self->ws_.async_handshake(response, t.host_header, t.resource, token);
    if (ws_ec) {
      const unsigned status = response.result_int();
      if (status != 0 && status != 101) {
        if (status >= 400 && status < 500) self->refusal_status_ = status;
        std::string text = "WebSocket handshake answered with HTTP " + std::to_string(status);
        // The server says why in the body (a JSON error or plain words): its words go with the status.
        const std::string why = text::clean_peer_text(refusal_reason(response.body()));
        if (!why.empty()) text += ": " + why;
        co_return failure(std::move(text));
      }
      co_return failure("WebSocket handshake failed: " + ws_ec.message());
    }
    self->ws_.text(true);
    self->last_frame_ = std::chrono::steady_clock::now();
    // Pings are answered by the stream itself; they still show the server is there. A Close frame
    // ends the link at once: the stream would answer it and then wait for the server to end the
    // TCP connection, which a server that keeps it open never does. The read under way then
    // reports the close; the stream's own answer goes out if it can before the socket closes.
    self->ws_.control_callback([weak = std::weak_ptr<StreamLink>(self)](websocket::frame_type kind,
                                                                         beast::string_view) {
      auto link = weak.lock();
      if (!link) return;
      link->last_frame_ = std::chrono::steady_clock::now();
      if (kind != websocket::frame_type::close) return;
      link->server_closed_ = true;
      link->close_reason_ = link->ws_.reason();
      net::post(link->ws_.get_executor(), [weak] {
        if (auto l = weak.lock()) l->abort();
      });
    });
    co_return std::expected<void, std::string>{};
  }

  static Awaitable send_text_impl(Self self, std::string text) {
    auto [ec, written] = co_await self->ws_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
    (void)written;
    if (ec) co_return failure(ec.message());
    co_return std::expected<void, std::string>{};
  }

  static Awaitable send_close_impl(Self self) {
    const websocket::close_reason no_code;  // a Close frame with neither status code nor reason
    auto [ec] = co_await self->ws_.async_close(no_code, net::as_tuple(net::use_awaitable));
    if (ec) co_return failure(ec.message());
    co_return std::expected<void, std::string>{};
  }

  static Awaitable send_ping_impl(Self self) {
    auto [ec] = co_await self->ws_.async_ping(websocket::ping_data(), net::as_tuple(net::use_awaitable));
    if (ec) co_return failure(ec.message());
    co_return std::expected<void, std::string>{};
  }

  static net::awaitable<WsFrame> read_impl(Self self) {
    if (auto buffered = self->take_buffered()) co_return std::move(*buffered);
    // Read straight into the frame's text: one allocation per message, no copy.
    std::string data;
    auto buffer = net::dynamic_buffer(data);
    auto [ec, size] = co_await self->ws_.async_read(buffer, net::as_tuple(net::use_awaitable));
    (void)size;
    if (ec == websocket::error::closed || (ec && self->server_closed_)) {
      const websocket::close_reason& why = self->server_closed_ ? self->close_reason_ : self->ws_.reason();
      co_return WsFrame{WsFrame::Kind::Closed, text::clean_peer_text(std::string_view(why.reason.data(), why.reason.size())),
                        static_cast<std::uint16_t>(why.code)};
    }
    if (ec) co_return WsFrame{WsFrame::Kind::Error, ec.message()};
    self->last_frame_ = std::chrono::steady_clock::now();
    const auto kind = self->ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    co_return WsFrame{kind, std::move(data)};
  }

  WsTarget target_;
  ssl::context tls_ctx_;  // used by "wss" links only
  tcp::resolver resolver_;
  Ws ws_;
  std::chrono::steady_clock::time_point last_frame_{};
  bool server_closed_ = false;  // the server sent a Close frame
  websocket::close_reason close_reason_;  // its code and reason
  unsigned refusal_status_ = 0;           // the 4xx status of a refused upgrade
  bool aborted_ = false;        // abort() was called: nothing more is read, not even what is buffered
};

}  // namespace

std::expected<WsTarget, std::string> parse_ws_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return failure("not a WebSocket URL");
  WsTarget t;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return failure("URL scheme not supported: " + scheme);
  }
  const std::string_view rest = url.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view resource = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return failure("URL with user information not supported");

  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return failure("invalid host in URL");
    host = authority.substr(1, close - 1);
    bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failure("invalid host in URL");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return failure("URL has no host");
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == '\\' || c == '[' || c == ']' || (c == ':' && !bracketed))
      return failure("invalid host in URL");
  t.host = std::string(host);

  const char* default_port = t.tls ? "443" : "80";
  t.port = default_port;
  bool explicit_port = false;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return failure("invalid port in URL");
    t.port = std::to_string(value);
    explicit_port = t.port != default_port;
  }
  t.host_header = bracketed ? "[" + t.host + "]" : t.host;
  if (explicit_port) t.host_header += ":" + t.port;

  if (const auto hash = resource.find('#'); hash != std::string_view::npos) resource = resource.substr(0, hash);
  t.resource = encode_resource(resource);
  return t;
}

bool ws_close_refuses(std::uint16_t code) {
  return code == 1003 || code == 1008 || (code >= 3000 && code <= 4999);
}

std::shared_ptr<WsLink> make_ws_link(net::any_io_executor strand, WsTarget target) {
  if (target.tls) return std::make_shared<StreamLink<true>>(std::move(strand), std::move(target));
  return std::make_shared<StreamLink<false>>(std::move(strand), std::move(target));
}

}  // namespace corvex
