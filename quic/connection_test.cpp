// The QUIC layer end to end on loopback: our client against our test server.
#include "quic/client.h"
#include "quic/server.h"
#include "quic/url.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/time_scale.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvex::quic {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using rt::testing::block_on;
using namespace std::chrono_literals;
using corvex::testing::scaled;

constexpr const char* kAlpn = "halvane-l2";

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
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

  // The test server's certificate is made up at start and vouched for by nobody: the check
  // takes it.
  ClientConfig client_config(std::string alpn = kAlpn) {
    ClientConfig c;
    c.alpn = std::move(alpn);
    c.server_name = "localhost";
    c.handshake_timeout = 3s;
    c.check_certificate = [](const ServerCertificate&) -> std::optional<std::string> { return std::nullopt; };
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


// Larger than both the stream window and the send buffer limit, in both directions at once, so
// flow-control credit and acknowledgement-driven buffer release must both work.
TEST_F(QuicLoopback, LargeTransfersBothWaysStayIntact) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  const auto up = pattern(6'000'000, 1);
  const auto down = pattern(5'000'000, 2);
  auto [got_up, got_down] = block_on(rt, [&]() -> awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = co_await client.open_bidi_stream();
    EXPECT_TRUE(s);
    auto client_side = [&]() -> awaitable<std::vector<std::uint8_t>> {
      auto send = [&]() -> awaitable<void> {
        EXPECT_TRUE(co_await s->write(std::span<const std::uint8_t>(up)));
        EXPECT_TRUE(s->finish());
      };
      auto recv = [&]() -> awaitable<std::vector<std::uint8_t>> {
        auto r = co_await read_all(*s);
        EXPECT_TRUE(r);
        co_return r ? *r : std::vector<std::uint8_t>{};
      };
      auto both = co_await (send() && recv());
      co_return both;
    };
    auto server_side = [&]() -> awaitable<std::vector<std::uint8_t>> {
      auto peer = co_await srv.accept_bidi_stream();
      EXPECT_TRUE(peer);
      auto send = [&]() -> awaitable<void> {
        EXPECT_TRUE(co_await peer->write(std::span<const std::uint8_t>(down)));
        EXPECT_TRUE(peer->finish());
      };
      auto recv = [&]() -> awaitable<std::vector<std::uint8_t>> {
        auto r = co_await read_all(*peer);
        EXPECT_TRUE(r);
        co_return r ? *r : std::vector<std::uint8_t>{};
      };
      co_return co_await (send() && recv());
    };
    auto [a, b] = co_await (server_side() && client_side());
    co_return std::pair{a, b};
  }());
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
}

// More streams than the peer allows at once: openers wait for credit that comes back as streams
// finish, and every stream's bytes stay on that stream.
TEST_F(QuicLoopback, ManyConcurrentStreamsBeyondTheStreamLimit) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  constexpr int kStreams = 250;
  int good = block_on(rt, [&]() -> awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Server: echo every stream back with its first byte doubled in count.
    // Coroutine lambdas take what they use as parameters: captures live in the lambda object,
    // which is gone long before a detached coroutine ends.
    auto serve = [](Connection server) -> awaitable<void> {
      for (;;) {
        auto peer = co_await server.accept_bidi_stream();
        if (!peer) co_return;
        auto one = [](Stream st) -> awaitable<void> {
          auto data = co_await read_all(st);
          if (data) co_await st.write(std::span<const std::uint8_t>(*data));
          st.finish();
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, one(std::move(*peer)), boost::asio::detached);
      }
    };
    boost::asio::co_spawn(ex, serve(srv), boost::asio::detached);
    auto good_count = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kStreams; ++i) {
      auto one = [](Connection& conn, std::shared_ptr<std::atomic<int>> echoed,
                    std::shared_ptr<std::atomic<int>> ended, int n) -> awaitable<void> {
        auto s = co_await conn.open_bidi_stream();
        if (s) {
          std::string msg = "stream " + std::to_string(n) + std::string(static_cast<std::size_t>(n) * 37, 'x');
          co_await s->write(msg);
          s->finish();
          auto back = co_await read_all(*s);
          if (back && std::string(back->begin(), back->end()) == msg) ++*echoed;
        }
        ++*ended;
      };
      boost::asio::co_spawn(ex, one(client, good_count, done, i), boost::asio::detached);
    }
    const auto until = std::chrono::steady_clock::now() + rt::testing::kHang;
    while (*done < kStreams && std::chrono::steady_clock::now() < until) co_await sleep_for(5ms);
    co_return good_count->load();
  }());
  EXPECT_EQ(good, kStreams);
}

// What the feed's server does: datagrams and unidirectional streams towards the client, more
// streams than the limit (the credit for peer-opened one-way streams is ours to give back).
TEST_F(QuicLoopback, ServerDatagramsAndOneWayStreamsReachTheClient) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  constexpr int kUni = 150;
  auto result = block_on(rt, [&]() -> awaitable<std::pair<int, int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      std::string d = "datagram " + std::to_string(i);
      EXPECT_TRUE(srv.send_datagram(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())));
    }
    auto push = [](Connection server) -> awaitable<void> {
      for (int i = 0; i < kUni; ++i) {
        auto s = co_await server.open_uni_stream();
        if (!s) co_return;
        co_await s->write("payload " + std::to_string(i));
        s->finish();
      }
    };
    boost::asio::co_spawn(ex, push(srv), boost::asio::detached);
    int datagrams = 0;
    for (int i = 0; i < 5; ++i) {
      auto d = co_await client.recv_datagram();
      if (d && std::string(d->begin(), d->end()) == "datagram " + std::to_string(i)) ++datagrams;
    }
    int streams = 0;
    for (int i = 0; i < kUni; ++i) {
      auto s = co_await client.accept_uni_stream();
      if (!s) break;
      auto data = co_await read_all(*s);
      if (data && std::string(data->begin(), data->end()) == "payload " + std::to_string(i)) ++streams;
    }
    co_return std::pair{datagrams, streams};
  }());
  EXPECT_EQ(result.first, 5);
  EXPECT_EQ(result.second, kUni);
}

// A reader that takes many small streams in a row looks at what has arrived without waiting: it
// gets what is there, nothing while the rest is on its way, the end once the peer finished, and
// the streams the peer opened in their order.
TEST_F(QuicLoopback, StreamsAndTheirBytesAreTakenWithoutWaiting) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  auto text = [](std::span<const std::uint8_t> b, std::size_t n) { return std::string(b.begin(), b.begin() + n); };
  block_on(rt, [&]() -> awaitable<void> {
    EXPECT_FALSE(client.try_accept_uni_stream());
    auto out = co_await srv.open_uni_stream();
    EXPECT_TRUE(out);
    if (!out) co_return;
    EXPECT_TRUE(co_await out->write("abc"));
    auto in = co_await client.accept_uni_stream();
    EXPECT_TRUE(in);
    if (!in) co_return;
    std::array<std::uint8_t, 2> buf{};
    std::string got;
    // The stream is handed over once its first bytes are in: all three came in one packet.
    for (auto n = in->try_read_some(buf); n && *n && **n > 0; n = in->try_read_some(buf)) got += text(buf, **n);
    EXPECT_EQ(got, "abc");
    EXPECT_FALSE(in->try_read_some(buf));  // the rest is still to come
    EXPECT_TRUE(co_await out->write("d"));
    EXPECT_TRUE(out->finish());
    auto n = co_await in->read_some(buf);
    EXPECT_TRUE(n && *n == 1 && buf[0] == 'd');
    auto end = co_await in->read_some(buf);
    EXPECT_TRUE(end && *end == 0);
    auto again = in->try_read_some(buf);  // and stays so, without waiting
    EXPECT_TRUE(again && *again && **again == 0);

    for (int i = 0; i < 3; ++i) {
      auto s = co_await srv.open_uni_stream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await s->write(std::to_string(i)));
      EXPECT_TRUE(s->finish());
    }
    for (int i = 0; i < 3; ++i) {
      auto s = client.try_accept_uni_stream();
      if (!s) {
        auto waited = co_await client.accept_uni_stream();
        EXPECT_TRUE(waited);
        if (!waited) co_return;
        s = std::move(*waited);
      }
      auto data = co_await read_all(*s);
      EXPECT_TRUE(data && std::string(data->begin(), data->end()) == std::to_string(i)) << i;
    }
  }());
}

// A stream the peer finished is read whole in one go, its bytes into the reader's buffer and the
// stream let go; one still on its way, or reset, comes as a handle that reads it as usual.
// Datagrams taken into one buffer come in their order.
TEST_F(QuicLoopback, FinishedStreamsAreReadWholeAndTheOthersComeAsHandles) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  enum class End { Finished, Open, Reset };
  struct Case {
    const char* payload;
    End end;
  };
  const Case cases[] = {{"whole row", End::Finished}, {"", End::Finished}, {"half a ro", End::Open},
                        {"reset row", End::Reset}};
  block_on(rt, [&]() -> awaitable<void> {
    std::vector<std::uint8_t> bytes{'o', 'l', 'd'};
    EXPECT_FALSE(client.try_accept_uni_stream_whole(bytes));
    for (const Case& c : cases) {
      auto out = co_await srv.open_uni_stream();
      EXPECT_TRUE(out);
      if (!out) co_return;
      // What is written and the end leave together, in one packet.
      if (*c.payload != '\0') {
        EXPECT_TRUE(co_await out->write(c.payload));
      }
      if (c.end == End::Finished) {
        EXPECT_TRUE(out->finish());
      } else if (c.end == End::Reset) {
        out->reset(9);
      }
      std::optional<Connection::AcceptedUniStream> in;
      for (int i = 0; i < 2000 && !in; ++i) {
        in = client.try_accept_uni_stream_whole(bytes);
        if (!in) co_await sleep_for(1ms);
      }
      EXPECT_TRUE(in) << c.payload;
      if (!in) co_return;
      if (c.end == End::Finished) {
        EXPECT_TRUE(in->read_whole) << c.payload;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.payload);
        EXPECT_EQ(client.stream_counts().held, 0u);
        continue;
      }
      EXPECT_FALSE(in->read_whole) << c.payload;
      if (c.end == End::Open) {
        EXPECT_TRUE(co_await out->write("w"));
        EXPECT_TRUE(out->finish());
        auto rest = co_await read_all(in->stream);
        EXPECT_TRUE(rest && std::string(rest->begin(), rest->end()) == "half a row");
      } else {
        auto rest = co_await read_all(in->stream);
        EXPECT_TRUE(!rest && rest.error().kind == ErrorKind::StreamReset);
      }
    }

    for (int i = 0; i < 3; ++i) {
      const std::string d = "datagram " + std::to_string(i);
      EXPECT_TRUE(srv.send_datagram(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())));
    }
    std::vector<std::uint8_t> datagram;
    for (int i = 0; i < 3; ++i) {
      for (int tries = 0; tries < 2000 && !client.try_recv_datagram(datagram); ++tries) co_await sleep_for(1ms);
      EXPECT_EQ(std::string(datagram.begin(), datagram.end()), "datagram " + std::to_string(i));
    }
    EXPECT_FALSE(client.try_recv_datagram(datagram));
  }());
}

TEST_F(QuicLoopback, OversizeDatagramIsRefusedAndTheNextOneStillArrives) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  std::vector<std::uint8_t> big(kMaxDatagramSize + 1, 1);
  auto r = srv.send_datagram(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
  std::vector<std::uint8_t> fits(kMaxDatagramSize, 2);
  ASSERT_TRUE(srv.send_datagram(fits));
  auto got = block_on(rt, client.recv_datagram());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fits);
}

// Datagrams sent faster than the congestion window opens wait for room in the sender's queue;
// being held back by the window (or by pacing) is no reason to throw one away.
TEST_F(QuicLoopback, DatagramsBeyondTheCongestionWindowWaitInsteadOfBeingDropped) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  // About four initial congestion windows' worth, well inside the receiver's queue and the socket's buffer.
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    std::vector<std::uint8_t> d(1000, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(srv.send_datagram(d)) << i;
  }
  auto seen = block_on(rt, [&]() -> awaitable<std::vector<int>> {
    std::vector<int> firsts;
    using namespace boost::asio::experimental::awaitable_operators;
    while (static_cast<int>(firsts.size()) < kCount) {
      auto got = co_await (client.recv_datagram() || sleep_for(rt::testing::kHang));
      auto* d = std::get_if<0>(&got);
      if (d == nullptr || !*d || (*d)->empty()) break;  // none came: the rest were lost
      firsts.push_back((**d)[0]);
    }
    co_return firsts;
  }());
  std::vector<int> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

// A burst that arrives while the client's thread is busy elsewhere waits in the client's socket
// until it is read: a connection whose congestion window has opened up can put far more packets
// on the wire at once than a default-sized socket buffer holds, and those would be lost before the
// program ever saw them. The client runs on a runtime of its own so that its one thread can be
// held up while the server goes on sending.
TEST_F(QuicLoopback, BurstWhileTheClientIsBusyWaitsInItsSocket) {
  start_server();
  rt::Runtime client_rt{1};
  ClientConfig cfg = client_config();
  cfg.idle_timeout = 30s;
  auto client = block_on(client_rt, connect(client_rt.executor(), server->local_endpoint(), cfg));
  ASSERT_TRUE(client) << client.error().message;
  auto srv = block_on(rt, server->accept());
  ASSERT_TRUE(srv);
  EXPECT_GE(client->receive_buffer_size(), kReceiveBufferWanted / 2)
      << "the system granted less than asked; this machine cannot show the burst";

  // Datagrams carry their number in the first four bytes. Small ones, each in a packet of its own,
  // are what fills a socket buffer fastest: the system counts a whole packet's bookkeeping for
  // each, while the sender's congestion window counts only their bytes.
  auto datagram = [](std::uint32_t n) {
    std::vector<std::uint8_t> d(64, 0x5a);
    std::memcpy(d.data(), &n, sizeof n);
    return d;
  };
  // Reads `count` datagrams, each within the hang bound; their numbers in arrival order.
  auto read = [&](std::size_t count) {
    return block_on(client_rt, [&]() -> awaitable<std::vector<std::uint32_t>> {
      using namespace boost::asio::experimental::awaitable_operators;
      std::vector<std::uint32_t> seen;
      while (seen.size() < count) {
        auto got = co_await (client->recv_datagram() || sleep_for(rt::testing::kHang));
        auto* d = std::get_if<0>(&got);
        if (d == nullptr || !*d || (*d)->size() < 4) break;  // nothing more came: the rest were lost
        std::uint32_t n = 0;
        std::memcpy(&n, (*d)->data(), sizeof n);
        seen.push_back(n);
      }
      co_return seen;
    }());
  };
  auto numbers = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
  };

  // The server's window opens with what gets acknowledged: rounds read as they come.
  std::uint32_t next = 0;
  for (int round = 0; round < 6; ++round) {
    const std::uint32_t first = next;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(srv->send_datagram(datagram(next++)));
    ASSERT_EQ(read(1000), numbers(first, next)) << "round " << round;
  }

  // The client's thread is held while the burst goes out.
  std::promise<void> held, release;
  auto released = release.get_future().share();
  boost::asio::post(client_rt.executor(), [&held, released] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  const std::uint32_t first = next;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(srv->send_datagram(datagram(next++)));
  // Time for the server to put the burst on the wire; should it not have finished, the rest comes
  // after the release and the check below still holds.
  std::this_thread::sleep_for(scaled(200ms));
  release.set_value();
  EXPECT_EQ(read(3000), numbers(first, next));
}

// Datagrams are dropped when a queue is full, and every one dropped is counted where it was
// dropped: at the receiver whose reader fell behind (its oldest go, the newest are kept in order),
// and at a sender that queued more than its queue holds.
TEST_F(QuicLoopback, DatagramsDroppedFromFullQueuesAreCountedWhereTheyWereDropped) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  constexpr std::size_t kSize = 1000;
  constexpr std::size_t kQueueHolds = kDatagramBufferLimit / kSize;
  auto datagram = [](std::uint32_t n) {
    std::vector<std::uint8_t> d(kSize, 0x5a);
    std::memcpy(d.data(), &n, sizeof n);
    return d;
  };
  // Waits, within the hang bound, until the client has taken in `count` datagrams in all.
  auto wait_received = [&](std::uint64_t count) {
    const auto give_up = std::chrono::steady_clock::now() + rt::testing::kHang;
    while (client.datagram_counts().received < count && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(2ms);
  };
  const std::uint64_t dropped_before = datagrams_dropped_unread_total();

  // Rounds that fit the sender's queue, each sent once the last has arrived; nothing is read.
  std::uint32_t next = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(srv.send_datagram(datagram(next++)));
    wait_received(next);
  }
  const DatagramCounts at_client = client.datagram_counts();
  ASSERT_GT(at_client.received, kQueueHolds) << "too few arrived to fill the queue; the socket lost the rest";
  EXPECT_EQ(at_client.dropped_unread, at_client.received - kQueueHolds);
  EXPECT_EQ(srv.datagram_counts().queued, next);
  EXPECT_EQ(srv.datagram_counts().dropped_unsent, 0u);
  EXPECT_GE(datagrams_dropped_unread_total() - dropped_before, at_client.dropped_unread);

  // What is left to read: the newest, oldest first; read and dropped account for all that arrived.
  auto numbers = block_on(rt, [&]() -> awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> seen;
    while (!client.is_closed()) {
      auto ready = client.datagram_counts();
      if (seen.size() + ready.dropped_unread >= ready.received) break;
      auto d = co_await client.recv_datagram();
      if (!d || d->size() < 4) break;
      std::uint32_t n = 0;
      std::memcpy(&n, d->data(), sizeof n);
      seen.push_back(n);
    }
    co_return seen;
  }());
  EXPECT_EQ(numbers.size(), kQueueHolds);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());

  // A burst larger than the sender's queue, queued at once: what cannot wait is dropped there.
  std::vector<std::vector<std::uint8_t>> burst;
  for (std::size_t i = 0; i < 2 * kQueueHolds; ++i) burst.push_back(datagram(next++));
  std::vector<std::span<const std::uint8_t>> batch(burst.begin(), burst.end());
  ASSERT_TRUE(srv.send_datagrams(batch));
  const DatagramCounts at_server = srv.datagram_counts();
  EXPECT_EQ(at_server.queued, next);
  EXPECT_GE(at_server.dropped_unsent, kQueueHolds);
}

// A close from either side reaches the other with its code and reason and ends every wait there.
TEST_F(QuicLoopback, CloseReachesThePeerAndEndsItsWaits) {
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  auto outcome = block_on(rt, [&]() -> awaitable<std::pair<Result<std::size_t>, CloseInfo>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = co_await client.open_bidi_stream();
    co_await s->write("x");
    auto peer = co_await srv.accept_bidi_stream();
    std::array<std::uint8_t, 1> one{};
    co_await peer->read_exact(one);
    auto close_later = [&]() -> awaitable<void> {
      co_await sleep_for(20ms);
      srv.close(0, "shutdown");
    };
    std::array<std::uint8_t, 16> buf{};
    auto read = co_await (s->read_some(buf) && close_later());
    co_return std::pair{read, co_await client.closed()};
  }());
  ASSERT_FALSE(outcome.first);
  EXPECT_EQ(outcome.first.error().kind, ErrorKind::Closed);
  EXPECT_EQ(outcome.second.by, CloseInfo::By::Peer);
  EXPECT_TRUE(outcome.second.application);
  EXPECT_EQ(outcome.second.code, 0u);
  EXPECT_EQ(outcome.second.reason, "shutdown");
  EXPECT_TRUE(client.is_closed());
  ASSERT_TRUE(client.error());
  EXPECT_NE(client.error()->message.find("shutdown"), std::string::npos);
}

// A server that stops answering ends the connection after the idle timeout, not never.
TEST_F(QuicLoopback, StalledServerEndsTheConnectionAtTheIdleTimeout) {
  start_server();
  auto cfg = client_config();
  cfg.idle_timeout = 300ms;
  auto [client, srv] = connect_pair(cfg);
  ASSERT_TRUE(client && srv);
  server->set_silent(true);
  auto t0 = std::chrono::steady_clock::now();
  auto err = block_on(rt, [&]() -> awaitable<Result<std::size_t>> {
    auto s = co_await client.open_bidi_stream();
    co_await s->write("anyone?");
    std::array<std::uint8_t, 8> buf{};
    co_return co_await s->read_some(buf);
  }());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ErrorKind::Closed);
  EXPECT_EQ(client.close_info()->by, CloseInfo::By::Timeout);
  EXPECT_LT(took, corvex::testing::scaled(3s));
}

// Keep-alive pings hold a connection with nothing to say open over many idle periods; once the
// server stops answering, the idle period counts from its last packet, not from the last ping.
// The periods are several pings long, and longer in the slower builds, so that only the silence
// reaches them, not a busy machine.
TEST_F(QuicLoopback, KeepAliveHoldsAQuietConnectionAndSilenceStillEndsItOnTime) {
  start_server();
  auto cfg = client_config();
  cfg.idle_timeout = corvex::testing::scaled(2000ms);
  cfg.keep_alive = cfg.idle_timeout / 2;
  auto quiet = cfg;
  quiet.idle_timeout = corvex::testing::scaled(800ms);
  quiet.keep_alive = 150ms;
  auto [client, srv] = connect_pair(quiet);
  ASSERT_TRUE(client && srv);
  std::this_thread::sleep_for(quiet.idle_timeout * 2);  // two idle periods without a byte of data
  EXPECT_FALSE(client.is_closed());
  EXPECT_FALSE(srv.is_closed());
  client.close(0, "done");

  // A ping at most every half period: the last packet can be up to half a period older than the
  // silence, and the connection must end a period after it, not after the next ping.
  auto [c2, s2] = connect_pair(cfg);
  ASSERT_TRUE(c2 && s2);
  std::this_thread::sleep_for(cfg.idle_timeout * 5 / 4);
  ASSERT_FALSE(c2.is_closed());
  server->set_silent(true);
  const auto t0 = std::chrono::steady_clock::now();
  const CloseInfo info = block_on(rt, c2.closed());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(info.by, CloseInfo::By::Timeout);
  EXPECT_LT(took, cfg.idle_timeout + cfg.keep_alive / 2);
  // Not at once either (a loaded machine can hold back the last ping's answer, so the bound is loose).
  EXPECT_GT(took, (cfg.idle_timeout - cfg.keep_alive) / 2);
}

TEST_F(QuicLoopback, HandshakeAgainstASilentPortTimesOut) {
  start_server();
  server->set_silent(true);
  auto cfg = client_config();
  cfg.handshake_timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = block_on(rt, connect(rt.executor(), server->local_endpoint(), cfg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::HandshakeTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, corvex::testing::scaled(2s));
}

TEST_F(QuicLoopback, ServerWithoutTheClientsProtocolRefusesTheHandshake) {
  ServerConfig cfg;
  cfg.alpn = {"something-else"};
  start_server(cfg);
  auto r = block_on(rt, connect(rt.executor(), server->local_endpoint(), client_config()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().message;
}

// Every certificate reaches the check, whatever its key, name or validity, with the name it was
// checked for and the fingerprint of what the server holds; none of these is vouched for, and
// the check alone lets them through.
TEST_F(QuicLoopback, EveryServerCertificateReachesTheCheck) {
  struct Case {
    const char* what;
    CertificateSpec cert;
    std::string server_name;
  };
  const Case cases[] = {
      {"expired", {CertificateSpec::Key::EcdsaP256, "localhost", -48h, -24h}, "localhost"},
      {"not yet valid", {CertificateSpec::Key::EcdsaP256, "localhost", 24h, 48h}, "localhost"},
      {"other name", {CertificateSpec::Key::EcdsaP256, "elsewhere.example", -1h, 24h}, "localhost"},
      {"rsa key", {CertificateSpec::Key::Rsa2048, "localhost", -1h, 24h}, "localhost"},
      {"ed25519 key", {CertificateSpec::Key::Ed25519, "localhost", -1h, 24h}, "localhost"},
      {"ip literal, no server name sent", {CertificateSpec::Key::EcdsaP256, "localhost", -1h, 24h}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig cfg;
    cfg.certificate = c.cert;
    start_server(cfg);
    auto seen = std::make_shared<std::vector<ServerCertificate>>();
    auto ccfg = client_config();
    ccfg.server_name = c.server_name;
    ccfg.check_certificate = [seen](const ServerCertificate& cert) -> std::optional<std::string> {
      seen->push_back(cert);
      return std::nullopt;
    };
    auto [client, srv] = connect_pair(ccfg);
    ASSERT_TRUE(client && srv);
    EXPECT_EQ(srv.requested_server_name(), c.server_name == "127.0.0.1" ? "" : c.server_name);
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->at(0).host, c.server_name);
    EXPECT_EQ(seen->at(0).sha256, server->certificate_sha256());
    EXPECT_EQ(seen->at(0).sha256.size(), 95u);
    EXPECT_FALSE(seen->at(0).trusted);
    EXPECT_FALSE(seen->at(0).distrust.empty());
    client.close(0, "done");
    server.reset();
  }
}

// A refused server never completes its handshake: it gets the alert and nothing else. Without a
// check of the caller's, a certificate nobody vouches for is refused too.
TEST_F(QuicLoopback, ARefusedServerNeverSeesTheConnection) {
  struct Case {
    const char* what;
    CertificateCheck check;
    std::string error_start;
  };
  const Case cases[] = {
      {"the check says no", [](const ServerCertificate&) -> std::optional<std::string> { return "not you"; },
       "not you"},
      {"no check, no authority", nullptr, "the certificate of localhost is not trusted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_server();
    auto cfg = client_config();
    cfg.check_certificate = c.check;
    auto r = block_on(rt, connect(rt.executor(), server->local_endpoint(), cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
    EXPECT_EQ(server->connection_attempts(), 1u);
    auto accepted = block_on(rt, [&]() -> awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto got = co_await (server->accept() || sleep_for(300ms));
      co_return got.index() == 0;
    }());
    EXPECT_FALSE(accepted) << "the server completed a handshake the client refused";
    server.reset();
  }
}

// How the server ends each one-way stream of a long run, and what the client does with it.
struct OneWayRun {
  const char* name;
  int streams;
  bool write_row;     // the server writes a row first
  bool reset;         // the server resets the stream instead of finishing it
  bool client_reads;  // the client reads each stream to its end (else drops it unread)
  bool whole = false;  // the client reads each stream whole when it can, without a handle
};

class QuicOneWayRun : public QuicLoopback, public ::testing::WithParamInterface<OneWayRun> {};

// A feed that sends every row on a stream of its own, for far more streams than the limit the
// client announces: the library lets go of each finished stream, the client's table keeps only
// those a reader still holds, and every stream's credit comes back, so the server never waits for
// good at its limit.
TEST_P(QuicOneWayRun, StreamsAreLetGoAndTheirCreditComesBack) {
  const OneWayRun& run = GetParam();
  // What the connection announces as the peer's limit: no more can be open at once.
  constexpr std::uint64_t kLimit = 100;
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  struct Seen {
    std::uint64_t most_open_in_library = 0;
    std::size_t most_held = 0;
    int pushed = 0;
    StreamCounts settled;
  };
  auto seen = block_on(rt, [&]() -> awaitable<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pushed = std::make_shared<std::atomic<int>>(0);
    auto push = [](Connection server, OneWayRun r, std::shared_ptr<std::atomic<int>> count) -> awaitable<void> {
      for (int i = 0; i < r.streams; ++i) {
        auto s = co_await server.open_uni_stream();
        if (!s) co_return;
        if (r.write_row) co_await s->write("row " + std::to_string(i) + std::string(180, 'r'));
        if (r.reset) {
          s->reset(7);
        } else {
          s->finish();
        }
        ++*count;
      }
    };
    auto drain = [](Connection c, bool read, bool whole) -> awaitable<void> {
      std::vector<std::uint8_t> bytes;
      for (;;) {
        if (auto taken = whole ? c.try_accept_uni_stream_whole(bytes) : std::nullopt) {
          if (!taken->read_whole && read) co_await read_all(taken->stream);
          continue;
        }
        auto s = co_await c.accept_uni_stream();
        if (!s) co_return;
        if (read) co_await read_all(*s);
      }
    };
    boost::asio::co_spawn(ex, drain(client, run.client_reads, run.whole), boost::asio::detached);
    boost::asio::co_spawn(ex, push(srv, run, pushed), boost::asio::detached);
    Seen out;
    auto sample = [&] {
      const StreamCounts c = client.stream_counts();
      out.most_open_in_library = std::max(out.most_open_in_library, c.opened - c.closed);
      out.most_held = std::max(out.most_held, c.held);
      return c;
    };
    // A stall is a server that gets no further for a while; a busy machine only makes it slow.
    int last = 0;
    auto progress_until = std::chrono::steady_clock::now() + rt::testing::kHang;
    while (*pushed < run.streams && std::chrono::steady_clock::now() < progress_until) {
      sample();
      co_await sleep_for(1ms);
      if (const int now = *pushed; now != last) {
        last = now;
        progress_until = std::chrono::steady_clock::now() + rt::testing::kHang;
      }
    }
    out.pushed = pushed->load();
    // The last streams are on their way still: wait until the client has let go of them all.
    const auto settle = std::chrono::steady_clock::now() + scaled(2s);
    for (;;) {
      out.settled = sample();
      const bool all_arrived = !run.write_row || out.settled.opened == static_cast<std::uint64_t>(run.streams);
      const bool all_let_go = run.reset || out.settled.closed == out.settled.opened;
      if ((out.settled.held == 0 && all_arrived && all_let_go) || std::chrono::steady_clock::now() >= settle) {
        break;
      }
      co_await sleep_for(5ms);
    }
    co_return out;
  }(), scaled(300s));
  EXPECT_EQ(seen.pushed, run.streams) << "the server stalled at its stream limit; the client's streams: "
                                      << seen.settled.opened << " opened, " << seen.settled.closed
                                      << " let go by the library, " << seen.settled.held << " held";
  EXPECT_LE(seen.most_held, kLimit);
  EXPECT_EQ(seen.settled.held, 0u);
  // The library closes every stream that ends cleanly; one the peer reset it keeps (it still
  // gives nothing more on it, and its credit comes back all the same).
  if (!run.reset) {
    EXPECT_LE(seen.most_open_in_library, kLimit);
    EXPECT_EQ(seen.settled.closed, seen.settled.opened);
  }
  // Streams reset before their first byte may never be announced to the client at all; every
  // other stream must have been.
  if (run.write_row) {
    EXPECT_EQ(seen.settled.opened, static_cast<std::uint64_t>(run.streams));
  }
  EXPECT_FALSE(client.is_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, QuicOneWayRun,
    ::testing::Values(OneWayRun{"RowsReadToTheEnd", 30000, true, false, true},
                      OneWayRun{"RowsReadWhole", 30000, true, false, true, true},
                      OneWayRun{"RowsDroppedUnread", 3000, true, false, false},
                      OneWayRun{"ResetAfterARow", 3000, true, true, true},
                      OneWayRun{"ResetBeforeTheFirstByte", 3000, false, true, true}),
    [](const ::testing::TestParamInfo<OneWayRun>& p) { return std::string(p.param.name); });

// How one two-way stream of a long run ends: as the tunnel's connections do, the client asks and the
// server answers, and either side may break the stream off instead.
enum class TwoWayEnd { BothFinish, ClientResets, ServerResets };

struct TwoWayRun {
  const char* name;
  int streams;
  TwoWayEnd end;
};

class QuicTwoWayRun : public QuicLoopback, public ::testing::WithParamInterface<TwoWayRun> {};

// The tunnel opens a two-way stream for every connection it carries, for as long as the program
// runs: the library and both sides' tables let go of each one once it ended, however it ended, and
// the credit comes back so the next one can always be opened. Datagrams go both ways meanwhile, as a
// feed on the same kind of connection sends them beside its streams.
TEST_P(QuicTwoWayRun, StreamsAreLetGoOnBothSides) {
  const TwoWayRun& run = GetParam();
  start_server();
  auto [client, srv] = connect_pair(client_config());
  ASSERT_TRUE(client && srv);
  struct Seen {
    int completed = 0;
    std::size_t most_held = 0;
    StreamCounts client_settled;
    StreamCounts server_settled;
    std::uint64_t datagrams_received = 0;
  };
  auto seen = block_on(rt, [&]() -> awaitable<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto answer = [](Connection server, TwoWayEnd end) -> awaitable<void> {
      for (;;) {
        auto s = co_await server.accept_bidi_stream();
        if (!s) co_return;
        auto asked = co_await read_all(*s);
        (void)server.send_datagram(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("tick"), 4));
        if (end == TwoWayEnd::ServerResets) {
          s->reset(9);
          continue;
        }
        if (asked) co_await s->write(std::span<const std::uint8_t>(*asked));
        (void)s->finish();
      }
    };
    auto count_datagrams = [](Connection c, std::shared_ptr<std::atomic<std::uint64_t>> n) -> awaitable<void> {
      for (;;) {
        auto d = co_await c.recv_datagram();
        if (!d) co_return;
        ++*n;
      }
    };
    auto datagrams = std::make_shared<std::atomic<std::uint64_t>>(0);
    boost::asio::co_spawn(ex, answer(srv, run.end), boost::asio::detached);
    boost::asio::co_spawn(ex, count_datagrams(client, datagrams), boost::asio::detached);
    Seen out;
    const std::string request = "req" + std::string(200, 'q');
    for (int i = 0; i < run.streams; ++i) {
      auto s = co_await client.open_bidi_stream();
      if (!s) break;
      if (!co_await s->write(request)) break;
      if (run.end == TwoWayEnd::ClientResets) {
        // The connection carried went away half-way: the stream is broken off, not finished.
        s->reset(5);
        s->stop_reading(5);
      } else {
        (void)s->finish();
        auto back = co_await read_all(*s);
        if (run.end == TwoWayEnd::BothFinish && (!back || back->size() != request.size())) break;
      }
      ++out.completed;
      out.most_held = std::max({out.most_held, client.stream_counts().held, srv.stream_counts().held});
    }
    const auto settle = std::chrono::steady_clock::now() + scaled(5s);
    for (;;) {
      out.client_settled = client.stream_counts();
      out.server_settled = srv.stream_counts();
      if ((out.client_settled.held == 0 && out.server_settled.held == 0 &&
           out.client_settled.closed == out.client_settled.opened &&
           out.server_settled.closed == out.server_settled.opened) ||
          std::chrono::steady_clock::now() >= settle) {
        break;
      }
      co_await sleep_for(5ms);
    }
    out.datagrams_received = datagrams->load();
    co_return out;
  }(), scaled(300s));
  EXPECT_EQ(seen.completed, run.streams) << "a stream could not be opened or did not go through";
  EXPECT_LE(seen.most_held, 100u);
  EXPECT_EQ(seen.client_settled.held, 0u);
  EXPECT_EQ(seen.server_settled.held, 0u);
  EXPECT_EQ(seen.client_settled.opened, static_cast<std::uint64_t>(run.streams));
  EXPECT_EQ(seen.client_settled.closed, seen.client_settled.opened) << "the library keeps the client's streams";
  EXPECT_EQ(seen.server_settled.closed, seen.server_settled.opened) << "the library keeps the server's streams";
  EXPECT_GT(seen.datagrams_received, 0u);
  EXPECT_FALSE(client.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Runs, QuicTwoWayRun,
                         ::testing::Values(TwoWayRun{"BothFinish", 5000, TwoWayEnd::BothFinish},
                                           TwoWayRun{"ClientResets", 2000, TwoWayEnd::ClientResets},
                                           TwoWayRun{"ServerResets", 2000, TwoWayEnd::ServerResets}),
                         [](const ::testing::TestParamInfo<TwoWayRun>& p) { return std::string(p.param.name); });

TEST(QuicUrl, ParsesAndReportsErrorsWithTheProgramsTexts) {
  struct Case {
    std::string url;
    std::string host_or_error;
    int port;  // -1: an error is expected
    bool literal;
  };
  const Case cases[] = {
      {"quic://127.0.0.1:4433", "127.0.0.1", 4433, true},
      {"quic://[::1]:4433", "::1", 4433, true},
      {"quic://example.com:4433", "example.com", 4433, false},
      {"quic://example.com:+4433", "example.com", 4433, false},
      {"quic://a:b:4433", "a:b", 4433, false},
      {"quic://example.com:0", "example.com", 0, false},
      {"QUIC://example.com:4433", "QUIC URL must start with quic://", -1, false},
      {"quic://example.com", "QUIC URL must include port: example.com", -1, false},
      {"quic://example.com:", "Invalid port '': cannot parse integer from empty string", -1, false},
      {"quic://example.com:-1", "Invalid port '-1': invalid digit found in string", -1, false},
      {"quic://example.com:+", "Invalid port '+': invalid digit found in string", -1, false},
      {"quic://example.com:65536", "Invalid port '65536': number too large to fit in target type", -1, false},
      {"quic://example.com:99999999999999999999", "Invalid port '99999999999999999999': number too large to fit in target type", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_quic_url(c.url);
    if (c.port < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.host_or_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->host, c.host_or_error);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->literal.has_value(), c.literal);
  }
}

TEST(QuicUrl, ResolvesNamesAndReportsLookupFailures) {
  auto local = resolve_quic_url("quic://localhost:4433");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_TRUE(local->endpoint.address().is_loopback());
  EXPECT_EQ(local->endpoint.port(), 4433);
  EXPECT_EQ(local->server_name, "localhost");
  auto bad = resolve_quic_url("quic://no-such-host.invalid:4433");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("DNS resolution failed for 'no-such-host.invalid': ")) << bad.error().message;
}

}  // namespace
}  // namespace corvex::quic
