// The tunnel end to end on loopback: local TCP clients -> start_tunnel's listener -> QUIC ->
// the fake tunnel server -> a TCP service, and back.
#include "depthfeed/tunnel_client.h"

#include "core/config/test_dirs.h"
#include "depthfeed/ibkr.h"
#include "depthfeed/ibkr_client.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/time_scale.h"
#include "testing/fake_tunnel.h"
#include "testing/fake_tws_market.h"
#include "testing/ibkr_test_support.h"
#include "testing/log_capture.h"
#include "testing/test_pki.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace corvex {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using rt::testing::eventually;
using testing::FakeTunnelOptions;
using testing::FakeTunnelServer;
using testing::LogCapture;
using testing::LoopbackEcho;
using namespace std::chrono_literals;

constexpr auto kKey = "tunnel-key-5f1e";

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Polls pred until it holds or `limit` (stretched in the slower builds) passes.
bool holds_within(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Reads until the end of input (or an error), at most `limit`.
awaitable<std::string> read_to_end(tcp::socket& s, std::chrono::milliseconds limit = 8s) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string out;
  auto reader = [&]() -> awaitable<void> {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(use_awaitable));
      if (ec) co_return;
      out.append(buf.data(), n);
    }
  };
  auto read_all = reader();
  co_await (std::move(read_all) || sleep_for(limit));
  co_return out;
}

// One TCP client: connects, sends `data` and reads everything that comes back. Like a TWS
// client it does not end its own input before it has heard something (or the end): a client that
// is already closing when the tunnel looks at it is refused.
awaitable<std::string> round_trip(tcp::endpoint ep, std::string data) {
  tcp::socket s(co_await boost::asio::this_coro::executor);
  co_await s.async_connect(ep, use_awaitable);
  std::string first;
  if (!data.empty()) {
    co_await boost::asio::async_write(s, boost::asio::buffer(data), boost::asio::as_tuple(use_awaitable));
    using namespace boost::asio::experimental::awaitable_operators;
    first.resize(64 * 1024);
    auto answer = s.async_read_some(boost::asio::buffer(first), boost::asio::as_tuple(use_awaitable));
    auto r = co_await (std::move(answer) || sleep_for(8s));
    const auto n = r.index() == 0 && !std::get<0>(std::get<0>(r)) ? std::get<1>(std::get<0>(r)) : 0;
    first.resize(n);
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return first + co_await read_to_end(s);
}

awaitable<void> collect(tcp::endpoint ep, std::string data, std::shared_ptr<std::vector<std::string>> out,
                        std::size_t index) {
  (*out)[index] = co_await round_trip(ep, std::move(data));
}

// A client in the middle of its session: it sends "abc" and reads the echo, then `meanwhile`
// happens, then it sends `more` (if any) and reads until its input ends. What it read before and
// after.
awaitable<std::pair<std::string, std::string>> mid_session(tcp::endpoint ep, std::function<void()> meanwhile,
                                                           std::string more) {
  tcp::socket s(co_await boost::asio::this_coro::executor);
  co_await s.async_connect(ep, use_awaitable);
  co_await boost::asio::async_write(s, boost::asio::buffer(std::string("abc")), use_awaitable);
  std::string first(3, '\0');
  co_await boost::asio::async_read(s, boost::asio::buffer(first), use_awaitable);
  meanwhile();
  if (!more.empty()) co_await boost::asio::async_write(s, boost::asio::buffer(more), use_awaitable);
  std::string rest = co_await read_to_end(s, 4s);
  co_return std::pair{first, rest};
}

// Reads what the service says until its side ends, then sends `late` and ends its own side.
awaitable<std::string> hear_then_send(tcp::endpoint ep, std::string late) {
  tcp::socket s(co_await boost::asio::this_coro::executor);
  co_await s.async_connect(ep, use_awaitable);
  std::string heard = co_await read_to_end(s);
  co_await boost::asio::async_write(s, boost::asio::buffer(late), use_awaitable);
  s.shutdown(tcp::socket::shutdown_send);
  co_return heard;
}

class TunnelTest : public ::testing::Test {
 protected:
  void make_fake(FakeTunnelOptions o = {}) {
    o.api_key = kKey;
    o.target = service->endpoint();
    fake.reset();
    fake = std::make_unique<FakeTunnelServer>(rt.executor(), std::move(o));
  }

  // A fake server in front of a service on loopback port `port` instead, with `adjust` applied.
  void make_fake_for(std::uint16_t port, const std::function<void(FakeTunnelOptions&)>& adjust = nullptr) {
    FakeTunnelOptions o;
    o.api_key = kKey;
    o.target = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    if (adjust) adjust(o);
    fake.reset();
    fake = std::make_unique<FakeTunnelServer>(rt.executor(), std::move(o));
  }

  tcp::endpoint start(std::string url) {
    auto r = on_strand(start_tunnel(url, kKey, "ibkr", signal.rx, options));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (r) listener = *r;
    return listener.address;
  }

  // Runs a on a strand of its own, as the program's tasks run, and waits for its result.
  template <class T>
  T on_strand(awaitable<T> a) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(a), boost::asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("test coroutine hung");
    return f.get();
  }

  std::string run(tcp::endpoint ep, std::string data) { return on_strand(round_trip(ep, std::move(data))); }

  // Several clients at once, each on a strand of its own; what each read back.
  std::vector<std::string> run_together(tcp::endpoint ep, const std::vector<std::string>& inputs) {
    auto out = std::make_shared<std::vector<std::string>>(inputs.size());
    std::vector<rt::TaskHandle> tasks;
    for (std::size_t i = 0; i < inputs.size(); ++i) tasks.push_back(rt::spawn(rt.executor(), collect(ep, inputs[i], out, i)));
    EXPECT_TRUE(eventually([&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const rt::TaskHandle& t) { return t.is_finished(); });
    }));
    for (auto& t : tasks) {
      t.abort();
      t.join_blocking();
    }
    return *out;
  }

  // The tunnel's port takes no more clients: a connection is refused, or, when the port was taken
  // by another process meanwhile (the suite runs many side by side, each binding free ports), at
  // least no socket of this process listens on it any more.
  bool refuses_connections(tcp::endpoint ep) {
    return eventually([&] {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(ep, ec);
      return ec == boost::asio::error::connection_refused || !listens_here(ep.port());
    });
  }

  // Whether a socket this process holds listens on the port: the system's tables name the
  // listening sockets by inode, and this process's descriptors name the sockets it holds.
  static bool listens_here(std::uint16_t port) {
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) listening.insert("socket:[" + inode + "]");
      }
    }
    if (listening.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && listening.contains(target.string())) return true;
    }
    return false;
  }

  void stop_tunnel() {
    signal.tx.send(true);
    signal = rt::watch(false);
  }

  // Declared first, so it outlives the runtime and every task that logs.
  LogCapture log{"vantor::tunnel_client"};
  rt::Runtime rt{3};
  std::unique_ptr<LoopbackEcho> service = std::make_unique<LoopbackEcho>(rt.executor());
  std::unique_ptr<FakeTunnelServer> fake;
  rt::WatchPair<bool> signal = rt::watch(false);
  testing_support::TempDir config;  // the fake's made-up certificate is remembered here
  TunnelOptions options{2s, 30s, 2s, config / "known_servers"};
  std::filesystem::path config_file() const { return config / "known_servers"; }
  TunnelListener listener;  // what start() started
};

TEST_F(TunnelTest, CarriesATcpClientToTheServiceAndBack) {
  make_fake();
  auto ep = start(fake->url());
  EXPECT_EQ(ep.address().to_string(), "127.0.0.1");
  EXPECT_NE(ep.port(), 0);
  EXPECT_EQ(run(ep, "hello tunnel"), "hello tunnel");

  EXPECT_EQ(fake->auth_lines(), std::vector<std::string>{std::string(R"({"action":"auth","api_key":")") + kKey + "\"}"});
  EXPECT_EQ(fake->service_lines(), std::vector<std::string>{R"({"service":"ibkr"})"});
  EXPECT_FALSE(fake->control_stream_finished_by_client());
  ASSERT_TRUE(log.wait_for("debug Tunnel closed: "));
  const std::string url = fake->url();
  const std::string server = url.substr(std::string("quic://").size());
  const std::string port = std::to_string(ep.port());
  const auto lines = log.lines();
  // The whole story, in order; the client's own port is the only thing not known in advance.
  const std::vector<std::string> starts = {
      "info Tunnel listener bound on 127.0.0.1:" + port,
      "debug Tunnel accepted TCP from 127.0.0.1:",
      "info Tunnel connecting to " + url + " (" + server + ")",
      // The first connection to the server remembers its certificate.
      "info Remembered the certificate of " + server + " (SHA-256 " + fake->certificate_sha256() + ") in " +
          (config / "known_servers").string(),
      "info Tunnel QUIC connected to " + server,
      "info Tunnel authenticated with " + url,
      "debug Tunnel established: 127.0.0.1:",
      "debug Tunnel closed: 127.0.0.1:",
  };
  ASSERT_EQ(lines.size(), starts.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
  EXPECT_TRUE(lines[6].ends_with(" -> " + url + " (service: ibkr)")) << lines[6];
  EXPECT_TRUE(lines[7].ends_with(" (tcp->quic: Ok(12), quic->tcp: Ok(12))")) << lines[7];
  for (const auto& l : lines) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

// The key and the service name go out as JSON strings: quotes, backslashes and control
// characters in them are escaped, and the server reads what was meant.
TEST_F(TunnelTest, KeysAndServicesWithQuotesAndBackslashesAreSentAsJson) {
  const std::string key = "k\"e\\y\t{}";
  FakeTunnelOptions o;
  o.api_key = key;
  o.service = "ib\"kr";
  o.target = service->endpoint();
  fake = std::make_unique<FakeTunnelServer>(rt.executor(), std::move(o));
  auto r = on_strand(start_tunnel(fake->url(), key, "ib\"kr", signal.rx, options));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(run(r->address, "escaped"), "escaped");
  EXPECT_EQ(fake->auth_lines(), std::vector<std::string>{R"({"action":"auth","api_key":"k\"e\\y\t{}"})"});
  EXPECT_EQ(fake->service_lines(), std::vector<std::string>{R"({"service":"ib\"kr"})"});
}

TEST_F(TunnelTest, ClientsArrivingTogetherShareOneAuthenticatedConnection) {
  make_fake();
  auto ep = start(fake->url());
  std::vector<std::string> inputs;
  for (int i = 0; i < 8; ++i) inputs.push_back("client " + std::to_string(i));
  EXPECT_EQ(run_together(ep, inputs), inputs);
  EXPECT_EQ(fake->connections(), 1u);
  EXPECT_EQ(fake->auth_lines().size(), 1u);
  EXPECT_EQ(fake->service_lines().size(), inputs.size());
  EXPECT_EQ(log.matching("Tunnel accepted TCP from").size(), inputs.size());
}

// Megabytes each way at once, through stream windows of about a megabyte: credit must flow back
// as the TCP side drains, or a stream stalls.
TEST_F(TunnelTest, LargeTransfersOnConcurrentClientsStayIntact) {
  make_fake();
  auto ep = start(fake->url());
  const std::vector<std::string> inputs = {pattern(4'000'000, 1), pattern(3'000'000, 2), pattern(100, 3)};
  auto got = run_together(ep, inputs);
  ASSERT_EQ(got.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(got[i] == inputs[i]) << i << ": " << got[i].size();
}

// The server may send the service's first bytes in the same packet as its reply; they belong to
// the TCP client, and so does what the service says before it is asked anything.
TEST_F(TunnelTest, BytesRightAfterTheServiceReplyReachTheClient) {
  service = std::make_unique<LoopbackEcho>(rt.executor(), "greeting;");
  make_fake();
  fake->set_bytes_after_service_reply("early;");
  auto ep = start(fake->url());
  EXPECT_EQ(run(ep, "ping"), "early;greeting;ping");
}

// The service ends its side first: the TCP client sees its input end, and what it sends after
// that still reaches the service in full.
TEST_F(TunnelTest, EachDirectionEndsOnItsOwn) {
  service = std::make_unique<LoopbackEcho>(rt.executor(), "bye", LoopbackEcho::Mode::Listen);
  make_fake();
  auto ep = start(fake->url());
  const std::string late = pattern(2'000'000, 4);
  EXPECT_EQ(on_strand(hear_then_send(ep, late)), "bye");
  EXPECT_TRUE(eventually([&] { return service->received() == late.size(); })) << service->received();
  ASSERT_TRUE(log.wait_for("debug Tunnel closed: "));
  EXPECT_TRUE(log.matching("debug Tunnel closed: ")[0].ends_with("(tcp->quic: Ok(2000000), quic->tcp: Ok(3))"))
      << log.matching("debug Tunnel closed: ")[0];
}

// Each failure before the copy ends only its own session, within its bound: a WARN line, the TCP
// client's input ended, the service never reached.
TEST_F(TunnelTest, FailuresBeforeTheCopyEndOnlyThatSession) {
  struct Case {
    const char* what;
    std::optional<std::string> auth_reply;
    std::optional<std::string> service_reply;
    bool silent_replies;
    std::string url;  // empty: the fake's
    std::string error;
  };
  const Case cases[] = {
      {"key refused with a reason", R"({"status":"error","message":"invalid api key"})", {}, false, "",
       "The tunnel server refused the API key: invalid api key"},
      {"key refused, the key echoed", std::string(R"({"error":"unknown key )") + kKey + "\"}", {}, false, "",
       "The tunnel server refused the API key: unknown key ***"},
      {"key refused without a reason", R"({"status":"error"})", {}, false, "",
       R"(The tunnel server refused the API key: {"status":"error"})"},
      {"ok without quotes", R"({"status":ok})", {}, false, "", R"(The tunnel server refused the API key: {"status":ok})"},
      {"ok in capitals", R"({"status":"OK"})", {}, false, "", R"(The tunnel server refused the API key: {"status":"OK"})"},
      // The server's words are cleaned before they are shown or logged: a control character is
      // written out.
      {"carriage return written out", "denied\r", {}, false, "", "The tunnel server refused the API key: denied\\r"},
      {"service refused", {}, R"({"status":"error","reason":"no such service"})", false, "",
       R"(The tunnel server refused the service "ibkr": no such service)"},
      {"connected without quotes", {}, "connected", false, "", R"(The tunnel server refused the service "ibkr": connected)"},
      {"server never answers", {}, {}, true, "", "read_line failed: no reply within 300 ms"},
      {"wrong scheme", {}, {}, false, "https://127.0.0.1:1", "QUIC URL must start with quic://"},
      {"no port", {}, {}, false, "quic://localhost", "QUIC URL must include port: localhost"},
      {"bad port", {}, {}, false, "quic://localhost:70000",
       "Invalid port '70000': number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Short only where the server never answers: a busy machine may keep an answer longer.
    options.reply_timeout = c.silent_replies ? 300ms : testing::scaled(5000ms);
    make_fake();
    fake->set_auth_reply(c.auth_reply);
    fake->set_service_reply(c.service_reply);
    fake->set_silent_replies(c.silent_replies);
    auto ep = start(c.url.empty() ? fake->url() : c.url);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(ep, "data"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(3s));
    ASSERT_TRUE(log.wait_for("warning Tunnel session from 127.0.0.1:"));
    auto warnings = log.matching("warning Tunnel session from ");
    EXPECT_TRUE(warnings.back().ends_with(" ended: " + c.error)) << warnings.back();
    EXPECT_EQ(service->connections(), 0u);
    stop_tunnel();
    ASSERT_TRUE(log.wait_for("info Tunnel accept loop shutting down", log.matching("warning Tunnel session").size()));
  }
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
}

// Nobody answers at the tunnel's address: the handshake gives up at its bound.
TEST_F(TunnelTest, AServerThatNeverAnswersTheHandshakeEndsTheSessionAtItsBound) {
  make_fake();
  fake->set_silent(true);
  options.handshake_timeout = 300ms;
  auto ep = start(fake->url());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(ep, "data"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(3s));
  ASSERT_TRUE(log.wait_for("warning Tunnel session from 127.0.0.1:"));
  EXPECT_TRUE(log.matching("info Tunnel QUIC connected").empty());
}

// A refused key is not offered again at once: a client arriving within the retry pause ends
// with the same refusal, and the first one after it tries again on its own. The pause is long
// enough for two sessions on a busy machine, and longer in the slower builds.
TEST_F(TunnelTest, AfterAFailedAuthenticationTheServerIsAskedAgainOnlyAfterThePause) {
  make_fake();
  options.refusal_pause = testing::scaled(2000ms);
  fake->set_auth_reply(R"({"status":"busy"})");
  auto ep = start(fake->url());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(ep, "first"), "");
  fake->set_auth_reply(std::nullopt);
  EXPECT_EQ(run(ep, "second"), "");
  ASSERT_LT(std::chrono::steady_clock::now() - t0, options.refusal_pause) << "too slow a machine for this test";
  EXPECT_EQ(fake->auth_lines().size(), 1u);
  ASSERT_TRUE(log.wait_for("warning Tunnel session from", 2));
  for (const auto& w : log.matching("warning Tunnel session from"))
    EXPECT_TRUE(w.ends_with(R"(ended: The tunnel server refused the API key: {"status":"busy"})")) << w;
  std::this_thread::sleep_for(options.refusal_pause);
  EXPECT_EQ(run(ep, "third"), "third");
  EXPECT_EQ(fake->auth_lines().size(), 2u);
  EXPECT_EQ(fake->connections(), 2u);
  EXPECT_TRUE(log.matching("Tunnel QUIC connection lost").empty());  // a failed attempt leaves the slot empty
}

// The tunnel carries a TWS session that can trade: another server answering at the tunnel's
// address gets neither the key nor a byte of TWS traffic, and is not asked again at every retry
// of a TWS client. The pause is long enough for three sessions on a busy machine, and longer in the
// slower builds.
TEST_F(TunnelTest, AnotherServerIsRefusedBeforeTheKeyAndLeftAloneForThePause) {
  options.refusal_pause = testing::scaled(2500ms);
  const auto file = config / "known_servers";
  make_fake();
  const std::uint16_t port = fake->port();
  auto ep = start(fake->url());
  ASSERT_EQ(run(ep, "first"), "first");
  const std::string line = "127.0.0.1 " + std::to_string(port) + " " + fake->certificate_sha256() + "\n";
  EXPECT_EQ(testing_support::read_text_file(file), line);
  EXPECT_EQ(testing_support::mode_of(file), 0600u);

  // Someone else on that port, with a new self-signed certificate; the old connection is gone.
  FakeTunnelOptions elsewhere;
  elsewhere.port = port;
  make_fake(elsewhere);
  // On a busy machine the old connection's close may not have reached the client yet: a client
  // then fails on that connection without reaching anyone, and the next (as TWS retries) meets the
  // new server once the failure's own pause is over.
  ASSERT_TRUE(testing::poll_until(
      [&] {
        EXPECT_EQ(run(ep, "secret order"), "");
        return listener.refusal_text().has_value();
      },
      5000ms, 100ms))
      << ::testing::PrintToString(log.lines());
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto refusal = listener.refusal_text();
  ASSERT_TRUE(refusal);
  std::string warning;
  EXPECT_TRUE(testing::poll_until(
      [&] {
        for (const auto& w : log.matching("warning Tunnel session from 127.0.0.1:"))
          if (w.ends_with(" ended: " + *refusal)) warning = w;
        return !warning.empty();
      },
      5000ms))
      << "no session ended with the refusal";
  EXPECT_TRUE(refusal->starts_with("Refused " + where + ": its certificate changed")) << *refusal;
  EXPECT_NE(refusal->find("SHA-256 " + fake->certificate_sha256()), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find("delete its line in " + file.string()), std::string::npos) << *refusal;
  EXPECT_TRUE(warning.ends_with(" ended: " + *refusal)) << warning;
  EXPECT_EQ(fake->attempts(), 1u);
  EXPECT_EQ(fake->connections(), 0u);
  EXPECT_TRUE(fake->auth_lines().empty());
  EXPECT_TRUE(fake->service_lines().empty());

  // A TWS client retries at once: within the pause the refusal stands without another attempt.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(ep, "retry"), "");
  EXPECT_EQ(fake->attempts(), 1u);
  EXPECT_TRUE(log.wait_for(" ended: " + *refusal, 4));
  // After it, one more attempt, refused the same way.
  on_strand(sleep_for(options.refusal_pause));
  EXPECT_EQ(run(ep, "later"), "");
  EXPECT_EQ(fake->attempts(), 2u);
  EXPECT_EQ(fake->connections(), 0u);
  EXPECT_EQ(testing_support::read_text_file(file), line);
}

TEST_F(TunnelTest, AfterTheServerClosedTheConnectionTheNextClientReconnects) {
  make_fake();
  auto ep = start(fake->url());
  ASSERT_EQ(run(ep, "before"), "before");
  // A client in the middle of its session when the connection goes: its QUIC side has failed,
  // and it sees its input end instead of waiting for ever.
  auto [mid_echo, mid_end] = on_strand(mid_session(ep, [&] { fake->close_connections(0, "server going away"); }, ""));
  EXPECT_EQ(mid_echo, "abc");
  EXPECT_EQ(mid_end, "");
  EXPECT_EQ(run(ep, "after"), "after");
  EXPECT_EQ(log.matching("info Tunnel QUIC connection lost, reconnecting...").size(), 1u);
  EXPECT_EQ(fake->connections(), 2u);
  EXPECT_EQ(fake->auth_lines().size(), 2u);
}

TEST_F(TunnelTest, ShutdownClosesTheSharedConnectionTheListenerAndTheSessionsOnIt) {
  make_fake();
  auto ep = start(fake->url());
  ASSERT_EQ(run(ep, "one"), "one");
  signal.tx.send(false);  // not a stop
  ASSERT_EQ(run(ep, "two"), "two");
  EXPECT_TRUE(log.matching("Tunnel accept loop shutting down").empty());

  // A client still connected when the stop comes sees its input end.
  auto [echoed, rest] = on_strand(mid_session(ep, [&] { signal.tx.send(true); }, ""));
  EXPECT_EQ(echoed, "abc");
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(log.wait_for("info Tunnel accept loop shutting down"));
  EXPECT_TRUE(refuses_connections(ep));
  ASSERT_TRUE(eventually([&] { return fake->closes().size() == 1; }));
  auto close = fake->closes()[0];
  EXPECT_EQ(close.by, quic::CloseInfo::By::Peer);
  EXPECT_TRUE(close.application);
  EXPECT_EQ(close.code, 0u);
  EXPECT_EQ(close.reason, "shutdown");
  ASSERT_TRUE(log.wait_for("debug Tunnel closed: ", 3));
  EXPECT_NE(log.matching("debug Tunnel closed: ")[2].find("quic->tcp: Err("), std::string::npos);
}

TEST_F(TunnelTest, ShutdownBeforeAnyClientOrADroppedSignalEndsTheLoopQuietly) {
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "set to true");
    make_fake();
    const auto before = log.matching("info Tunnel accept loop shutting down").size();
    auto ep = start(fake->url());
    if (drop_sender) {
      signal = rt::watch(false);  // the old sender goes away without a value
    } else {
      stop_tunnel();
    }
    EXPECT_TRUE(log.wait_for("info Tunnel accept loop shutting down", before + 1));
    EXPECT_TRUE(refuses_connections(ep));
    EXPECT_EQ(fake->connections(), 0u);
    EXPECT_TRUE(fake->closes().empty());
  }
}

// A session whose server stops answering ends at the transport's idle timeout; the TCP client
// is told by the end of its input.
TEST_F(TunnelTest, AStalledServerEndsTheSessionAtTheIdleTimeout) {
  make_fake();
  options.idle_timeout = 400ms;
  auto ep = start(fake->url());
  auto t0 = std::chrono::steady_clock::now();
  auto [first, rest] = on_strand(mid_session(ep, [&] { fake->set_silent(true); }, "more"));
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(rest, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(3s));
}

// A client that leaves once its session is up: its stream is finished with nothing sent, and the
// session ends when the service has ended its side too.
TEST_F(TunnelTest, AClientThatLeavesWithNothingSentFinishesItsStream) {
  make_fake();
  auto ep = start(fake->url());
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(ep);
  ASSERT_TRUE(log.wait_for("debug Tunnel established: "));
  s.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(log.wait_for("debug Tunnel closed: "));
  EXPECT_TRUE(log.matching("debug Tunnel closed: ")[0].ends_with("(tcp->quic: Ok(0), quic->tcp: Ok(0))"))
      << log.matching("debug Tunnel closed: ")[0];
}

// The server grants a limited number of streams. A client beyond it waits for a stream only up
// to its bound, and the tunnel serves new clients again once earlier ones have left.
TEST_F(TunnelTest, AClientBeyondTheServersStreamLimitGivesUpAtItsBound) {
  make_fake();
  options.reply_timeout = 500ms;
  auto ep = start(fake->url());
  // The server's limit is 100 streams, one of them the control stream.
  constexpr std::size_t kHeld = 99;
  auto ex = rt.executor();
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    auto s = std::make_unique<tcp::socket>(ex);
    s->connect(ep);
    boost::asio::write(*s, boost::asio::buffer(std::string("x")));
    char c = 0;
    boost::asio::read(*s, boost::asio::buffer(&c, 1));  // its stream is up: the echo came back
    held.push_back(std::move(s));
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(ep, "one too many"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(3s));
  ASSERT_TRUE(log.wait_for("warning Tunnel session from"));
  EXPECT_TRUE(log.matching("warning Tunnel session from")[0].ends_with(" ended: Failed to open tunnel stream"));

  for (auto& s : held) s->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(log.wait_for("debug Tunnel closed: ", kHeld));
  held.clear();
  // The failure stands for its pause; after it the server is tried again.
  on_strand(sleep_for(options.failure_pause));
  EXPECT_EQ(run(ep, "welcome back"), "welcome back");
  EXPECT_EQ(fake->connections(), 1u);
}

// ---- a port for this program alone ----

// The tunnel's port lets whoever connects trade through this program's TWS login: a client of
// another user of the machine is closed at once; this program's own are served as ever.
TEST_F(TunnelTest, AClientOfAnotherUserIsRefusedWhileOursAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root (setpriv); not run as root";
  make_fake();
  auto ep = start(fake->url());
  const std::string out = (std::filesystem::temp_directory_path() / ("tunnel-other-user-" + std::to_string(::getpid())))
                              .string();
  // As user "nobody": connect, say something, and print whatever comes back until the end.
  const std::string command = "timeout 10 setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
                              "'exec 3<>/dev/tcp/127.0.0.1/" +
                              std::to_string(ep.port()) + " && printf hello >&3 && cat <&3' > " + out + " 2>&1";
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(5s)) << "closed at once, not served";
  std::ifstream heard(out);
  const std::string got((std::istreambuf_iterator<char>(heard)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  // The connection is cut with "hello" unread, which the client may see as a reset.
  EXPECT_EQ(got.find("hello"), std::string::npos) << got << " (exit " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(log.wait_for("warning Tunnel refused TCP from 127.0.0.1:"));
  EXPECT_TRUE(log.matching("warning Tunnel refused TCP")[0].ends_with(": it belongs to user 65534, not to this "
                                                                      "program's user 0"))
      << log.matching("warning Tunnel refused TCP")[0];
  EXPECT_EQ(fake->connections(), 0u) << "nothing of it reached the server";

  EXPECT_EQ(run(ep, "ours"), "ours");
  EXPECT_EQ(fake->service_lines().size(), 1u);
}

// Another user's client that sends its bytes and closes at once is gone from the kernel's table by
// the time it is looked at, or listed as closing under user 0, while its bytes still wait at our
// end: it is refused all the same. A flood of them is refused without a line each, and this
// program's own client is served as soon as it ends.
TEST_F(TunnelTest, AnotherUsersClientsThatSendAndCloseAtOnceAreAllRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root (setpriv); not run as root";
  make_fake();
  auto ep = start(fake->url());
  const std::string out =
      (std::filesystem::temp_directory_path() / ("tunnel-flood-" + std::to_string(::getpid()))).string();
  // As user "nobody", for 10 s: connect, send a TWS preamble and a request, close; again.
  const std::string command =
      "timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '"
      "n=0; end=$((SECONDS+10)); while [ $SECONDS -lt $end ]; do "
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ep.port()) + " && "
      "printf API-v100..187-placeOrder-BUY-100-SPY >&3; "
      "exec 3>&-; n=$((n+1)); done; echo $n' > " + out + " 2>&1";
  const auto flood_start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto flood_end = std::chrono::steady_clock::now();
  std::ifstream heard(out);
  const std::string printed((std::istreambuf_iterator<char>(heard)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  ASSERT_EQ(WEXITSTATUS(status), 0) << printed;
  const long clients = std::atol(printed.c_str());
  std::printf("clients of user 65534 in 10 s: %ld\n", clients);
  ASSERT_GT(clients, 100) << printed;

  EXPECT_EQ(fake->connections(), 0u) << "nothing of them reached the tunnel server";
  EXPECT_EQ(service->connections(), 0u) << "nothing of them reached the service";
  EXPECT_TRUE(fake->service_lines().empty());

  EXPECT_EQ(run(ep, "ours"), "ours");
  const auto served_after = std::chrono::steady_clock::now() - flood_end;
  std::printf("our own client served %lld ms after the flood\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served_after).count()));
  // The refusals still queued when the flood ends are worked off first; a busy machine takes a
  // while over them, but not as long as the flood itself.
  EXPECT_LT(served_after, testing::scaled(3s));

  // At most a line a second while refusals went on, each counting the refusals it stands for.
  const auto lines = log.matching("warning Tunnel refused TCP from 127.0.0.1:");
  ASSERT_FALSE(lines.empty());
  const auto refusing = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_start);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(refusing.count()) + 1);
  EXPECT_FALSE(log.matching("more refused since the last such line)").empty());
}

// An accept that fails (here: no file descriptor left for the process) ends nothing: the
// listener tries again shortly and serves the client that was waiting.
TEST_F(TunnelTest, AFailedAcceptIsRetriedAndTheWaitingClientServed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime probes memory through a pipe; with no descriptor to be had, its type
  // checks report faults that are not there. The optimised build runs this test.
  GTEST_SKIP() << "no descriptors at all leaves the sanitizers' own checks blind";
#endif
  make_fake();
  auto ep = start(fake->url());
  ASSERT_EQ(run(ep, "before"), "before");
  boost::asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // its descriptor is made before the limit comes down
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 0;  // no new descriptor, whatever number would be free
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  boost::system::error_code ec;
  client.connect(ep, ec);  // the kernel queues it; the listener cannot take it yet
  const bool warned = log.wait_for("warning Tunnel accept error: Too many open files");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(warned);
  const timeval bound{5, 0};  // a reply that never comes fails the test instead of hanging it
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  boost::asio::write(client, boost::asio::buffer(std::string("late")));
  std::string echoed(4, '\0');
  boost::asio::read(client, boost::asio::buffer(echoed), ec);
  EXPECT_EQ(echoed, "late") << ec.message();
  EXPECT_EQ(run(ep, "after"), "after");
  EXPECT_TRUE(log.matching("Tunnel accept loop shutting down").empty());
}

// ---- TWS through a tunnel that refuses ----

// To the TWS client a connection the tunnel closes looks like TWS dropping it during the
// handshake, which would read as a client id in use. The refusal is reported as what it is, once,
// and the server is not asked again sooner than the retry pause allows.
TEST_F(TunnelTest, ARefusedKeyIsReportedAsTheTunnelsRefusalAndNotOfferedAgainInALoop) {
  LogCapture ibkr_log("vantor::ibkr");
  testing::FakeTwsMarket tws;
  FakeTunnelOptions o;
  o.api_key = "another-key";
  o.target = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tws.port());
  fake = std::make_unique<FakeTunnelServer>(rt.executor(), std::move(o));
  options.refusal_pause = TunnelOptions{}.refusal_pause;  // the program's own
  auto ep = start(fake->url());
  const auto refusal = listener.refusal;
  FeedConfig config = default_feed_config();
  config.ibkr_host = "127.0.0.1";
  config.ibkr_port = ep.port();
  tws::ConnectOptions quick;
  // Short, for the loop below, but longer than the tunnel's own handshake takes in a slow build.
  quick.connect_timeout = testing::scaled(1000ms);
  quick.handshake_timeout = testing::scaled(1000ms);

  auto first = on_strand(connect_ibkr(config, quick, refusal));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "The tunnel server refused the API key: invalid api key");
  EXPECT_EQ(ibkr_log.matching("Connecting to IBKR").size(), 1u) << "no second client id for a refusal";
  EXPECT_EQ(tws.connections(), 0);

  // Asked again and again for five seconds: the server sees at most one attempt per pause.
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 5s) {
    auto again = on_strand(connect_ibkr(config, quick, refusal));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "The tunnel server refused the API key: invalid api key");
  }
  const auto times = fake->auth_times();
  ASSERT_GE(times.size(), 2u);
  EXPECT_LE(times.size(), 4u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 2s);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("another-key"), std::string::npos) << l;
}

// Every other way the tunnel can fail to carry a TWS client is no client id in use either: the
// TWS client gets the tunnel's reason at once, and clients coming back as fast as they can reach
// the server at most once per pause (the program's own).
TEST_F(TunnelTest, TunnelFailuresReachTheServerOncePerPauseAndKeepTheClientId) {
  struct Case {
    const char* what;
    std::function<void(FakeTunnelOptions&)> options;
    std::function<void(FakeTunnelServer&)> fault;
    std::function<std::size_t(const FakeTunnelServer&)> attempts;  // as the server counts them
    std::string error;                                             // how the client's connect ends
  };
  const auto no_options = [](FakeTunnelOptions&) {};
  const auto no_fault = [](FakeTunnelServer&) {};
  const Case cases[] = {
      {"the handshake fails", [](FakeTunnelOptions& o) { o.alpn = "another-protocol"; }, no_fault,
       [](const FakeTunnelServer& f) { return f.attempts(); }, "TLS handshake refused by peer"},
      {"the service stream is reset", no_options, [](FakeTunnelServer& f) { f.set_reset_service_streams(true); },
       [](const FakeTunnelServer& f) { return f.service_lines().size(); }, "read_line failed: "},
      {"the connection closes before the stream opens", no_options,
       [](FakeTunnelServer& f) { f.set_close_after_auth(true); },
       [](const FakeTunnelServer& f) { return f.auth_lines().size(); }, ""},
      {"no reply comes", no_options, [](FakeTunnelServer& f) { f.set_silent_replies(true); },
       [](const FakeTunnelServer& f) { return f.auth_lines().size(); }, "read_line failed: no reply within 300 ms"},
  };
  options.reply_timeout = 300ms;
  const auto pause = TunnelOptions{}.failure_pause;  // the program's own
  options.failure_pause = pause;
  std::size_t stopped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture ibkr_log("vantor::ibkr");
    testing::FakeTwsMarket tws;
    make_fake_for(tws.port(), c.options);
    c.fault(*fake);
    auto ep = start(fake->url());
    FeedConfig config = default_feed_config();
    config.ibkr_host = "127.0.0.1";
    config.ibkr_port = ep.port();
    tws::ConnectOptions quick;
    quick.connect_timeout = testing::scaled(2000ms);
    quick.handshake_timeout = testing::scaled(2000ms);

    // A client that tries again the moment it fails, for longer than two pauses.
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t tries = 0;
    while (std::chrono::steady_clock::now() - t0 < 2 * pause + 500ms) {
      auto r = on_strand(connect_ibkr(config, quick, listener.refusal));
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().text().find("early eof"), std::string::npos) << r.error().text();
      ASSERT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      ++tries;
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const std::size_t attempts = c.attempts(*fake);
    EXPECT_GE(attempts, 2u) << "tried again after the pause";
    EXPECT_LE(attempts, 1u + static_cast<std::size_t>(elapsed / pause)) << "after " << tries << " connects";
    EXPECT_EQ(ibkr_log.matching("Connecting to IBKR").size(), tries) << "one client id per connect";
    EXPECT_TRUE(ibkr_log.matching("in use").empty());
    EXPECT_EQ(tws.connections(), 0);

    // Mended: the next connect after the pause reaches TWS with the first client id.
    stop_tunnel();
    ASSERT_TRUE(log.wait_for("info Tunnel accept loop shutting down", ++stopped));
    make_fake_for(tws.port(), [port = fake->port()](FakeTunnelOptions& o) { o.port = port; });
    // A new certificate: the mended server is a new one to this test's file.
    std::filesystem::remove(config_file());
    ep = start(fake->url());
    config.ibkr_port = ep.port();
    // The first connect to a new server makes its QUIC handshake first: on a busy machine that
    // takes longer than a failing connect is given.
    tws::ConnectOptions patient = quick;
    patient.handshake_timeout = testing::scaled(10000ms);
    auto ok = on_strand(connect_ibkr(config, patient, listener.refusal));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(tws.client_ids(), std::vector<int>{config.ibkr_client_id});
    ok->reset();
    stop_tunnel();
    ASSERT_TRUE(log.wait_for("info Tunnel accept loop shutting down", ++stopped));
  }
}

// ---- the broker's TWS connection through a tunnel ----

// The broker keeps its client id across connects, so that the orders it placed stay its own, and
// takes the next id only when TWS refused this one. Through the tunnel every failure of the tunnel
// looks to the TWS client like TWS closing during the handshake, and so does a TWS that drops the
// client for its own reasons: none of them moves the id. The next connect, through a working
// tunnel, reaches TWS with the id the failed one used, or the next after a refusal.
TEST_F(TunnelTest, TheBrokersClientIdMovesOnOnlyWhenTwsRefusesIt) {
  using testing::FakeTwsScenario;
  struct Case {
    const char* what;
    std::function<void(FakeTunnelOptions&)> options;
    std::function<void(FakeTunnelServer&)> fault;
    std::function<void(FakeTwsScenario&, int id)> tws;  // TWS's own answer; none: the tunnel fails first
    bool moves_on;
  };
  const auto no_options = [](FakeTunnelOptions&) {};
  const auto no_fault = [](FakeTunnelServer&) {};
  const auto pin_another_certificate = [this](FakeTunnelServer& f) {
    std::string fingerprint = "AB";
    for (int i = 1; i < 32; ++i) fingerprint += ":AB";
    std::ofstream(config_file()) << "127.0.0.1 " << f.port() << " " << fingerprint << "\n";
  };
  const Case cases[] = {
      {"the tunnel server refuses the API key", [](FakeTunnelOptions& o) { o.api_key = "another-key"; }, no_fault,
       nullptr, false},
      {"the tunnel server's certificate is not the one remembered", no_options, pin_another_certificate, nullptr,
       false},
      {"the QUIC handshake fails", [](FakeTunnelOptions& o) { o.alpn = "another-protocol"; }, no_fault, nullptr,
       false},
      {"the tunnel server refuses the service", no_options,
       [](FakeTunnelServer& f) { f.set_service_reply(R"({"status":"error","message":"unknown service"})"); },
       nullptr, false},
      {"the service stream is reset", no_options, [](FakeTunnelServer& f) { f.set_reset_service_streams(true); },
       nullptr, false},
      {"the connection closes before the stream opens", no_options,
       [](FakeTunnelServer& f) { f.set_close_after_auth(true); }, nullptr, false},
      // TWS answered the greeting through the tunnel, and the client's API start finds the QUIC
      // connection lost: TWS never saw the id, and the client only sees its connection closed.
      {"the QUIC connection fails after TWS's version answer", no_options,
       [](FakeTunnelServer& f) { f.set_fail_after_service_answer(true); }, [](FakeTwsScenario&, int) {}, false},
      {"TWS closes on the greeting", no_options, no_fault,
       [](FakeTwsScenario& s, int) { s.handshake_fault = testing::HandshakeFault::Close; }, false},
      // TWS's refusal of an id in use, as some clients see it: the id moves on as for 326.
      {"TWS drops the client after its API start without a word", no_options, no_fault,
       [](FakeTwsScenario& s, int id) {
         s.client_ids_in_use = {id};
         s.refusal = testing::ClientIdRefusal::Close;
       },
       true},
      {"TWS refuses the id as in use (326)", no_options, no_fault,
       [](FakeTwsScenario& s, int id) {
         s.client_ids_in_use = {id};
         s.refusal = testing::ClientIdRefusal::Error326;
       },
       true},
  };
  ibkr::IbkrTimings timings = testing::fast_ibkr_timings();
  timings.connect.connect_timeout = testing::scaled(5000ms);
  timings.connect.handshake_timeout = testing::scaled(5000ms);
  timings.reply_timeout = testing::scaled(2000ms);
  // No case here goes silent: TWS's answers come through both ends of a tunnel in this process,
  // which a sanitized build beside a full machine held up past the usual silence limit.
  timings.connect.silence_limit = testing::scaled(5000ms);
  constexpr std::int32_t kConfigured = 3700;
  std::size_t stopped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeTws tws;
    const auto before = ibkr::client_id_offset();
    const int id = kConfigured + before;
    if (c.tws) tws.update([&](FakeTwsScenario& s) { c.tws(s, id); });
    make_fake_for(tws.port(), c.options);
    c.fault(*fake);
    Config config;
    config.broker.broker_type = BrokerType::Ibkr;
    config.broker.client_id = kConfigured;
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(start(fake->url()).port());

    // As the application connects: the tunnel says whether it ended the connection itself.
    const auto tunnel_ended = listener.refusal->ended_count();
    auto failed = ibkr::IbkrBroker::connect(config, timings, [refusal = listener.refusal, tunnel_ended] {
      return refusal->ended_count() != tunnel_ended;
    });
    ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    EXPECT_EQ(ibkr::client_id_offset(), before + (c.moves_on ? 1 : 0)) << text;
    EXPECT_EQ(tws.connections(), c.tws ? 1 : 0) << text;  // the failure was TWS's, or the tunnel's
    if (c.moves_on) {
      EXPECT_TRUE(text.find("TWS error 326") != std::string::npos || text.find("early eof") != std::string::npos)
          << text;
    }
    stop_tunnel();
    ASSERT_TRUE(log.wait_for("info Tunnel accept loop shutting down", ++stopped));

    // Mended, tunnel and TWS: the next connect takes the id the failure left.
    tws.update([](FakeTwsScenario& s) { s = FakeTwsScenario{}; });
    make_fake_for(tws.port());
    std::filesystem::remove(config_file());
    config.broker.gateway_address = "127.0.0.1:" + std::to_string(start(fake->url()).port());
    {
      auto ok = ibkr::IbkrBroker::connect(config, timings);
      ASSERT_TRUE(ok) << ok.error().display();
      EXPECT_EQ(tws.client_ids().back(), id + (c.moves_on ? 1 : 0));
      ok->broker->disconnect();
    }
    stop_tunnel();
    ASSERT_TRUE(log.wait_for("info Tunnel accept loop shutting down", ++stopped));
  }
}

// ---- TWS over a tunnel that goes away ----

// The tunnel's server is killed (not a packet more) and started again on its port with its
// certificate: TWS market data is live again within 10 s of the restart, on the first client id.
TEST_F(TunnelTest, TwsMarketDataIsBackWithinTenSecondsOfATunnelServerRestart) {
  namespace ids = testing::tws_ids;
  namespace msg = testing::tws_market_messages;
  testing::FakeTwsMarket tws;
  const auto pki = testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  FakeTunnelOptions o;
  o.api_key = kKey;
  o.target = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tws.port());
  o.certificate.chain_pem = pki.server_cert_pem;
  o.certificate.key_pem = pki.server_key_pem;
  fake = std::make_unique<FakeTunnelServer>(rt.executor(), o);
  options = TunnelOptions{};  // the program's own bounds, keep-alive and pauses
  options.known_servers = config_file();
  auto ep = start(fake->url());
  FeedConfig config = default_feed_config();
  config.ibkr_host = "127.0.0.1";
  config.ibkr_port = ep.port();
  config.depth_rows = 10;
  auto stop = rt::watch(false);
  IbkrFeedOptions feed_options;  // the program's own reconnect pace
  feed_options.tunnel_refusal = listener.refusal;
  auto feed = on_strand(start_ibkr_feed(config, "aapl", stop.rx, false, feed_options));
  ASSERT_TRUE(feed) << feed.error().text();
  // Live once TWS's first depth row comes.
  auto live_after = [&](std::size_t depth_requests) {
    auto request = tws.wait_for_request(ids::kReqMktDepth, depth_requests, 30s);
    if (!request) return false;
    tws.send(msg::depth_l2(tws.version(), *testing::tws_request_id(*request), 0, "ARCA", 0, 1, "10", "1"));
    return holds_within([&] { return feed->link->borrow() == FeedLink::Up; }, 30s);
  };
  ASSERT_TRUE(live_after(1));

  o.port = fake->port();
  fake->kill();
  fake.reset();
  fake = std::make_unique<FakeTunnelServer>(rt.executor(), o);
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(holds_within([&] { return feed->link->borrow() != FeedLink::Up; }, 30s)) << "the loss is noticed";
  ASSERT_TRUE(live_after(2));
  const auto back = std::chrono::steady_clock::now() - restarted;
  EXPECT_LT(back, testing::scaled(10s)) << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
  std::printf("TWS market data back %lld ms after the tunnel server's restart\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
  const std::vector<int> first_id_twice{config.ibkr_client_id, config.ibkr_client_id};
  EXPECT_EQ(tws.client_ids(), first_id_twice);
  stop.tx.send(true);
  feed->connection.reset();
}


// The tunnel's server vanishes without a word while TWS market data runs over it: nothing closes,
// yet the feed reports its link lost within seconds (TWS stops answering its clock), and reports
// it back once the path is there again.
TEST_F(TunnelTest, TwsMarketDataOverATunnelThatFallsSilentIsReportedLostWithinSeconds) {
  LogCapture client_log("vantor::ibkr_client");
  testing::FakeTwsMarket tws;
  tws.update([](testing::FakeTwsMarketScenario& s) { s.day_volume = "1000"; });
  FakeTunnelOptions o;
  o.api_key = kKey;
  o.target = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tws.port());
  fake = std::make_unique<FakeTunnelServer>(rt.executor(), std::move(o));
  auto ep = start(fake->url());
  FeedConfig config = default_feed_config();
  config.ibkr_host = "127.0.0.1";
  config.ibkr_port = ep.port();
  auto stop = rt::watch(false);
  IbkrFeedOptions feed_options;  // the program's own link checks
  feed_options.tunnel_refusal = listener.refusal;
  auto feed = on_strand(start_ibkr_feed(config, "aapl", stop.rx, true, feed_options));
  ASSERT_TRUE(feed) << feed.error().text();
  ASSERT_TRUE(feed->link);
  // Without depth, live once TWS's first data (the day's volume) has come.
  while (feed->link->borrow_and_update() != FeedLink::Up) ASSERT_TRUE(feed->link->wait_changed_for(10s));

  fake->set_silent(true);
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(feed->link->wait_changed_for(10s));
  EXPECT_EQ(feed->link->borrow(), FeedLink::Lost);
  EXPECT_LT(std::chrono::steady_clock::now() - silent, testing::scaled(6s));
  EXPECT_TRUE(client_log.wait_for("warning IBKR connection for aapl lost: TWS stopped answering"));

  fake->set_silent(false);
  ASSERT_TRUE(feed->link->wait_changed_for(30s));
  EXPECT_EQ(feed->link->borrow(), FeedLink::Up);
  stop.tx.send(true);
  EXPECT_TRUE(client_log.wait_for("info IBKR direct connection released for aapl"));
  feed->connection.reset();
}

}  // namespace
}  // namespace corvex
