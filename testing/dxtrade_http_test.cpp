// The DXtrade back end's HTTP client against the fake platform over TLS: connections kept and
// shared by the REST calls of one connection, the bounded order pre-check, redirects that may not
// leave the platform's origin, and replies too large to hold.
#include "core/broker/test_orders.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/config/test_dirs.h"
#include "testing/dxtrade_test_support.h"
#include "testing/time_scale.h"
#include "testing/test_pki.h"

namespace corvex::testing {
namespace {

using dxtrade::DxTradeBroker;
using dxtrade::testing::StderrCapture;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// `total` zero bytes (a whole number of MiB) gzip-compressed to about a thousandth of that: one
// MiB compressed after a full flush gives the same bytes every time, so the member is built from
// one such block repeated, with the trailer of the whole.
std::string gzip_of_zeros(std::uint64_t total) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::string zeros(kPiece, '\0');
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  auto run = [&](int flush, bool feed) {
    std::string out;
    char buf[1 << 16];
    z.next_in = feed ? reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data())) : nullptr;
    z.avail_in = feed ? static_cast<uInt>(kPiece) : 0;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  std::string out = run(Z_FULL_FLUSH, true);  // the gzip header and the first MiB
  const std::string block = run(Z_FULL_FLUSH, true);
  EXPECT_EQ(run(Z_FULL_FLUSH, true), block);
  std::string end = run(Z_FINISH, false);
  deflateEnd(&z);
  const std::uint64_t pieces = total / kPiece;
  for (std::uint64_t i = 1; i < pieces; ++i) out += block;
  const uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kPiece));
  uLong crc = piece_crc;
  for (std::uint64_t i = 1; i < pieces; ++i) crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(kPiece));
  const std::uint32_t trailer[2] = {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(total)};
  end.replace(end.size() - 8, 8, reinterpret_cast<const char*>(trailer), 8);  // little-endian, as gzip
  return out + end;
}

// The largest resident size of this process while it lives, sampled every millisecond.
class PeakRss {
 public:
  PeakRss() : start_(now()), peak_(start_), thread_([this] {
                while (!stop_) {
                  peak_ = std::max(peak_.load(), now());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
              }) {}
  ~PeakRss() { stop_ = true; thread_.join(); }
  long growth() const { return std::max(peak_.load(), now()) - start_; }

 private:
  static long now() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
  }
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// AddressSanitizer keeps freed memory in quarantine, and ThreadSanitizer adds shadow memory for
// every byte touched, so resident size says nothing under either.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif

class DxTradeHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki pki = make_test_pki({"localhost"}, {"127.0.0.1"});
    testing_support::write_text_file(dir.path() / "ca.pem", pki.ca_pem);
    env.set("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    FakeDxTrade::Options options;
    options.tls = true;
    options.cert_chain_pem = pki.server_cert_pem;
    options.key_pem = pki.server_key_pem;
    fake = std::make_unique<FakeDxTrade>(options);
  }

  DxTradeBroker* connect(const dxtrade::ConnectTimings& timings = fast_timings()) {
    StderrCapture quiet(false);
    auto c = connect_fake(*fake, paper_account("ACC-1"), timings);
    EXPECT_TRUE(c) << c.error().display();
    if (!c) return nullptr;
    connected.emplace(std::move(*c));
    return dynamic_cast<DxTradeBroker*>(connected->broker.get());
  }

  static BrokerResult<std::string> order(DxTradeBroker& dx) {
    return dx.place_order(testing_orders::order("AAPL", "BUY", "LIMIT", 1, 187.5, std::nullopt, "DAY", std::nullopt, std::nullopt));
  }

  TempDir dir;
  ScopedEnv env;
  std::unique_ptr<FakeDxTrade> fake;
  std::optional<ConnectedBroker> connected;
};

// Connect and fifty orders one after another go over the connection connect opened; orders
// placed from four threads at once take at most one more connection each, resuming the TLS
// session instead of a full handshake.
TEST_F(DxTradeHttps, OrdersShareTheConnectionsOfTheirClient) {
  DxTradeBroker* dx = connect();
  ASSERT_TRUE(dx);
  StderrCapture quiet(false);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(order(*dx)) << i;
  EXPECT_EQ(fake->requests_to("/api/prospectiveMetrics/orders/single").size(), 50u);
  EXPECT_EQ(fake->requests_to("/api/orders/single").size(), 50u);
  EXPECT_EQ(fake->http_connections(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> placed{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) placed += order(*dx).has_value();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(placed, 40);
  EXPECT_EQ(fake->requests_to("/api/orders/single").size(), 90u);
  EXPECT_GE(fake->http_connections(), 1);
  EXPECT_LE(fake->http_connections(), 4);
  // Connections opened at the same instant may each miss the session another is storing, so
  // not every extra one need resume; but the client must offer the session it holds.
  if (fake->http_connections() > 1) {
    EXPECT_GE(fake->tls_resumptions(), 1);
  }
  EXPECT_LE(fake->tls_resumptions(), fake->http_connections() - 1);
}

// An order whose connection dies after the platform read it is not sent again on a fresh one:
// the platform may have placed it.
TEST_F(DxTradeHttps, ARequestIsNeverSentTwice) {
  DxTradeBroker* dx = connect();
  ASSERT_TRUE(dx);
  StderrCapture quiet(false);
  ASSERT_TRUE(order(*dx));  // the connection is warm
  fake->fail_next("POST", "/api/orders/single", hang_up_reply());
  auto lost = order(*dx);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), CoreError::Kind::OutcomeUnknown) << lost.error().display();
  EXPECT_EQ(fake->requests_to("/api/orders/single").size(), 2u);
  ASSERT_TRUE(order(*dx));
}

// The pre-check goes on without the order waiting for it: a platform that never answers it holds
// the order three seconds, not the client's thirty.
TEST_F(DxTradeHttps, ASilentPreCheckHoldsTheOrderThreeSeconds) {
  DxTradeBroker* dx = connect();
  ASSERT_TRUE(dx);
  fake->set_reply("POST", "/api/prospectiveMetrics/orders/single", silent_reply());
  StderrCapture err(false);
  const auto start = std::chrono::steady_clock::now();
  auto reply = order(*dx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_NE(reply->find("\"orderId\":1"), std::string::npos);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 3000ms + scaled(1500ms));
  EXPECT_NE(err.take().find("[order] pre-check failed (continuing): error sending request for url ("), std::string::npos);
}

// Redirects within the platform's origin that repeat the order as it was are followed; one that
// would turn it into a GET is not (the order was sent elsewhere instead of taken, and is no GET of
// another page), and any redirect to another origin fails the call before a byte goes there.
TEST_F(DxTradeHttps, RedirectsStayWithinTheOrigin) {
  DxTradeBroker* dx = connect();
  ASSERT_TRUE(dx);
  FakeDxTrade elsewhere;  // another origin, in plain HTTP
  const std::string port = std::to_string(fake->port());
  fake->set_reply("POST", "/api/orders/relay", reply_with(200, R"({"relayed":"POST"})"));
  fake->set_reply("GET", "/api/orders/relay", reply_with(200, R"({"relayed":"GET"})"));
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string result;  // the reply body, or the end of the error text
    std::size_t order_requests;  // at the order path, this one included
  };
  const Case cases[] = {
      {"307 within the origin", 307, "/api/orders/relay", R"({"relayed":"POST"})", 1},
      {"308 within the origin, absolute", 308, fake->base_url() + "/api/orders/relay", R"({"relayed":"POST"})", 1},
      {"303 within the origin", 303, "/api/orders/relay", "it answered with a redirect (HTTP 303 to /api/orders/relay)", 1},
      {"302 to the start page", 302, "/", "its session has ended. Connect again before sending it again", 1},
      {"another port", 307, elsewhere.base_url() + "/api/orders/single",
       "refused a redirect to another origin (" + elsewhere.base_url() + "/api/orders/single)", 1},
      {"another host name", 307, "https://localhost:" + port + "/api/orders/single",
       "refused a redirect to another origin (https://localhost:" + port + "/api/orders/single)", 1},
      {"another scheme", 307, "http://127.0.0.1:" + port + "/api/orders/single",
       "refused a redirect to another origin (http://127.0.0.1:" + port + "/api/orders/single)", 1},
      {"a loop", 307, "/api/orders/single", "too many redirects (more than 5)", 6},
  };
  StderrCapture quiet(false);
  for (const auto& c : cases) {
    fake->set_reply("POST", "/api/orders/single", reply_with(c.status, "", {{"Location", c.location}}));
    const std::size_t orders_before = fake->requests_to("/api/orders/single").size();
    const std::size_t relays_before = fake->requests_to("/api/orders/relay").size();
    auto reply = order(*dx);
    const std::string got = reply ? *reply : reply.error().display();
    EXPECT_TRUE(got.ends_with(c.result)) << c.name << ": " << got;
    EXPECT_EQ(fake->requests_to("/api/orders/single").size() - orders_before, c.order_requests) << c.name;
    const auto relays = fake->requests_to("/api/orders/relay");
    if (reply) {
      ASSERT_EQ(relays.size(), relays_before + 1) << c.name;
      const RecordedRequest sent = fake->requests_to("/api/orders/single").back();
      EXPECT_EQ(relays.back().body, relays.back().method == "GET" ? "" : sent.body) << c.name;
      EXPECT_EQ(relays.back().header("Cookie"), sent.header("Cookie")) << c.name;
    } else {
      EXPECT_EQ(relays.size(), relays_before) << c.name;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The login answered with a redirect to another origin: the password stays home.
TEST_F(DxTradeHttps, TheLoginIsNotRedirectedElsewhere) {
  FakeDxTrade elsewhere;
  fake->set_reply("POST", "/api/auth/login",
                  reply_with(307, "", {{"Location", elsewhere.base_url() + "/api/auth/login"}}));
  StderrCapture quiet(false);
  auto c = connect_fake(*fake, paper_account("ACC-1"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), CoreError::Kind::Http);
  EXPECT_NE(c.error().display().find("refused a redirect to another origin (" + elsewhere.base_url() + "/api/auth/login)"),
            std::string::npos)
      << c.error().display();
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(fake->requests_to("/api/auth/login").size(), 1u);
}

// Replies larger than 64 MiB once decoded fail the call as soon as that is known, whether the
// size is announced, never ends or hides behind compression; memory grows by no more than the
// limit, and the client serves the next call. The calls may take their time: 64 MiB over TLS on a
// busy machine is no matter of a few seconds, and it is the size that must end them.
TEST_F(DxTradeHttps, RepliesTooLargeToHoldFailTheCall) {
  auto timings = fast_timings();
  timings.http.timeout = scaled(std::chrono::milliseconds(60000));
  DxTradeBroker* dx = connect(timings);
  ASSERT_TRUE(dx);
  FakeReply announced;
  announced.filler_bytes = 100'000'000;
  FakeReply endless;
  endless.endless = true;
  FakeReply bomb = reply_with(200, gzip_of_zeros(std::uint64_t{1} << 30), {{"Content-Encoding", "gzip"}});
  ASSERT_LT(bomb.body.size(), 2'000'000u);
  const std::pair<const char*, FakeReply> cases[] = {
      {"100 MB with its length", announced}, {"a reply without end", endless}, {"1 GiB of zeros in gzip", bomb}};
  for (const auto& [name, reply] : cases) {
    fake->fail_next("GET", "/api/suggest/multiasset", reply);
    std::optional<BrokerResult<std::vector<SymbolMatch>>> found;
    long growth = 0;
    {
      PeakRss rss;
      found = dx->search_symbol("A");
      growth = rss.growth();
    }
    ASSERT_FALSE(*found) << name;
    EXPECT_EQ(found->error().kind(), CoreError::Kind::Http) << name;
    EXPECT_TRUE(found->error().display().ends_with("): the reply body is larger than 64 MiB")) << found->error().display();
    if (kResidentSizeMeans) {
      EXPECT_LT(growth, 100L << 20) << name;
    }
    auto next = dx->search_symbol("A");
    ASSERT_TRUE(next) << name << ": " << next.error().display();
    EXPECT_EQ(next->size(), 2u);
  }
}

}  // namespace
}  // namespace corvex::testing
