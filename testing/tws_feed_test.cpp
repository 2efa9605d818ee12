// The TWS market-data feed against a fake TWS on loopback: the connect with its client-id retry,
// the depth book with TWS's row lists, the trades once in New York time, the RT Volume figures,
// the contract details, and the link that is made again when TWS goes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "depthfeed/ibkr.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/ibkr_client.h"
#include "depthfeed/local_zone_for_test.h"
#include "depthfeed/order_book.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "runtime/watch.h"
#include "testing/fake_tws_market.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using corvex::testing::FakeIdRefusal;
using corvex::testing::FakeMarketContract;
using corvex::testing::FakeTwsMarket;
using corvex::testing::LogCapture;
using corvex::testing::TwsFields;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace ids = corvex::testing::tws_ids;
namespace msg = corvex::testing::tws_market_messages;
namespace tws_msg = corvex::testing::fake_tws_messages;

constexpr auto kDelay = 50ms;  // the re-subscription pauses, shortened

// One side of a book as "price/size" by position from 0, "_" for a position that holds nothing.
std::string render(const SideMap& side) {
  std::int32_t last = -1;
  side.for_each([&](std::int32_t p, const BookLevel&) { last = std::max(last, p); });
  std::ostringstream out;
  for (std::int32_t p = 0; p <= last; ++p) {
    if (p) out << ' ';
    if (const BookLevel* l = side.find(p))
      out << l->price << '/' << l->size;
    else
      out << '_';
  }
  return out.str();
}

class TwsFeedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The tasks still running end once their link does, or their connection: their streams end
    // and, their readers being gone, they stop at the retry gate. Their log lines must be written
    // before the captures go.
    for (auto& l : links_) l->end();
    tws_.drop_connections();
    EXPECT_TRUE(rt::testing::eventually([&] {
      for (const auto& c : clients_)
        if (!c.expired()) return false;
      return tws_.open_connections() == 0;
    })) << "a task still holds the TWS client";
  }

  FeedConfig config(std::int32_t client_id = 1100) {
    FeedConfig c = default_feed_config();
    c.ibkr_host = "127.0.0.1";
    c.ibkr_port = tws_.port();
    c.ibkr_client_id = client_id;
    return c;
  }
  static tws::ConnectOptions quick() {
    tws::ConnectOptions o;
    o.connect_timeout = 1000ms;
    o.handshake_timeout = 1000ms;
    return o;
  }
  IbkrConnectResult connect(FeedConfig c) {
    auto result = rt::testing::block_on(runtime_, connect_ibkr(std::move(c), quick()));
    if (result) clients_.push_back(*result);
    return result;
  }
  std::shared_ptr<TwsClient> connected() {
    auto result = connect(config());
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : nullptr;
  }
  // A link on a new connection, as the feed start makes one.
  std::shared_ptr<IbkrLink> linked() {
    auto link = std::make_shared<IbkrLink>(connected());
    links_.push_back(link);
    return link;
  }
  IbkrFeedOptions options() const {
    IbkrFeedOptions o;
    o.connect = quick();
    o.resubscribe_delay = kDelay;
    o.refused_retry_delay = kDelay;
    o.tick_by_tick_spacing = kDelay;
    o.watch_interval = 20ms;
    o.reconnect_delay = 100ms;
    return o;
  }
  // A feed for aapl with ten rows of depth, started.
  std::expected<IbkrFeed, tws::TwsError> start_aapl(ShutdownSignal shutdown) {
    FeedConfig c = config();
    c.depth_rows = 10;
    return start(c, "aapl", std::move(shutdown), false);
  }
  std::expected<IbkrFeed, tws::TwsError> start(FeedConfig c, std::string symbol, ShutdownSignal shutdown,
                                               bool l1_only, std::optional<IbkrFeedOptions> o = std::nullopt) {
    auto feed = rt::testing::block_on(runtime_, start_ibkr_feed(std::move(c), std::move(symbol), std::move(shutdown),
                                                                l1_only, o.value_or(options())));
    if (feed) {
      links_.push_back(feed->connection);
      clients_.push_back(feed->connection->current());
    }
    return feed;
  }

  // The request id of the count-th request of that kind.
  std::int64_t request_id(int msg_id, std::size_t count = 1) {
    auto r = tws_.wait_for_request(msg_id, count);
    EXPECT_TRUE(r) << "no request " << msg_id << " #" << count;
    return r ? *testing::tws_request_id(*r) : -1;
  }

  template <class T>
  std::optional<T> next(rt::Receiver<T>& rx) {
    auto v = rx.recv_for(rt::testing::kHang);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  template <class T>
  bool closed(rt::Receiver<T>& rx) {
    auto v = rx.recv_for(rt::testing::kHang);
    return !v && v.error() == rt::RecvError::Closed;
  }
  // The link's state once it has changed since last seen; nothing when it does not in time.
  static std::optional<FeedLink> next_state(std::optional<rt::WatchReceiver<FeedLink>>& link,
                                            std::chrono::steady_clock::duration d = rt::testing::kHang) {
    if (!link || !link->wait_changed_for(d)) return std::nullopt;
    return link->borrow();
  }
  template <class T>
  bool quiet(rt::Receiver<T>& rx, std::chrono::milliseconds d = 150ms) {
    auto v = rx.recv_for(d);
    return !v && v.error() == rt::RecvError::Timeout;
  }

  // Applies the changes that arrive to `book` until both sides read as expected; false when they
  // never do.
  bool book_becomes(OrderBook& book, rt::Receiver<Screened<DepthChange>>& rx, const std::string& bids,
                    const std::string& asks) {
    const auto until = std::chrono::steady_clock::now() + rt::testing::kHang;
    while (render(book.bids) != bids || render(book.asks) != asks) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (auto change = rx.recv_for(20ms)) apply_depth_change(book, std::move(*change));
    }
    return true;
  }

  // Declared first: they must outlive every task that logs.
  LogCapture ibkr_log_{"vantor::ibkr"};
  LogCapture client_log_{"vantor::ibkr_client"};
  FakeTwsMarket tws_;
  std::vector<std::weak_ptr<TwsClient>> clients_;
  std::vector<std::shared_ptr<IbkrLink>> links_;
  rt::Runtime runtime_{2};
};

// ---- connect ----

TEST_F(TwsFeedTest, ClientIdsInUseAreSkippedUpToTheTenthTry) {
  struct Case {
    const char* name;
    std::vector<int> in_use;
    FakeIdRefusal refusal;
    std::vector<int> tried;
    std::vector<std::string> lines;
    bool connected;
  };
  const std::string at = "127.0.0.1:" + std::to_string(tws_.port());
  auto connecting = [&](int id, const std::string& retry = {}) {
    return "info Connecting to IBKR at " + at + " (client_id=" + std::to_string(id) + retry + ")";
  };
  auto in_use = [](int id) {
    return "warning Client ID " + std::to_string(id) + " in use, trying " + std::to_string(id + 1);
  };
  std::vector<std::string> all_taken;
  for (int k = 0; k < 10; ++k) {
    all_taken.push_back(connecting(1100 + k, k == 0 ? "" : ", retry " + std::to_string(k + 1) + "/10"));
    if (k < 9) all_taken.push_back(in_use(1100 + k));
  }
  const Case cases[] = {
      {"free", {}, FakeIdRefusal::Error326, {1100}, {connecting(1100), "info Connected to IBKR at " + at}, true},
      {"two taken, error 326",
       {1100, 1101},
       FakeIdRefusal::Error326,
       {1100, 1101, 1102},
       {connecting(1100), in_use(1100), connecting(1101, ", retry 2/10"), in_use(1101),
        connecting(1102, ", retry 3/10"),
        "warning Connected with alternate client_id=1102 (original 1100 was in use)"},
       true},
      {"taken, connection just closed",
       {1100},
       FakeIdRefusal::Close,
       {1100, 1101},
       {connecting(1100), in_use(1100), connecting(1101, ", retry 2/10"),
        "warning Connected with alternate client_id=1101 (original 1100 was in use)"},
       true},
      {"all ten taken",
       {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109},
       FakeIdRefusal::Error326,
       {1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109},
       all_taken,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("vantor::ibkr");
    tws_.update([&](testing::FakeTwsMarketScenario& s) {
      s.client_ids_in_use = {c.in_use.begin(), c.in_use.end()};
      s.refusal = c.refusal;
    });
    const auto before = tws_.client_ids().size();
    auto result = connect(config());
    EXPECT_EQ(result.has_value(), c.connected);
    if (!c.connected) {
      EXPECT_THAT(result.error().text(), HasSubstr("326"));
    }
    const auto ids = tws_.client_ids();
    EXPECT_THAT(std::vector<int>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()),
                ElementsAreArray(c.tried));
    EXPECT_THAT(log.lines(), ElementsAreArray(c.lines));
  }
}

TEST_F(TwsFeedTest, AnyOtherFailureEndsTheConnectAtOnce) {
  // Nothing listens: refused at once, and no second id is tried.
  FeedConfig refused = config();
  refused.ibkr_port = FakeTwsMarket::unused_port();
  auto result = connect(refused);
  ASSERT_FALSE(result);
  EXPECT_EQ(ibkr_log_.lines(),
            std::vector<std::string>{"info Connecting to IBKR at 127.0.0.1:" + std::to_string(*refused.ibkr_port) +
                                     " (client_id=1100)"});

  // A TWS that never answers the greeting: the handshake's bound ends the wait, and a timeout is
  // no client id in use.
  tws_.update([](testing::FakeTwsMarketScenario& s) { s.greeting = testing::FakeGreeting::Stall; });
  const auto began = std::chrono::steady_clock::now();
  result = connect(config());
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_THAT(result.error().text(), HasSubstr("handshake"));
  EXPECT_EQ(tws_.connections(), 1);
  EXPECT_EQ(ibkr_log_.matching("Connecting").size(), 2u);
  EXPECT_TRUE(ibkr_log_.matching("warning").empty());

  // A refusal's text names the port, and a port can read like TWS's code for an id in use: a port
  // bound here and never listening, with "326" in its number, is still refused at the first id.
  int held = -1;
  std::uint16_t port_326 = 0;
  for (int p : {3260, 3261, 3262, 3263, 3264, 13260, 13261, 13262, 23260, 23261, 32600, 32601, 32602, 33260, 33261}) {
    held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    if (held >= 0 && ::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      port_326 = static_cast<std::uint16_t>(p);
      break;
    }
    if (held >= 0) ::close(held);
    held = -1;
  }
  if (port_326 != 0) {
    FeedConfig c = config();
    c.ibkr_port = port_326;
    const auto connecting_before = ibkr_log_.matching("Connecting").size();
    const auto in_use_before = ibkr_log_.matching("in use").size();
    result = connect(c);
    ::close(held);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr(std::to_string(port_326)));
    EXPECT_EQ(ibkr_log_.matching("Connecting").size(), connecting_before + 1) << "a refused connect is no client id in use";
    EXPECT_EQ(ibkr_log_.matching("in use").size(), in_use_before);
  } else {
    ADD_FAILURE() << "no port with 326 in it could be held for the refused connect";
  }
}

TEST_F(TwsFeedTest, UnsetAddressIsTheLocalGatewayPort) {
  FeedConfig c = default_feed_config();
  (void)connect(c);
  ASSERT_FALSE(ibkr_log_.lines().empty());
  EXPECT_EQ(ibkr_log_.lines().front(), "info Connecting to IBKR at 127.0.0.1:4001 (client_id=1100)");
}

// ---- depth ----

TEST_F(TwsFeedTest, DepthIsAskedForAsASmartBookOfTenToThirtyRows) {
  auto link = linked();
  ASSERT_TRUE(link->current());
  const struct {
    std::int32_t asked;
    const char* sent;
  } cases[] = {{5, "10"}, {20, "20"}, {50, "30"}, {-1, "10"}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto depth = subscribe_ibkr_depth(runtime_.executor(), link, "aapl", c.asked, kDelay);
    auto request = tws_.wait_for_request(ids::kReqMktDepth, ++n);
    ASSERT_TRUE(request);
    // The smart-depth book of the stock, as the symbol was given.
    const TwsFields& r = *request;
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(r[4], "aapl");
    EXPECT_EQ(r[5], "STK");
    EXPECT_EQ(r[10], "SMART");
    EXPECT_EQ(r[11], "");  // no primary exchange
    EXPECT_EQ(r[12], "USD");
    EXPECT_EQ(r[14], "");  // no trading class
    EXPECT_EQ(r[15], c.sent);
    EXPECT_EQ(r[16], "1");
    EXPECT_EQ(ibkr_log_.matching("Subscribing to market depth").back(),
              std::string("info Subscribing to market depth for aapl (") + c.sent + " rows, smart_depth=true)");
  }
}

// TWS speaks of each side as a list: an insert moves the rows from its position on one row down,
// a delete moves the rows below it up. Each of TWS's changes reaches the book as one change, rows
// it moved included, and after it the book equals TWS's list.
TEST_F(TwsFeedTest, TheBookEqualsTwsRowListsAfterEveryChange) {
  struct Step {
    int position, operation, side;  // TWS's numbers: 0 insert, 1 update, 2 delete; side 1 bid, 0 ask
    const char* price;
    const char* size;
    const char* bids;  // the lists afterwards, best first
    const char* asks;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"inserts above the rows",
       {{0, 0, 1, "10", "1", "10/1", ""},
        {1, 0, 1, "9.99", "2", "10/1 9.99/2", ""},
        {0, 0, 1, "10.01", "3", "10.01/3 10/1 9.99/2", ""}}},
      {"inserts and deletes in the middle",
       {{0, 0, 0, "10.05", "1", "", "10.05/1"},
        {1, 0, 0, "10.06", "1", "", "10.05/1 10.06/1"},
        {2, 0, 0, "10.08", "1", "", "10.05/1 10.06/1 10.08/1"},
        {2, 0, 0, "10.07", "4", "", "10.05/1 10.06/1 10.07/4 10.08/1"},
        {1, 2, 0, "10.06", "1", "", "10.05/1 10.07/4 10.08/1"},
        {1, 1, 0, "10.07", "9", "", "10.05/1 10.07/9 10.08/1"},
        {0, 2, 0, "10.05", "1", "", "10.07/9 10.08/1"},
        {1, 2, 0, "10.08", "1", "", "10.07/9"},
        {0, 0, 0, "10.06", "2", "", "10.06/2 10.07/9"}}},
      {"each side is its own list",
       {{0, 0, 1, "9.9", "1", "9.9/1", ""},
        {0, 0, 0, "10.1", "1", "9.9/1", "10.1/1"},
        {0, 0, 1, "9.95", "5", "9.95/5 9.9/1", "10.1/1"},
        {0, 2, 0, "10.1", "1", "9.95/5 9.9/1", ""},
        {1, 2, 1, "9.9", "1", "9.95/5", ""}}},
      {"changes beyond the end of a list",
       {{0, 0, 1, "10", "1", "10/1", ""},
        {5, 0, 1, "9.9", "2", "10/1 9.9/2", ""},  // joins the list at its end
        {4, 1, 1, "9.8", "3", "10/1 9.9/2 9.8/3", ""},
        {7, 2, 1, "9.7", "1", "10/1 9.9/2 9.8/3", ""},  // no such row
        {1, 1, 1, "9.95", "2", "10/1 9.95/2 9.8/3", ""}}},
      // What the screen refuses is held by TWS's list but shown nowhere: its position is emptied,
      // so no level of before stays there, and rows that move past it keep their places.
      {"rows the screen refuses",
       {{0, 0, 1, "10", "1", "10/1", ""},
        {1, 0, 1, "9.9", "2", "10/1 9.9/2", ""},
        {1, 1, 1, "-5", "2", "10/1", ""},
        {0, 0, 1, "10.1", "3", "10.1/3 10/1", ""},
        {0, 2, 1, "10.1", "3", "10/1", ""},
        {1, 1, 1, "9.95", "4", "10/1 9.95/4", ""},
        {0, 0, 0, "10.2", "1", "10/1 9.95/4", "10.2/1"},
        {0, 1, 0, "1e308", "1", "10/1 9.95/4", ""},
        {1, 1, 1, "9.95", "-100", "10/1", ""}}},
  };
  auto link = linked();
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto depth = subscribe_ibkr_depth(runtime_.executor(), link, "aapl", 10, kDelay);
    const auto id = request_id(ids::kReqMktDepth, ++n);
    OrderBook book = new_order_book("aapl");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const bool changes = render(book.bids) != st.bids || render(book.asks) != st.asks;
      tws_.send(msg::depth_l2(tws_.version(), id, st.position, "ARCA", st.operation, st.side, st.price, st.size));
      if (changes) {
        auto change = next(depth.depth_rx);
        ASSERT_TRUE(change);
        apply_depth_change(book, std::move(*change));
      }
      EXPECT_TRUE(quiet(depth.depth_rx, 50ms)) << "one change for each of TWS's";
      EXPECT_EQ(render(book.bids), st.bids);
      EXPECT_EQ(render(book.asks), st.asks);
    }
    book.bids.for_each([](std::int32_t, const BookLevel& l) { EXPECT_EQ(l.exchange, "ARCA"); });
  }
  // A plain row names no market maker.
  auto depth = subscribe_ibkr_depth(runtime_.executor(), link, "aapl", 10, kDelay);
  tws_.send(msg::depth(request_id(ids::kReqMktDepth, ++n), 0, 0, 1, "150.25", "12.7"));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"", 150.25, 12, 0, BookSide::Bid, DepthOperation::Update}));
}

TEST_F(TwsFeedTest, ADepthResetEmptiesTheBookAndAHaltedBookIsAskedForAgain) {
  auto link = linked();
  const auto pause = 500ms;  // long enough to see the flag down between the two subscriptions
  auto depth = subscribe_ibkr_depth(runtime_.executor(), link, "aapl", 10, pause);
  const auto first = request_id(ids::kReqMktDepth);
  const int v = tws_.version();
  OrderBook book = new_order_book("aapl");
  tws_.send(msg::depth_l2(v, first, 0, "ARCA", 0, 1, "10", "1"));
  tws_.send(msg::depth_l2(v, first, 1, "ARCA", 0, 1, "9.9", "2"));
  tws_.send(msg::depth_l2(v, first, 0, "ARCA", 0, 0, "10.1", "3"));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "10/1 9.9/2", "10.1/3"));

  // 317: TWS starts the book over on the same subscription.
  tws_.send(tws_msg::error(v, first, 317,
                           "Market depth data has been RESET. Please empty deep book contents before applying any new "
                           "entries."));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "", ""));
  tws_.send(msg::depth_l2(v, first, 0, "ARCA", 0, 1, "9.8", "5"));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "9.8/5", "")) << "a fresh list, not shifted onto the old one";
  EXPECT_TRUE(depth.depth_active->load());
  EXPECT_TRUE(tws_.requests(ids::kCancelMktDepth).empty());

  // 316: TWS dropped the request; the book goes until the new one comes.
  tws_.send(tws_msg::error(v, first, 316, "Market depth data has been HALTED. Please re-subscribe."));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "", ""));
  EXPECT_TRUE(rt::testing::eventually([&] { return !depth.depth_active->load(); }));
  const auto began = std::chrono::steady_clock::now();
  const auto second = request_id(ids::kReqMktDepth, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - began, pause - 100ms);
  EXPECT_NE(second, first);
  tws_.send(msg::depth_l2(v, second, 0, "ARCA", 0, 0, "11", "2"));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "", "11/2"));
  EXPECT_TRUE(depth.depth_active->load());
  // A row that cannot be read is skipped and told at DEBUG: the line goes on, and the next row
  // changes the book as TWS keeps it.
  tws_.send(msg::depth(second, 1, 0, 0, "eleven", "2"));
  tws_.send(msg::depth(second, 0, 1, 0, "11", "3"));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "", "11/3"));
  EXPECT_THAT(ibkr_log_.matching("skipped message 12 from TWS"),
              ElementsAre(HasSubstr(
                  "debug Market depth for aapl: skipped message 12 from TWS, which could not be read")));
  EXPECT_TRUE(depth.depth_active->load());
  EXPECT_EQ(tws_.requests(ids::kReqMktDepth).size(), 2u) << "a skipped row ended the line";
  // The ended request was handed back: its cancel went out with the smart-depth flag.
  EXPECT_THAT(tws_.requests(ids::kCancelMktDepth), ElementsAre(ElementsAre("11", "1", std::to_string(first), "1")));
  EXPECT_THAT(ibkr_log_.lines(),
              ::testing::IsSupersetOf({
                  "warning Depth notice for aapl: Market depth data has been RESET. Please empty deep book contents "
                  "before applying any new entries.",
                  "warning Depth error for aapl: TWS error 316: Market depth data has been HALTED. Please "
                  "re-subscribe.",
                  "warning Market depth stream ended for aapl, re-subscribing in 1s...",
              }));
}

// TWS answered with rows and then drops the request with an error (too many depth lines now, say):
// that is its refusal as much as an error before the first row, and it is asked again no sooner
// than the pause after a refusal, not the short one after a line that merely ended.
TEST_F(TwsFeedTest, ADepthErrorAfterRowsIsAskedAgainNoSoonerThanTheRefusalPause) {
  auto link = linked();
  const IbkrSubscriptionTimings timings(kDelay, 800ms, kDelay);
  auto depth = subscribe_ibkr_depth(runtime_.executor(), link, "aapl", 10, timings);
  const auto first = request_id(ids::kReqMktDepth);
  const int v = tws_.version();
  OrderBook book = new_order_book("aapl");
  tws_.send(msg::depth_l2(v, first, 0, "ARCA", 0, 1, "10", "1"));
  ASSERT_TRUE(book_becomes(book, depth.depth_rx, "10/1", ""));
  tws_.send(tws_msg::error(v, first, 309, "Max number (3) of market depth requests has been reached."));
  const auto refused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktDepth, 2, 5000ms)) << "never asked again";
  const auto times = tws_.request_times(ids::kReqMktDepth);
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - refused_at, timings.refused_retry_delay - 50ms)
      << "asked again " << std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - refused_at).count()
      << " ms after TWS refused it";
}

// A request TWS refuses is asked for again while the connection lives. A connection that has gone
// is not asked anything: the task waits for the next one and subscribes there.
TEST_F(TwsFeedTest, DepthIsAskedAgainOnALiveConnectionAndNeverOnADeadOne) {
  tws_.update([](testing::FakeTwsMarketScenario& s) {
    s.refuse[ids::kReqMktDepth] = {10092, "Deep market data is not supported for this combination"};
  });
  auto link = linked();
  std::weak_ptr<TwsClient> first = link->current();
  auto depth = subscribe_ibkr_depth(runtime_.executor(), link, "aapl", 10, kDelay);
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktDepth, 3));
  EXPECT_GE(ibkr_log_.matching("Market depth stream ended for aapl, re-subscribing").size(), 2u);

  tws_.update([](testing::FakeTwsMarketScenario& s) { s.refuse.clear(); });
  // Settled once a request stays in place.
  ASSERT_TRUE(rt::testing::eventually([&] {
    const auto n = tws_.requests(ids::kReqMktDepth).size();
    std::this_thread::sleep_for(4 * kDelay);
    return tws_.requests(ids::kReqMktDepth).size() == n && depth.depth_active->load();
  }));
  tws_.drop_connections();
  ASSERT_TRUE(ibkr_log_.wait_for("info Market depth for aapl waits for the next TWS connection"));
  const auto asked = tws_.requests(ids::kReqMktDepth).size();
  std::this_thread::sleep_for(10 * kDelay);
  EXPECT_EQ(tws_.requests(ids::kReqMktDepth).size(), asked);
  EXPECT_TRUE(ibkr_log_.matching("Failed to subscribe").empty());
  EXPECT_EQ(ibkr_log_.matching("waits for the next TWS connection").size(), 1u);

  // The next connection: subscribed there, and the dead client is let go.
  auto again = connect(config(1101));
  ASSERT_TRUE(again);
  link->set(*again);
  const auto id = request_id(ids::kReqMktDepth, asked + 1);
  tws_.send(msg::depth(id, 0, 0, 1, "10", "1"));
  OrderBook book = new_order_book("aapl");
  EXPECT_TRUE(book_becomes(book, depth.depth_rx, "10/1", ""));
  EXPECT_TRUE(depth.depth_active->load());
  link->set(nullptr);
  EXPECT_TRUE(rt::testing::eventually([&] { return first.expired(); }));

  // Without a reader the task ends at its next row.
  depth.depth_rx = rt::Receiver<Screened<DepthChange>>();
  link->set(*again);
  tws_.send(msg::depth(id, 1, 0, 1, "9", "1"));
  ASSERT_TRUE(ibkr_log_.wait_for("debug Depth receiver dropped for aapl"));
}

TEST_F(TwsFeedTest, ADroppedDepthReaderIsNoticedAtTheNextRowAndCancelsTheRequest) {
  auto link = linked();
  std::weak_ptr<TwsClient> weak = link->current();
  // The reader is looked at between rows here: its periodic look, which a quiet book relies on, is
  // put out of the way so that only the row can tell the task.
  // The task runs on a thread of its own, and the reader is dropped on that thread once the
  // subscription is in place: the task is then waiting for TWS's next answer, not on its way there
  // (where it looks at its reader once more, and a slow machine could find it there).
  rt::Runtime task_thread{1};
  auto depth = subscribe_ibkr_depth(task_thread.executor(), link, "aapl", 10, {kDelay, kDelay, 1h});
  const auto id = request_id(ids::kReqMktDepth);
  ASSERT_TRUE(ibkr_log_.wait_for("info Market depth subscription active for aapl"));
  rt::testing::block_on(task_thread, [&depth]() -> boost::asio::awaitable<void> {
    depth.depth_rx = rt::Receiver<Screened<DepthChange>>();
    co_return;
  }());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tws_.requests(ids::kCancelMktDepth).empty());
  tws_.send(msg::depth(id, 0, 0, 1, "10", "1"));
  ASSERT_TRUE(tws_.wait_for_request(ids::kCancelMktDepth));
  link->end();
  EXPECT_TRUE(rt::testing::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(ibkr_log_.matching("Depth receiver dropped").size(), 1u);
  EXPECT_EQ(ibkr_log_.matching("Depth receiver dropped").front(), "debug Depth receiver dropped for aapl");
  EXPECT_TRUE(depth.depth_active->load()) << "a task that ends for its reader leaves the flag alone";
}

// ---- trades and RT Volume ----

// Tick-by-tick and RT Volume report the same trades. While TWS serves tick-by-tick, every trade
// is printed once, from it, in New York time; RT Volume then gives only the volume figures. Once
// TWS refuses tick-by-tick (10189), RT Volume's prints fill the time and sales instead.
TEST_F(TwsFeedTest, EachTradeIsPrintedOnceInNewYorkTime) {
  testing_support::LocalZone zone("Asia/Tokyo");  // the machine's zone plays no part
  auto signal = rt::watch(false);
  auto feed = start(config(), "aapl", signal.rx, true);
  ASSERT_TRUE(feed) << feed.error().text();
  auto request = tws_.wait_for_request(ids::kReqTickByTick);
  ASSERT_TRUE(request);
  const TwsFields& r = *request;
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(r[3], "aapl");
  EXPECT_EQ(r[4], "STK");
  EXPECT_EQ(r[9], "SMART");
  EXPECT_EQ(r[11], "USD");
  EXPECT_EQ(r[14], "AllLast");
  EXPECT_EQ(r[15], "0");  // no historical ticks first
  EXPECT_EQ(r[16], "0");  // sizes not ignored
  const auto trades_id = *testing::tws_request_id(r);
  const auto volume_id = request_id(ids::kReqMktData);

  // 2025-08-12 13:30:05 UTC is 09:30:05 in New York (daylight-saving time).
  constexpr std::int64_t t0 = 1755005405;
  for (int i = 0; i < 50; ++i) {
    const std::string price = std::to_string(150 + i);
    tws_.send(msg::all_last_trade(trades_id, t0 + i, price, "100", i % 2 ? "ARCA" : "NSDQ"));
    // The same trade as RT Volume reports it, with its milliseconds.
    tws_.send(msg::tick_string(volume_id, 48,
                               price + ";100;" + std::to_string((t0 + i) * 1000 + 250) + ";5000;150.5;true"));
  }
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto print = next(feed->trade_rx);
    ASSERT_TRUE(print);
    char time[16];
    std::snprintf(time, sizeof time, "09:30:%02d.000", 5 + i);
    EXPECT_EQ(*print, (TradePrint{time, i % 2 ? "ARCA" : "NSDQ", 150.0 + i, 100}));
  }
  EXPECT_TRUE(quiet(feed->trade_rx)) << "no trade a second time";
  for (int i = 0; i < 50; ++i) ASSERT_EQ(next(feed->rt_volume_rx), (RtVolumeUpdate{0.0, 150.5}));

  // An error that leaves the request alive is logged and the trades go on.
  tws_.send(tws_msg::error(tws_.version(), trades_id, 10167,
                           "Requested market data is not subscribed. Displaying delayed market data."));
  tws_.send(msg::all_last_trade(trades_id, 1767277800, "151", "7", "IEX"));  // standard time
  EXPECT_EQ(next(feed->trade_rx), (TradePrint{"09:30:00.000", "IEX", 151.0, 7}));

  // Refused: RT Volume's prints take over; tick-by-tick is not asked for again.
  tws_.send(tws_msg::error(tws_.version(), trades_id, 10189,
                           "Failed to request tick-by-tick data:No market data permissions for NYSE STK"));
  ASSERT_TRUE(ibkr_log_.wait_for("RT Volume fallback"));
  ASSERT_TRUE(tws_.wait_for_request(ids::kCancelTickByTick));
  tws_.send(msg::tick_string(volume_id, 48, "701.28;3;1348075471534;67854;701.46918464;true"));
  EXPECT_EQ(next(feed->trade_rx), (TradePrint{"13:24:31.534", "", 701.28, 3}));
  std::this_thread::sleep_for(4 * kDelay);
  EXPECT_EQ(tws_.requests(ids::kReqTickByTick).size(), 1u);
  EXPECT_THAT(ibkr_log_.lines(),
              ::testing::IsSupersetOf({
                  "info Subscribing to tick-by-tick trades for aapl",
                  "info Trade tick subscription active for aapl",
                  "warning Trade tick error for aapl: TWS error 10167: Requested market data is not subscribed. "
                  "Displaying delayed market data.",
                  "warning Tick-by-tick not supported for aapl \u2014 using RT Volume fallback for T&S",
              }));
  EXPECT_TRUE(ibkr_log_.matching("Trade tick stream ended").empty());
  signal.tx.send(true);
}

// Trades TWS sends that no tape can show (no price; a time beyond any calendar) are dropped like
// every value the screen refuses: counted and told with a warning, not left out unseen.
TEST_F(TwsFeedTest, ATradeThatCannotBePrintedIsToldAsDropped) {
  auto link = linked();
  auto trades = subscribe_ibkr_trades(runtime_.executor(), link, "aapl", kDelay, kDelay);
  const auto id = request_id(ids::kReqTickByTick);
  tws_.send(msg::all_last_trade(id, 1755005405, "", "100", "NOPRICE"));
  tws_.send(msg::all_last_trade(id, 4'000'000'000'000'000, "150", "100", "NOTIME"));
  tws_.send(msg::all_last_trade(id, 1755005406, "151", "7", "IEX"));
  EXPECT_EQ(next(trades.trade_rx), (TradePrint{"09:30:06.000", "IEX", 151.0, 7})) << "the sound trade after them";
  EXPECT_THAT(ibkr_log_.matching("dropped"), ::testing::Not(::testing::IsEmpty()))
      << "two trades were left off the tape without a word; the log said: "
      << ::testing::PrintToString(ibkr_log_.lines());
  trades.trade_rx = rt::Receiver<Screened<TradePrint>>();
}

// TWS takes one tick-by-tick request per instrument in its pacing window, and refuses a sooner
// one (10189, a pacing violation). The feed's re-requests keep that distance, also across a new
// connection.
TEST_F(TwsFeedTest, TickByTickIsAskedAgainOnlyAfterTwsPacingWindow) {
  constexpr auto kPacing = 700ms;
  tws_.update([&](testing::FakeTwsMarketScenario& s) { s.tick_by_tick_pacing = kPacing; });
  IbkrFeedOptions o = options();
  o.tick_by_tick_spacing = kPacing + 300ms;  // the margin for a request slow on its way
  auto signal = rt::watch(false);
  auto feed = start(config(), "aapl", signal.rx, true, o);
  ASSERT_TRUE(feed) << feed.error().text();
  // TWS ends the subscription; then the connection goes.
  tws_.send(tws_msg::error(tws_.version(), request_id(ids::kReqTickByTick), 10190,
                           "Max number of tick-by-tick requests has been reached."));
  request_id(ids::kReqTickByTick, 2);
  tws_.drop_connections();
  const auto third = request_id(ids::kReqTickByTick, 3);
  ASSERT_EQ(tws_.connections(), 2);
  tws_.send(msg::all_last_trade(third, 1755005405, "150", "1", "ARCA"));
  EXPECT_EQ(next(feed->trade_rx), (TradePrint{"09:30:05.000", "ARCA", 150.0, 1}));
  const auto times = tws_.request_times(ids::kReqTickByTick);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], kPacing);
  EXPECT_GE(times[2] - times[1], kPacing);
  EXPECT_TRUE(ibkr_log_.matching("fallback").empty()) << "TWS never had to refuse a request";
  signal.tx.send(true);
}

// A top-of-book session's data is TWS's market data (its RT Volume and the day's volume). TWS
// refuses it (no market data subscription for the symbol): its words are shown, and it is asked
// for again no sooner than the pause after a refusal, like a refused depth: asking sooner only
// earns the same answer.
TEST_F(TwsFeedTest, RefusedMarketDataIsAskedAgainNoSoonerThanTheRefusalPause) {
  IbkrFeedOptions o = options();
  o.refused_retry_delay = 800ms;  // well above the pause after an ordinary end (kDelay)
  auto signal = rt::watch(false);
  auto feed = start(config(), "aapl", signal.rx, true, o);
  ASSERT_TRUE(feed) << feed.error().text();
  std::optional<rt::WatchReceiver<FeedLink>> link(std::move(feed->link));
  const auto first = request_id(ids::kReqMktData);
  tws_.send(tws_msg::error(tws_.version(), first, 354, "Requested market data is not subscribed."));
  const auto refused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt::testing::eventually([&] {
    return link->borrow() == FeedLink::Lost && link->borrow().reason.find("not subscribed") != std::string::npos;
  })) << "TWS's refusal was never shown";
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktData, 2, 5000ms)) << "never asked again";
  const auto times = tws_.request_times(ids::kReqMktData);
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - refused_at, o.refused_retry_delay - 50ms)
      << "asked again "
      << std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - refused_at).count()
      << " ms after TWS refused it";
  signal.tx.send(true);
  ASSERT_TRUE(client_log_.wait_for("released for aapl"));
}

// TWS's notices about its own connection and its farms carry TWS's text, which the feed logs as it
// tells why the data is not live or lost. A peer's text is cut to about 300 characters before it
// is logged, as it is before it is shown: a notice of kilobytes must not make a line of kilobytes.
TEST_F(TwsFeedTest, TwsNoticesAreLoggedCutLikeEveryPeerText) {
  const std::string long_text = std::string(2000, 'x');
  const struct {
    const char* name;
    int code;
    std::string text;
    const char* line;
  } cases[] = {
      {"a broken farm", 2103, "Market data farm connection is broken:" + long_text, "not live"},
      {"TWS cut off from its servers", 1100, "Connectivity between IB and TWS has been lost " + long_text, "not live"},
      {"TWS back, its data lost", 1101, "Connectivity restored - data lost " + long_text, "TWS lost the market data"},
  };
  auto signal = rt::watch(false);
  auto feed = start_aapl(signal.rx);
  ASSERT_TRUE(feed) << feed.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = client_log_.matching(c.line).size();
    tws_.send(tws_msg::error(tws_.version(), -1, c.code, c.text));
    ASSERT_TRUE(client_log_.wait_for(c.line, before + 1)) << "the notice was never logged";
    for (const auto& line : client_log_.matching(c.line))
      EXPECT_LE(testing::characters(line), 400u) << "TWS's text logged whole: " << line.substr(0, 120) << "...";
  }
  signal.tx.send(true);
  ASSERT_TRUE(client_log_.wait_for("released for aapl"));
}

TEST_F(TwsFeedTest, RtVolumeGivesVolumesVwapsAndPrintsAndDropsWhatItCannotRead) {
  auto link = linked();
  auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
  auto source = std::make_shared<IbkrTradeSource>();
  source->rt_volume_prints = true;  // tick-by-tick was refused
  IbkrSubscriptionTimings timings(kDelay);
  timings.refused_retry_delay = 1s;
  auto volume = subscribe_ibkr_rt_volume(runtime_.executor(), link, "aapl", trades.tx, source, timings);
  auto request = tws_.wait_for_request(ids::kReqMktData);
  ASSERT_TRUE(request);
  const TwsFields& r = *request;
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r[4], "aapl");
  EXPECT_EQ(r[10], "SMART");
  EXPECT_EQ(r[12], "USD");
  EXPECT_EQ(r[16], "233");
  EXPECT_EQ(r[17], "0");  // streaming
  EXPECT_EQ(r[18], "0");  // no regulatory snapshot
  const auto id = *testing::tws_request_id(r);
  tws_.send(msg::tick_size(id, 8, "2.5"));     // the day's volume, in lots
  tws_.send(msg::tick_size(id, 0, "300"));     // bid size: not ours
  tws_.send(msg::tick_price(id, 4, "150.25", "100"));
  tws_.send(tws_msg::error(tws_.version(), id, 10167, "Displaying delayed market data."));  // a notice
  tws_.send(msg::tick_string(id, 48, "701.28;1;1348075471534;67854;701.46918464;true"));
  tws_.send(msg::tick_string(id, 48, "garbage"));
  tws_.send(msg::tick_string(id, 48, ";0;1348075471534;67854;701.4;true"));
  tws_.send(msg::tick_string(id, 45, "1348075471"));  // last trade time: not ours
  tws_.send(msg::tick_string(id, 48, "10;5;;1;10.5;false"));
  tws_.send(msg::tick_size(id, 8, "3"));
  EXPECT_EQ(next(volume), (RtVolumeUpdate{250.0, 0.0}));
  EXPECT_EQ(next(volume), (RtVolumeUpdate{0.0, 701.46918464}));
  EXPECT_EQ(next(volume), (RtVolumeUpdate{0.0, 10.5}));
  EXPECT_EQ(next(volume), (RtVolumeUpdate{300.0, 0.0}));
  EXPECT_EQ(next(trades.rx), (TradePrint{"13:24:31.534", "", 701.28, 1}));
  EXPECT_EQ(next(trades.rx), (TradePrint{"", "", 10.0, 5}));
  EXPECT_FALSE(trades.rx.try_recv());
  // A text that cannot be read is dropped as the screen drops every value: counted and told.
  EXPECT_THAT(ibkr_log_.matching("warning"),
              ElementsAre(
                  "warning L2 feed: dropped an RT Volume text (fewer than five fields): \"garbage\" (1 in all)"));

  // TWS's error refuses the market data; it is asked for again after the pause for a refusal.
  tws_.send(tws_msg::error(tws_.version(), id, 354, "Requested market data is not subscribed."));
  const auto again = request_id(ids::kReqMktData, 2);
  EXPECT_THAT(ibkr_log_.lines(),
              ::testing::IsSupersetOf({
                  "warning RT Volume tick error for aapl: TWS error 354: Requested market data is not subscribed.",
                  "warning RT Volume stream ended for aapl, re-subscribing in 1s...",
              }));

  // Without a trades reader the volumes go on; without a volume reader the task ends.
  trades.rx = rt::Receiver<Screened<TradePrint>>();
  tws_.send(msg::tick_string(again, 48, "11;5;0;1;11.5;false"));
  EXPECT_EQ(next(volume), (RtVolumeUpdate{0.0, 11.5}));
  volume = rt::Receiver<Screened<RtVolumeUpdate>>();
  tws_.send(msg::tick_string(again, 48, "12;5;0;1;12.5;false"));
  ASSERT_TRUE(ibkr_log_.wait_for("debug RtVolume receiver dropped for aapl"));
  EXPECT_TRUE(tws_.wait_for_request(ids::kCancelMktData));
}

// ---- contract details ----

TEST_F(TwsFeedTest, ContractDetailsGiveOneValuePresentOrAbsent) {
  FakeMarketContract first;
  first.symbol = "AAPL";
  FakeMarketContract second = first;
  second.long_name = "APPLE INC (second listing)";
  FakeMarketContract blank;
  blank.symbol = "BLNK";
  blank.long_name = "";
  blank.industry = "";
  blank.category = "";
  tws_.update([&](testing::FakeTwsMarketScenario& s) {
    s.contracts = {{"AAPL", {first, second}}, {"BLNK", {blank}}, {"NONE", {}}};
  });
  auto link = linked();
  const struct {
    const char* symbol;
    std::optional<ContractInfo> info;
    std::string line;
  } cases[] = {
      {"AAPL", ContractInfo{"APPLE INC", "Technology", "Computers"}, "info AAPL: APPLE INC | Technology / Computers"},
      {"BLNK", ContractInfo{"", "", ""}, "info BLNK:  |  / "},
      {"NONE", std::nullopt, "warning No contract details found for NONE"},
      {"ZZZZ", std::nullopt,
       "warning Failed to fetch contract details for ZZZZ: TWS error 200: No security definition has been found for "
       "the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    LogCapture log("vantor::ibkr");
    auto info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
    rt::spawn(runtime_.executor(), fetch_contract_info(c.symbol, link, std::move(info.tx)));
    auto value = next(info.rx);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.info);
    EXPECT_TRUE(closed(info.rx)) << "exactly one value";
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
    auto request = tws_.requests(ids::kReqContractData).back();
    EXPECT_EQ(request[4], c.symbol);
    EXPECT_EQ(request[5], "STK");
    EXPECT_EQ(request[10], "SMART");
    EXPECT_EQ(request[12], "USD");
  }
}

TEST_F(TwsFeedTest, ContractDetailsCutOffByTheConnectionGiveNothingAndEndTheTask) {
  tws_.update([](testing::FakeTwsMarketScenario& s) { s.answer_contract_details = false; });
  auto link = linked();
  std::weak_ptr<TwsClient> weak = link->current();
  auto info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  rt::spawn(runtime_.executor(), fetch_contract_info("AAPL", link, std::move(info.tx)));
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqContractData));
  info.rx = rt::Receiver<std::optional<ContractInfo>>();  // the session is gone meanwhile
  tws_.drop_connections();
  link->set(nullptr);
  ASSERT_TRUE(ibkr_log_.wait_for("warning Failed to fetch contract details for AAPL: "));
  EXPECT_TRUE(rt::testing::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(ibkr_log_.lines().size(), 3u) << "no line for the send that found no reader";
}

// ---- the link ----

TEST_F(TwsFeedTest, TheLinkLetsGoOfTheConnectionWhenTheSessionEnds) {
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "signal true");
    LogCapture log("vantor::ibkr_client");
    auto link = linked();
    std::weak_ptr<TwsClient> weak = link->current();
    auto signal = rt::watch(false);
    std::optional<rt::WatchSender<bool>> sender(std::move(signal.tx));
    auto active = std::make_shared<std::atomic<bool>>(true);
    std::optional<rt::WatchReceiver<FeedLink>> seen(link->status());
    auto task = rt::spawn(runtime_.executor(), keep_ibkr_link(config(), "aapl", link, signal.rx, active, options()));
    sender->send(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(weak.expired()) << "false is no stop";
    EXPECT_TRUE(active->load());
    if (drop_sender)
      sender.reset();
    else
      sender->send(true);
    task.join_blocking();
    EXPECT_TRUE(link->ended());
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(active->load());
    EXPECT_TRUE(tws_.wait_for_open_connections(0)) << "the connection closed";
    // TWS's farm notice at the connect is logged when it reaches the task, which depends on how
    // soon the task starts listening; it says nothing about the release.
    auto lines = log.lines();
    std::erase_if(lines, [](const std::string& l) { return l.find("TWS error 2104:") != std::string::npos; });
    EXPECT_THAT(lines, ElementsAre("info IBKR direct connection released for aapl"));
    // No data came, so the link was never up; and the release is no loss to report.
    EXPECT_NE(seen->borrow(), FeedLink::Lost) << "no loss to report";
  }
}

// TWS drops the connection: the loss is reported at once, nothing is asked of the dead client,
// the book is emptied, and once TWS is back every subscription is made again on the new
// connection and the return reported.
TEST_F(TwsFeedTest, ALostConnectionIsReportedMadeAgainAndSubscribedAgain) {
  auto signal = rt::watch(false);
  auto feed = start_aapl(signal.rx);
  ASSERT_TRUE(feed) << feed.error().text();
  const int v = tws_.version();
  OrderBook book = new_order_book("aapl");
  const auto depth_id = request_id(ids::kReqMktDepth);
  EXPECT_EQ(feed->link->borrow(), FeedLink::Connecting) << "connected, but no depth accepted yet";
  tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 0, 1, "10", "1"));
  tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 0, 0, "10.1", "2"));
  ASSERT_TRUE(book_becomes(book, feed->depth_rx, "10/1", "10.1/2"));
  EXPECT_EQ(next_state(feed->link), FeedLink::Up) << "live with TWS's first row";
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqTickByTick));
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktData));

  tws_.update([](testing::FakeTwsMarketScenario& s) { s.greeting = testing::FakeGreeting::Stall; });
  const auto dropped = std::chrono::steady_clock::now();
  tws_.drop_connections();
  EXPECT_EQ(next_state(feed->link), FeedLink::Lost);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, testing::scaled(1s));
  // The fake's close finds the client's last bytes unread or not: TWS's end then comes as a close
  // or as a reset.
  EXPECT_THAT(client_log_.lines(),
              ::testing::Contains(::testing::AnyOf(
                  "warning IBKR connection for aapl lost: TWS closed the connection; reconnecting",
                  "warning IBKR connection for aapl lost: the connection to TWS failed: Connection reset by peer; "
                  "reconnecting")));
  auto emptied = next(feed->depth_rx);
  EXPECT_EQ(emptied, book_reset()) << "what the book showed is gone with TWS, all at once";
  apply_depth_change(book, std::move(*emptied));
  EXPECT_TRUE(book.bids.empty() && book.asks.empty());
  EXPECT_FALSE(feed->connection->current());

  // While TWS does not take the connection, the feed keeps trying, paced, and asks nothing else.
  ASSERT_TRUE(rt::testing::eventually([&] { return tws_.connections() >= 3; }));
  EXPECT_EQ(tws_.requests(ids::kReqMktDepth).size(), 1u);
  EXPECT_TRUE(ibkr_log_.matching("Failed to subscribe").empty());
  EXPECT_TRUE(ibkr_log_.matching("retrying").empty());
  EXPECT_EQ(client_log_.matching("IBKR reconnect for aapl failed").size(), 1u) << "each reason once";

  tws_.update([](testing::FakeTwsMarketScenario& s) { s.greeting = testing::FakeGreeting::Answer; });
  const auto again = request_id(ids::kReqMktDepth, 2);
  ASSERT_TRUE(feed->connection->current());
  clients_.push_back(feed->connection->current());
  EXPECT_EQ(next_state(feed->link, 300ms), std::nullopt) << "connected again, but the depth is not back yet";
  tws_.send(msg::depth_l2(v, again, 0, "IEX", 0, 1, "9.9", "7"));
  ASSERT_TRUE(book_becomes(book, feed->depth_rx, "9.9/7", ""));
  EXPECT_EQ(next_state(feed->link), FeedLink::Up);
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqTickByTick, 2));
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktData, 2));
  EXPECT_THAT(client_log_.lines(), ::testing::Contains("info IBKR connection for aapl is back"));
  signal.tx.send(true);
  ASSERT_TRUE(client_log_.wait_for("released for aapl"));
}

// TWS loses the data (1101) while the session is behind with the book: the depth channel is full
// of rows of before. The emptied book goes in before anything of the new subscription, and the link
// is up only once TWS's first new row is queued after it, so every row the session takes after
// hearing "up" is of the new subscription.
TEST_F(TwsFeedTest, TheEmptiedBookIsQueuedBeforeTheLinkIsUp) {
  auto signal = rt::watch(false);
  auto feed = start_aapl(signal.rx);
  ASSERT_TRUE(feed) << feed.error().text();
  const int v = tws_.version();
  const auto depth_id = request_id(ids::kReqMktDepth);
  tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 0, 1, "10", "1"));
  EXPECT_EQ(next_state(feed->link), FeedLink::Up);
  while (feed->depth_rx.try_recv()) {
  }
  // Nobody reads the book now: the channel fills with TWS's rows.
  for (std::size_t i = 0; i < kDepthChannelCapacity; ++i)
    tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 1, 1, "10", std::to_string(i + 2)));
  ASSERT_TRUE(rt::testing::holds(feed->depth_rx, kDepthChannelCapacity)) << "TWS's rows never filled the channel";

  tws_.notice(1101, "Connectivity between IB and Trader Workstation has been restored - data lost.");
  EXPECT_EQ(next_state(feed->link), FeedLink::Lost);
  // The emptied book waits for room, and nothing is asked for before it is queued.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tws_.requests(ids::kReqMktDepth).size(), 1u) << "asked again with the emptied book not yet queued";
  ASSERT_TRUE(next(feed->depth_rx));  // room for the emptied book
  const auto again = request_id(ids::kReqMktDepth, 2);
  tws_.send(msg::depth_l2(v, again, 0, "IEX", 0, 1, "9.9", "7"));
  // TWS's new row waits for room behind the emptied book: not up yet.
  EXPECT_EQ(next_state(feed->link, 300ms), std::nullopt) << "up before TWS's new row was queued";

  std::size_t old_rows = 0;
  for (;;) {
    auto change = next(feed->depth_rx);
    ASSERT_TRUE(change) << "the emptied book never came";
    if (*change == book_reset()) break;
    ++old_rows;
  }
  EXPECT_EQ(old_rows, kDepthChannelCapacity - 1);
  auto first_new = next(feed->depth_rx);
  ASSERT_TRUE(first_new);
  const auto* row = std::get_if<DepthRow>(&**first_new);
  ASSERT_TRUE(row) << "nothing of before after the emptied book";
  EXPECT_EQ(std::tie(row->exchange, row->price, row->size), std::make_tuple(std::string("IEX"), 9.9, std::int64_t{7}))
      << "nothing of before after the emptied book";
  EXPECT_EQ(next_state(feed->link), FeedLink::Up);
  signal.tx.send(true);
  ASSERT_TRUE(client_log_.wait_for("released for aapl"));
}

// A TWS that goes silent with its socket open (a tunnel whose far side went away looks the same)
// is asked for its time; when it answers nothing the connection is given up as lost. The limit is
// several questions long, and longer in the slower builds, so that only the silent TWS reaches it.
TEST_F(TwsFeedTest, ASilentTwsIsAskedForItsTimeAndThenGivenUp) {
  IbkrFeedOptions o = options();
  o.connect.keepalive_interval = 200ms;
  o.connect.silence_limit = testing::scaled(std::chrono::milliseconds(1000));
  tws_.update([](testing::FakeTwsMarketScenario& s) { s.day_volume = "1000"; });
  auto signal = rt::watch(false);
  auto feed = start(config(), "aapl", signal.rx, true, o);
  ASSERT_TRUE(feed) << feed.error().text();
  // Without depth, live once TWS's first data (the day's volume) has come.
  ASSERT_TRUE(rt::testing::eventually([&] { return feed->link->borrow_and_update() == FeedLink::Up; }));
  // A TWS that answers stays: its time comes back whenever the feed asks.
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqCurrentTime, 3));
  EXPECT_THAT(tws_.requests(ids::kReqCurrentTime).front(), ElementsAre("49", "1"));
  EXPECT_EQ(next_state(feed->link, 300ms), std::nullopt);

  tws_.update([](testing::FakeTwsMarketScenario& s) { s.silent = true; });
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_EQ(next_state(feed->link), FeedLink::Lost);
  EXPECT_LT(std::chrono::steady_clock::now() - silent, o.connect.silence_limit + testing::scaled(1s));
  // Counted from the last answer, a question or so before.
  EXPECT_GE(std::chrono::steady_clock::now() - silent, o.connect.silence_limit - 2 * o.connect.keepalive_interval);
  ASSERT_TRUE(client_log_.wait_for("warning IBKR connection for aapl lost: TWS stopped answering (nothing received for " +
                                   std::to_string(o.connect.silence_limit.count()) + " ms)"));

  tws_.update([](testing::FakeTwsMarketScenario& s) { s.silent = false; });
  EXPECT_EQ(next_state(feed->link), FeedLink::Up);
  clients_.push_back(feed->connection->current());
  signal.tx.send(true);
  ASSERT_TRUE(client_log_.wait_for("released for aapl"));
}

// ---- the feed start ----

TEST_F(TwsFeedTest, AFeedStartSubscribesEverythingOnOneConnectionAndGivesItUpAtTheEnd) {
  tws_.update([](testing::FakeTwsMarketScenario& s) { s.contracts = {{"aapl", {FakeMarketContract{}}}}; });
  auto signal = rt::watch(false);
  std::optional<rt::WatchSender<bool>> sender(std::move(signal.tx));
  FeedConfig c = config();
  c.depth_rows = 12;
  auto feed = start(c, "aapl", signal.rx, false);
  ASSERT_TRUE(feed) << feed.error().text();
  std::weak_ptr<TwsClient> weak = feed->connection->current();
  EXPECT_EQ(tws_.connections(), 1);

  // The start's own lines, in order, whatever the tasks write between them.
  const std::string at = "127.0.0.1:" + std::to_string(tws_.port());
  std::vector<std::string> start_lines;
  for (const auto& l : ibkr_log_.lines())
    if (l.find("Connect") != std::string::npos || l.find("Subscribing") != std::string::npos)
      start_lines.push_back(l);
  EXPECT_THAT(start_lines, ElementsAre("info Connecting to IBKR at " + at + " (client_id=1100)",
                                       "info Connected to IBKR at " + at,
                                       "info Subscribing to market depth for aapl (12 rows, smart_depth=true)",
                                       "info Subscribing to tick-by-tick trades for aapl",
                                       "info Subscribing to RT Volume for aapl"));

  auto depth_request = tws_.wait_for_request(ids::kReqMktDepth);
  ASSERT_TRUE(depth_request);
  EXPECT_EQ((*depth_request)[15], "12");
  const auto depth_id = *testing::tws_request_id(*depth_request);
  const auto trades_id = request_id(ids::kReqTickByTick);
  const auto volume_id = request_id(ids::kReqMktData);
  tws_.send(msg::depth_l2(tws_.version(), depth_id, 0, "ARCA", 0, 1, "150.25", "100"));
  tws_.send(msg::all_last_trade(trades_id, 1755005405, "150.25", "10", "ARCA"));
  tws_.send(msg::tick_size(volume_id, 8, "1"));
  EXPECT_EQ(next(feed->depth_rx),
            DepthChange(DepthRow{"ARCA", 150.25, 100, 0, BookSide::Bid, DepthOperation::Update}));
  EXPECT_EQ(next(feed->trade_rx), (TradePrint{"09:30:05.000", "ARCA", 150.25, 10}));
  EXPECT_EQ(next(feed->rt_volume_rx), (RtVolumeUpdate{100.0, 0.0}));
  EXPECT_EQ(next(feed->contract_info_rx), std::optional<ContractInfo>(ContractInfo{"APPLE INC", "Technology", "Computers"}));
  EXPECT_TRUE(closed(feed->contract_info_rx));
  EXPECT_TRUE(feed->depth_active->load());

  // The trades reader goes first: tick-by-tick ends at its next trade, RT Volume carries on.
  feed->trade_rx = rt::Receiver<Screened<TradePrint>>();
  tws_.send(msg::all_last_trade(trades_id, 1755005406, "150.5", "10", "ARCA"));
  ASSERT_TRUE(ibkr_log_.wait_for("debug Trade receiver dropped for aapl"));
  tws_.send(msg::tick_string(volume_id, 48, "150.5;10;0;1;150.4;true"));
  EXPECT_EQ(next(feed->rt_volume_rx), (RtVolumeUpdate{0.0, 150.4}));

  // The session ends: the link ends, gives up its share and marks depth inactive; the session
  // lets go of its own; the tasks go at their next result, and with the last of them the
  // connection.
  sender->send(true);
  sender.reset();
  ASSERT_TRUE(client_log_.wait_for("info IBKR direct connection released for aapl"));
  EXPECT_FALSE(feed->depth_active->load());
  { IbkrFeed gone = std::move(*feed); }
  EXPECT_EQ(tws_.open_connections(), 1) << "the depth and RT Volume subscriptions still hold it";
  tws_.send(msg::depth_l2(tws_.version(), depth_id, 0, "ARCA", 1, 1, "150.25", "200"));
  tws_.send(msg::tick_size(volume_id, 8, "2"));
  EXPECT_TRUE(tws_.wait_for_open_connections(0));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(client_log_.lines().size(), 1u);
}

TEST_F(TwsFeedTest, ATopOfBookStartAsksForNoDepth) {
  auto signal = rt::watch(false);
  auto feed = start(config(), "ibm", signal.rx, true);
  ASSERT_TRUE(feed) << feed.error().text();
  EXPECT_TRUE(closed(feed->depth_rx)) << "closed and empty from the start";
  EXPECT_TRUE(feed->depth_active->load());
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqTickByTick));
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqMktData));
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqContractData));
  auto info = next(feed->contract_info_rx);
  ASSERT_TRUE(info) << "one value also without depth";
  EXPECT_FALSE(*info) << "TWS knows no \"ibm\" here";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tws_.requests(ids::kReqMktDepth).empty());
  EXPECT_TRUE(ibkr_log_.matching("market depth").empty());
  signal.tx.send(true);
  ASSERT_TRUE(client_log_.wait_for("released for ibm"));
  EXPECT_FALSE(feed->depth_active->load());
}

TEST_F(TwsFeedTest, AFailedStartReturnsTheConnectErrorAndStartsNothing) {
  FeedConfig c = config();
  c.ibkr_port = FakeTwsMarket::unused_port();
  auto signal = rt::watch(false);
  auto feed = start(c, "aapl", signal.rx, false);
  ASSERT_FALSE(feed);
  EXPECT_THAT(feed.error().text(), HasSubstr("connect to 127.0.0.1:"));
  EXPECT_THAT(ibkr_log_.lines(), ElementsAre(HasSubstr("Connecting to IBKR at")));
  signal.tx.send(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(client_log_.lines().empty()) << "no link task";
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// TWS's first row is one the screen cannot pass: nothing of TWS's book is shown yet, so the link
// is not live on it; it is live with the first row that is shown.
TEST_F(TwsFeedTest, AFirstRowTheScreenRefusesDoesNotMakeTheBookLive) {
  const struct {
    const char* name;
    const char* price;
    const char* size;
  } cases[] = {{"price -5", "-5", "1"}, {"price 0", "0", "1"}, {"price 1e308", "1e308", "1"},
               {"size -100", "10", "-100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = rt::watch(false);
    auto feed = start_aapl(signal.rx);
    ASSERT_TRUE(feed) << feed.error().text();
    const int v = tws_.version();
    const std::size_t n = static_cast<std::size_t>(&c - cases) + 1;
    const auto depth_id = request_id(ids::kReqMktDepth, n);
    EXPECT_EQ(feed->link->borrow(), FeedLink::Connecting);
    tws_.send(msg::depth_l2(v, depth_id, 0, "ARCA", 0, 1, c.price, c.size));
    const auto state = next_state(feed->link, 300ms);
    EXPECT_FALSE(state && *state == FeedLink::Up) << "live on a row the screen refused";
    signal.tx.send(true);
    ASSERT_TRUE(client_log_.wait_for("released for aapl", n));
  }
}

}  // namespace
}  // namespace corvex
