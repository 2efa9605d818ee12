// The TWS market-data feed against a fake TWS on loopback: the connect with its client-id retry,
// the depth, trade and RT Volume subscriptions with their re-subscription, the contract details,
// the feed start and the release of the shared connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "depthfeed/ibkr.h"
#include "depthfeed/ibkr_client.h"
#include "depthfeed/local_zone_for_test.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "runtime/watch.h"
#include "testing/fake_tws_market.h"
#include "testing/log_capture.h"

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

constexpr auto kDelay = 50ms;  // the re-subscription pause, shortened

class TwsFeedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The tasks still running end once their connection does: their streams end and, their
    // readers being gone, they stop at the retry gate. Their log lines must be written before the
    // captures go.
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
  IbkrFeedOptions options() const { return IbkrFeedOptions{quick(), kDelay}; }
  std::expected<IbkrFeed, tws::TwsError> start(FeedConfig c, std::string symbol, ShutdownSignal shutdown,
                                               bool l1_only) {
    auto feed = rt::testing::block_on(
        runtime_, start_ibkr_feed(std::move(c), std::move(symbol), std::move(shutdown), l1_only, options()));
    if (feed) clients_.push_back(feed->client);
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

  // Declared first: they must outlive every task that logs.
  LogCapture ibkr_log_{"vantor::ibkr"};
  LogCapture client_log_{"vantor::ibkr_client"};
  FakeTwsMarket tws_;
  std::vector<std::weak_ptr<TwsClient>> clients_;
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
}

TEST_F(TwsFeedTest, UnsetAddressIsTheLocalGatewayPort) {
  FeedConfig c = default_feed_config();
  (void)connect(c);
  ASSERT_FALSE(ibkr_log_.lines().empty());
  EXPECT_EQ(ibkr_log_.lines().front(), "info Connecting to IBKR at 127.0.0.1:4001 (client_id=1100)");
}

// ---- depth ----

TEST_F(TwsFeedTest, DepthRowsArriveWithTheirExchangeOperationAndSide) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto depth = subscribe_ibkr_depth(runtime_.executor(), client, "aapl", 5, kDelay);
  auto request = tws_.wait_for_request(ids::kReqMktDepth);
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
  EXPECT_EQ(r[15], "5");
  EXPECT_EQ(r[16], "1");
  const auto id = *testing::tws_request_id(r);
  const int v = tws_.version();
  tws_.send(msg::depth(id, 0, 0, 1, "150.25", "300"));
  tws_.send(msg::depth_l2(v, id, 1, "ARCA", 1, 0, "150.3", "12.7"));
  tws_.send(msg::depth_l2(v, id, 2, "NSDQ", 2, 2, "150.35", "0"));
  tws_.send(msg::depth(id, 3, 3, 1, "150.1", "100"));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"", 150.25, 300, 0, BookSide::Bid, DepthOperation::Insert}));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"ARCA", 150.3, 12, 1, BookSide::Ask, DepthOperation::Update}));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"NSDQ", 150.35, 0, 2, BookSide::Ask, DepthOperation::Delete}));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"", 150.1, 100, 3, BookSide::Bid, DepthOperation::Update}));
  EXPECT_TRUE(depth.depth_active->load());
  EXPECT_THAT(ibkr_log_.lines(), ::testing::IsSupersetOf({
                                     "info Subscribing to market depth for aapl (5 rows, smart_depth=true)",
                                     "info Market depth subscription active for aapl",
                                 }));
}

TEST_F(TwsFeedTest, DepthIsAskedForAgainAfterAnErrorEndsIt) {
  auto client = connected();
  ASSERT_TRUE(client);
  const auto pause = 500ms;  // long enough to see the flag down between the two subscriptions
  auto depth = subscribe_ibkr_depth(runtime_.executor(), client, "aapl", 10, pause);
  const auto first = request_id(ids::kReqMktDepth);
  // A notice leaves the subscription alone.
  tws_.send(testing::fake_tws_messages::error(tws_.version(), first, 317,
                       "Market depth data has been RESET. Please empty deep book contents before applying any new "
                       "entries."));
  tws_.send(msg::depth(first, 0, 0, 1, "10", "1"));
  ASSERT_TRUE(next(depth.depth_rx));
  EXPECT_TRUE(depth.depth_active->load());
  // An error ends it: TWS dropped the request.
  tws_.send(testing::fake_tws_messages::error(tws_.version(), first, 316, "Market depth data has been HALTED. Please re-subscribe."));
  ASSERT_TRUE(ibkr_log_.wait_for("Market depth stream ended"));
  EXPECT_TRUE(rt::testing::eventually([&] { return !depth.depth_active->load(); }));
  const auto began = std::chrono::steady_clock::now();
  const auto second = request_id(ids::kReqMktDepth, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - began, pause - 100ms);
  EXPECT_NE(second, first);
  tws_.send(msg::depth(second, 0, 0, 0, "11", "2"));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"", 11.0, 2, 0, BookSide::Ask, DepthOperation::Insert}));
  EXPECT_TRUE(depth.depth_active->load());
  // A row that cannot be read ends that request as an error would; the next one follows.
  tws_.send(msg::depth(second, 1, 0, 0, "eleven", "2"));
  ASSERT_TRUE(ibkr_log_.wait_for("Market depth stream ended", 2));
  EXPECT_THAT(ibkr_log_.matching("Depth error"),
              ::testing::Contains(HasSubstr("Depth error for aapl: message 12 from TWS could not be read")));
  const auto third = request_id(ids::kReqMktDepth, 3);
  tws_.send(msg::depth(third, 0, 0, 0, "11", "3"));
  EXPECT_EQ(next(depth.depth_rx), DepthChange(DepthRow{"", 11.0, 3, 0, BookSide::Ask, DepthOperation::Insert}));
  // The ended request was handed back: its cancel went out with the smart-depth flag.
  EXPECT_THAT(tws_.requests(ids::kCancelMktDepth),
              ElementsAre(ElementsAre("11", "1", std::to_string(first), "1"),
                          ElementsAre("11", "1", std::to_string(second), "1")));
  EXPECT_THAT(ibkr_log_.lines(),
              ::testing::IsSupersetOf({
                  "warning Depth notice for aapl: Market depth data has been RESET. Please empty deep book contents "
                  "before applying any new entries.",
                  "warning Depth error for aapl: TWS error 316: Market depth data has been HALTED. Please "
                  "re-subscribe.",
                  "warning Market depth stream ended for aapl, re-subscribing in 2s...",
              }));
}

TEST_F(TwsFeedTest, DepthRequestsThatFailAreRetriedUntilTheReaderGoes) {
  auto client = connected();
  ASSERT_TRUE(client);
  std::weak_ptr<TwsClient> weak = client;
  auto depth = subscribe_ibkr_depth(runtime_.executor(), client, "aapl", 10, kDelay);
  client.reset();
  (void)request_id(ids::kReqMktDepth);
  tws_.drop_connections();  // from now on every request fails
  ASSERT_TRUE(ibkr_log_.wait_for("Failed to subscribe to market depth for aapl: not connected to TWS", 3));
  EXPECT_FALSE(depth.depth_active->load());
  EXPECT_FALSE(weak.expired()) << "the task keeps retrying while its reader is there";
  depth.depth_rx = rt::Receiver<DepthChange>();
  ASSERT_TRUE(ibkr_log_.wait_for("debug Depth receiver dropped for aapl, stopping retry loop"));
  EXPECT_TRUE(rt::testing::eventually([&] { return weak.expired(); }));
}

TEST_F(TwsFeedTest, ADroppedDepthReaderIsNoticedAtTheNextRowAndCancelsTheRequest) {
  auto client = connected();
  ASSERT_TRUE(client);
  std::weak_ptr<TwsClient> weak = client;
  auto depth = subscribe_ibkr_depth(runtime_.executor(), client, "aapl", 10, kDelay);
  client.reset();
  const auto id = request_id(ids::kReqMktDepth);
  depth.depth_rx = rt::Receiver<DepthChange>();
  // A quiet book: nothing tells the task yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tws_.requests(ids::kCancelMktDepth).empty());
  EXPECT_FALSE(weak.expired());
  tws_.send(msg::depth(id, 0, 0, 1, "10", "1"));
  ASSERT_TRUE(tws_.wait_for_request(ids::kCancelMktDepth));
  EXPECT_TRUE(rt::testing::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(ibkr_log_.matching("Depth receiver dropped").size(), 1u);
  EXPECT_EQ(ibkr_log_.matching("Depth receiver dropped").front(), "debug Depth receiver dropped for aapl");
  EXPECT_TRUE(depth.depth_active->load()) << "a task that ends for its reader leaves the flag alone";
}

// ---- trades and RT Volume ----

TEST_F(TwsFeedTest, TickByTickTradesUntilTwsRefusesThem) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto trades = subscribe_ibkr_trades(runtime_.executor(), client, "aapl", kDelay);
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
  const auto id = *testing::tws_request_id(r);
  tws_.send(msg::all_last_trade(id, 1755005405, "150.25", "99.9", "ARCA"));
  EXPECT_EQ(next(trades.trade_rx), (TradePrint{"13:30:05", "ARCA", 150.25, 99}));
  // An error that leaves the request alive is logged and the trades go on.
  tws_.send(testing::fake_tws_messages::error(tws_.version(), id, 10167,
                       "Requested market data is not subscribed. Displaying delayed market data."));
  tws_.send(msg::all_last_trade(id, 1755005406, "150.5", "100", "NSDQ"));
  EXPECT_EQ(next(trades.trade_rx), (TradePrint{"13:30:06", "NSDQ", 150.5, 100}));
  // Refused: no further tick-by-tick request for this feed.
  tws_.send(testing::fake_tws_messages::error(tws_.version(), id, 10189,
                       "Failed to request tick-by-tick data:No market data permissions for NYSE STK"));
  ASSERT_TRUE(ibkr_log_.wait_for("RT Volume fallback"));
  ASSERT_TRUE(tws_.wait_for_request(ids::kCancelTickByTick));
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
}

TEST_F(TwsFeedTest, RtVolumeGivesVolumesVwapsAndPrintsAndDropsWhatItCannotRead) {
  testing_support::LocalZone zone("UTC");
  auto client = connected();
  ASSERT_TRUE(client);
  auto trades = rt::channel<TradePrint>(kTradeChannelCapacity);
  auto volume = subscribe_ibkr_rt_volume(runtime_.executor(), client, "aapl", trades.tx, kDelay);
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
  tws_.send(testing::fake_tws_messages::error(tws_.version(), id, 10167, "Displaying delayed market data."));  // a notice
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
  EXPECT_EQ(next(trades.rx), (TradePrint{"17:24:31", "", 701.28, 1}));
  EXPECT_EQ(next(trades.rx), (TradePrint{"", "", 10.0, 5}));
  EXPECT_FALSE(trades.rx.try_recv());
  EXPECT_THAT(ibkr_log_.matching("warning"),
              ElementsAre("warning RT Volume text for aapl dropped, fewer than five fields: \"garbage\""));

  // An error ends the subscription; it is asked for again.
  tws_.send(testing::fake_tws_messages::error(tws_.version(), id, 354, "Requested market data is not subscribed."));
  const auto again = request_id(ids::kReqMktData, 2);
  EXPECT_THAT(ibkr_log_.lines(),
              ::testing::IsSupersetOf({
                  "warning RT Volume tick error for aapl: TWS error 354: Requested market data is not subscribed.",
                  "warning RT Volume stream ended for aapl, re-subscribing in 2s...",
              }));

  // Without a trades reader the volumes go on; without a volume reader the task ends.
  trades.rx = rt::Receiver<TradePrint>();
  tws_.send(msg::tick_string(again, 48, "11;5;0;1;11.5;false"));
  EXPECT_EQ(next(volume), (RtVolumeUpdate{0.0, 11.5}));
  volume = rt::Receiver<RtVolumeUpdate>();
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
  auto client = connected();
  ASSERT_TRUE(client);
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
    rt::spawn(runtime_.executor(), fetch_contract_info(c.symbol, client, std::move(info.tx)));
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
  auto client = connected();
  ASSERT_TRUE(client);
  std::weak_ptr<TwsClient> weak = client;
  auto info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  rt::spawn(runtime_.executor(), fetch_contract_info("AAPL", client, std::move(info.tx)));
  client.reset();
  ASSERT_TRUE(tws_.wait_for_request(ids::kReqContractData));
  info.rx = rt::Receiver<std::optional<ContractInfo>>();  // the session is gone meanwhile
  tws_.drop_connections();
  ASSERT_TRUE(ibkr_log_.wait_for("warning Failed to fetch contract details for AAPL: "));
  EXPECT_TRUE(rt::testing::eventually([&] { return weak.expired(); }));
  EXPECT_EQ(ibkr_log_.lines().size(), 3u) << "no line for the send that found no reader";
}

// ---- release ----

TEST_F(TwsFeedTest, TheReleaseLetsGoOfTheConnectionWhenTheSessionEnds) {
  for (bool drop_sender : {false, true}) {
    SCOPED_TRACE(drop_sender ? "sender dropped" : "signal true");
    LogCapture log("vantor::ibkr_client");
    auto client = connected();
    ASSERT_TRUE(client);
    std::weak_ptr<TwsClient> weak = client;
    auto signal = rt::watch(false);
    std::optional<rt::WatchSender<bool>> sender(std::move(signal.tx));
    auto active = std::make_shared<std::atomic<bool>>(true);
    auto task = rt::spawn(runtime_.executor(), release_ibkr_client("aapl", signal.rx, active, std::move(client)));
    sender->send(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(weak.expired()) << "false is no stop";
    EXPECT_TRUE(active->load());
    if (drop_sender)
      sender.reset();
    else
      sender->send(true);
    task.join_blocking();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(active->load());
    EXPECT_TRUE(tws_.wait_for_open_connections(0)) << "the connection closed";
    EXPECT_THAT(log.lines(), ElementsAre("info IBKR direct connection released for aapl"));
  }
}

// ---- the feed start ----

TEST_F(TwsFeedTest, AFeedStartSubscribesEverythingOnOneConnectionAndGivesItUpAtTheEnd) {
  tws_.update([](testing::FakeTwsMarketScenario& s) { s.contracts = {{"aapl", {FakeMarketContract{}}}}; });
  auto signal = rt::watch(false);
  std::optional<rt::WatchSender<bool>> sender(std::move(signal.tx));
  FeedConfig c = config();
  c.depth_rows = 7;
  auto feed = start(c, "aapl", signal.rx, false);
  ASSERT_TRUE(feed) << feed.error().text();
  std::weak_ptr<TwsClient> weak = feed->client;
  EXPECT_EQ(tws_.connections(), 1);

  // The start's own lines, in order, whatever the tasks write between them.
  const std::string at = "127.0.0.1:" + std::to_string(tws_.port());
  std::vector<std::string> start_lines;
  for (const auto& l : ibkr_log_.lines())
    if (l.find("Connect") != std::string::npos || l.find("Subscribing") != std::string::npos)
      start_lines.push_back(l);
  EXPECT_THAT(start_lines, ElementsAre("info Connecting to IBKR at " + at + " (client_id=1100)",
                                       "info Connected to IBKR at " + at,
                                       "info Subscribing to market depth for aapl (7 rows, smart_depth=true)",
                                       "info Subscribing to tick-by-tick trades for aapl",
                                       "info Subscribing to RT Volume for aapl"));

  auto depth_request = tws_.wait_for_request(ids::kReqMktDepth);
  ASSERT_TRUE(depth_request);
  EXPECT_EQ((*depth_request)[15], "7");
  const auto depth_id = *testing::tws_request_id(*depth_request);
  const auto trades_id = request_id(ids::kReqTickByTick);
  const auto volume_id = request_id(ids::kReqMktData);
  tws_.send(msg::depth_l2(tws_.version(), depth_id, 0, "ARCA", 0, 1, "150.25", "100"));
  tws_.send(msg::all_last_trade(trades_id, 1755005405, "150.25", "10", "ARCA"));
  tws_.send(msg::tick_size(volume_id, 8, "1"));
  EXPECT_EQ(next(feed->depth_rx), DepthChange(DepthRow{"ARCA", 150.25, 100, 0, BookSide::Bid, DepthOperation::Insert}));
  EXPECT_EQ(next(feed->trade_rx), (TradePrint{"13:30:05", "ARCA", 150.25, 10}));
  EXPECT_EQ(next(feed->rt_volume_rx), (RtVolumeUpdate{100.0, 0.0}));
  EXPECT_EQ(next(feed->contract_info_rx), std::optional<ContractInfo>(ContractInfo{"APPLE INC", "Technology", "Computers"}));
  EXPECT_TRUE(closed(feed->contract_info_rx));
  EXPECT_TRUE(feed->depth_active->load());

  // The trades reader goes first: tick-by-tick ends at its next trade, RT Volume carries on.
  feed->trade_rx = rt::Receiver<TradePrint>();
  tws_.send(msg::all_last_trade(trades_id, 1755005406, "150.5", "10", "ARCA"));
  ASSERT_TRUE(ibkr_log_.wait_for("debug Trade receiver dropped for aapl"));
  tws_.send(msg::tick_string(volume_id, 48, "150.5;10;0;1;150.4;true"));
  EXPECT_EQ(next(feed->rt_volume_rx), (RtVolumeUpdate{0.0, 150.4}));

  // The session ends: the release gives up its share and marks depth inactive; the session lets
  // go of its own; the tasks go at their next result, and with the last of them the connection.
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
  EXPECT_TRUE(client_log_.lines().empty()) << "no release task";
}

}  // namespace
}  // namespace corvex
