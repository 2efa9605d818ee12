// The QUIC layer end to end on loopback: our client against our test server.
#include "quic/client.h"
#include "quic/server.h"
#include "quic/url.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace corvex::quic {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using rt::testing::block_on;
using namespace std::chrono_literals;

constexpr const char* kAlpn = "halvane-l2";

[[maybe_unused]] std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

[[maybe_unused]] awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Reads until the peer finishes the stream.
awaitable<Result<std::vector<std::uint8_t>>> read_all(Stream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class QuicLoopback : public ::testing::Test {
 protected:
  void start_server(ServerConfig cfg = {}) {
    if (cfg.alpn.empty()) cfg.alpn = {kAlpn, "halvane-tunnel"};
    auto s = Server::start(rt.executor(), std::move(cfg));
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }

  ClientConfig client_config(std::string alpn = kAlpn) {
    ClientConfig c;
    c.alpn = std::move(alpn);
    c.server_name = "localhost";
    c.handshake_timeout = 3s;
    return c;
  }

  // Connects a client and accepts the server's side of the same connection.
  std::pair<Connection, Connection> connect_pair(ClientConfig cfg) {
    return block_on(rt, [&]() -> awaitable<std::pair<Connection, Connection>> {
      auto c = co_await connect(rt.executor(), server->local_endpoint(), cfg);
      EXPECT_TRUE(c) << (c ? "" : c.error().message);
      if (!c) co_return std::pair<Connection, Connection>{};
      auto s = co_await server->accept();
      EXPECT_TRUE(s);
      co_return std::pair{*c, s ? *s : Connection{}};
    }());
  }

  rt::Runtime rt{3};
  std::unique_ptr<Server> server;
};

TEST_F(QuicLoopback, HandshakeAgreesOnProtocolAndAnnouncesTheVerifiersSchemes) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  EXPECT_EQ(client.alpn(), kAlpn);
  EXPECT_EQ(srv.alpn(), kAlpn);
  EXPECT_EQ(srv.requested_server_name(), "localhost");
  std::vector<std::uint16_t> expected{0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603,
                                      0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
  EXPECT_EQ(srv.client_signature_schemes(), expected);
  EXPECT_FALSE(client.is_closed());
}

TEST_F(QuicLoopback, EchoOnABidirectionalStream) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  auto got = block_on(rt, [&]() -> awaitable<std::string> {
    auto s = co_await client.open_bidi_stream();
    EXPECT_TRUE(s);
    EXPECT_TRUE(co_await s->write("hello\n"));
    EXPECT_TRUE(s->finish());
    auto peer = co_await srv.accept_bidi_stream();
    EXPECT_TRUE(peer);
    auto data = co_await read_all(*peer);
    EXPECT_TRUE(data);
    EXPECT_TRUE(co_await peer->write(std::span<const std::uint8_t>(*data)));
    EXPECT_TRUE(peer->finish());
    auto back = co_await read_all(*s);
    EXPECT_TRUE(back);
    co_return std::string(back->begin(), back->end());
  }());
  EXPECT_EQ(got, "hello\n");
}

}  // namespace
}  // namespace corvex::quic
