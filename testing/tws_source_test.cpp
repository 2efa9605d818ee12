// The drop line of one TWS source. Bad values of one source are told with a WARN at most once a
// second, with a count, on every source alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "depthfeed/feed_config.h"
#include "depthfeed/ibkr.h"
#include "depthfeed/ibkr_client.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "testing/fake_tws_market.h"
#include "testing/feed_test_support.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"

namespace corvex::testing {
namespace {

namespace tws_msg = tws_market_messages;

// A whole-book TWS feed for aapl on a direct connection to the fake, at quick pauses.
struct DirectTwsFeed {
  DirectTwsFeed() {
    tws.update([](FakeTwsMarketScenario& s) { s.tick_by_tick_pacing = std::chrono::milliseconds(0); });
    FeedConfig c = default_feed_config();
    c.ibkr_host = "127.0.0.1";
    c.ibkr_port = tws.port();
    c.ibkr_client_id = 1100;
    c.depth_rows = 10;
    IbkrFeedOptions o = fast_ibkr_feed_options();
    auto started = rt::testing::block_on(runtime, start_ibkr_feed(c, "aapl", shutdown.receiver(), false, o));
    EXPECT_TRUE(started) << started.error().text();
    if (started) feed.emplace(std::move(*started));
  }
  ~DirectTwsFeed() {
    shutdown.stop();
    if (feed) {
      EXPECT_TRUE(client_log.wait_for("released for aapl"));
    }
    feed.reset();
    tws.drop_connections();
  }
  // Waits for the print marked "SYNC" (TWS's messages are handled in order on the one connection).
  void sync(std::int64_t trades_id) {
    tws.send(tws_market_messages::all_last_trade(trades_id, 1765800099, "1", "1", "SYNC"));
    for (;;) {
      auto p = next(feed->trade_rx);
      ASSERT_TRUE(p) << "the marker print never came";
      if (p->exchange == "SYNC") break;
    }
    while (next(feed->depth_rx, std::chrono::milliseconds(50))) {
    }
  }

  LogCapture ibkr_log{"vantor::ibkr"};
  LogCapture client_log{"vantor::ibkr_client"};
  FakeTwsMarket tws;
  Shutdown shutdown;
  rt::Runtime runtime{3};
  std::optional<IbkrFeed> feed;
};

// TWS sends one bad depth row and one bad print in the same instant, a live book on one direct
// connection. One source, one second: at most one drop line.
TEST(TwsSource, OneSourcesDropsToldOnOneLineASecond) {
  DirectTwsFeed f;
  ASSERT_TRUE(f.feed);
  auto& tws = f.tws;
  auto& ibkr_log = f.ibkr_log;
  auto depth = tws.wait_for_request(tws_ids::kReqMktDepth);
  auto ticks = tws.wait_for_request(tws_ids::kReqTickByTick);
  ASSERT_TRUE(depth && ticks) << "never subscribed";
  const auto depth_id = *tws_request_id(*depth);
  const auto trades_id = *tws_request_id(*ticks);

  tws.send(tws_msg::depth_l2(tws.version(), depth_id, 0, "ARCA", 0, 1, "10", "100"));
  tws.send(tws_msg::depth_l2(tws.version(), depth_id, 1, "ARCA", 0, 1, "-5", "100"));
  tws.send(tws_msg::all_last_trade(trades_id, 1765800001, "-5", "1", "BAD"));
  f.sync(trades_id);
  const auto lines = ibkr_log.matching("L2 feed");
  EXPECT_LE(lines.size(), 1u) << "drop lines of one source within a second: " << ::testing::PrintToString(lines);

}


// A 200 KB text with control characters and a byte that is not UTF-8, as a peer might send it.
std::string dirty_text() {
  std::string text = "\x1b[2J\x07\rEVIL";
  text.append(200 * 1024, 'x');
  text[40] = '\xff';
  text[50] = '\n';
  return text;
}

void expect_lines_cut_and_clean(const LogCapture& log, const char* target) {
  SCOPED_TRACE(target);
  expect_log_cut_and_clean(log.lines());
}

// TWS's system notices about its own connection (1100, 2103: TWS lost its servers, a market data
// farm broke; 1102, 2104: back) and an RT Volume text it cannot parse, each with a 200 KB text
// holding a terminal escape, a bell, a carriage return, a newline and a byte that is not UTF-8.
// Every log line of the feed must carry them cut and cleaned.
TEST(TwsSource, TwsNoticesAndRtVolumeTextsAreLoggedCutAndClean) {
  DirectTwsFeed f;
  ASSERT_TRUE(f.feed);
  auto& tws = f.tws;
  auto& ibkr_log = f.ibkr_log;
  auto& client_log = f.client_log;
  auto ticks = tws.wait_for_request(tws_ids::kReqTickByTick);
  auto quotes = tws.wait_for_request(tws_ids::kReqMktData);
  ASSERT_TRUE(ticks && quotes) << "never subscribed";
  const auto trades_id = *tws_request_id(*ticks);
  const auto quotes_id = *tws_request_id(*quotes);

  for (int code : {2103, 1100, 1102, 2104}) tws.notice(code, dirty_text());
  tws.send(tws_msg::tick_string(quotes_id, 48, "10.5;" + dirty_text()));
  f.sync(trades_id);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_lines_cut_and_clean(client_log, "vantor::ibkr_client");
  expect_lines_cut_and_clean(ibkr_log, "vantor::ibkr");

}


// Depth switched off and on again on a live TWS feed whose trades flow: the book is emptied and a
// new depth line asked for, which TWS is slow to answer. Until TWS's first row on the new line the
// empty book is not TWS's book: the link must not read Up.
TEST(TwsSource, DepthSwitchedBackOnIsNotLiveBeforeItsFirstRow) {
  DirectTwsFeed f;
  ASSERT_TRUE(f.feed);
  LinkRecorder link(*f.feed->link);
  auto depth = f.tws.wait_for_request(tws_ids::kReqMktDepth);
  auto ticks = f.tws.wait_for_request(tws_ids::kReqTickByTick);
  ASSERT_TRUE(depth && ticks) << "never subscribed";
  f.tws.send(tws_msg::depth_l2(f.tws.version(), *tws_request_id(*depth), 0, "ARCA", 0, 1, "10", "100"));
  f.tws.send(tws_msg::all_last_trade(*tws_request_id(*ticks), 1765800001, "10", "1", "ARCA"));
  ASSERT_TRUE(link.wait_for(FeedLink::Up)) << ::testing::PrintToString(link.texts());
  f.sync(*tws_request_id(*ticks));

  { auto off = std::move(f.feed->depth_rx); }  // depth switched off: its reader goes
  ASSERT_TRUE(f.tws.wait_for_request(tws_ids::kCancelMktDepth)) << "the line was never given back";
  auto on = subscribe_ibkr_depth(f.runtime.executor(), f.feed->connection, "aapl", 10,
                                 IbkrSubscriptionTimings(std::chrono::milliseconds(50)));
  ASSERT_TRUE(f.tws.wait_for_request(tws_ids::kReqMktDepth, 2)) << "depth never asked for again";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // TWS is slow with its first row
  EXPECT_FALSE(link.wait_for(FeedLink::Up, std::chrono::milliseconds(10)))
      << "live on a new depth line TWS has not answered: " << ::testing::PrintToString(link.texts());
}

// TWS's 317 ("market depth data has been RESET") on a live depth line: the book is emptied and
// TWS sends its book again on the same line, in its own time. Until its first row comes, the empty
// book shown is not TWS's book: like a fresh book after a gap, the link must not read Up.
TEST(TwsSource, ADepthResetIsNotLiveBeforeTwsSendsItsBookAgain) {
  DirectTwsFeed f;
  ASSERT_TRUE(f.feed);
  LinkRecorder link(*f.feed->link);
  auto depth = f.tws.wait_for_request(tws_ids::kReqMktDepth);
  auto ticks = f.tws.wait_for_request(tws_ids::kReqTickByTick);
  ASSERT_TRUE(depth && ticks) << "never subscribed";
  const auto depth_id = *tws_request_id(*depth);
  const int v = f.tws.version();
  f.tws.send(tws_msg::depth_l2(v, depth_id, 0, "ARCA", 0, 1, "10", "100"));
  ASSERT_TRUE(link.wait_for(FeedLink::Up)) << ::testing::PrintToString(link.texts());

  f.tws.send(fake_tws_messages::error(v, depth_id, 317,
                                      "Market depth data has been RESET. Please empty deep book contents before "
                                      "applying any new entries."));
  ASSERT_TRUE(f.ibkr_log.wait_for("Depth notice for aapl"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // TWS is slow to send the book again
  EXPECT_FALSE(link.wait_for(FeedLink::Up, std::chrono::milliseconds(10)))
      << "an emptied book TWS has not sent again is shown live: " << ::testing::PrintToString(link.texts());
}

// TWS's tick-by-tick print whose size field is empty, or TWS's "unset" number: TWS did not say how
// many shares traded. The tape must not show it as a print of 0 shares (nor as any size): it is
// dropped and counted like every value the screen refuses.
TEST(TwsSource, ATwsPrintWithoutASizeIsNotShownAsAPrintOfNoShares) {
  DirectTwsFeed f;
  ASSERT_TRUE(f.feed);
  auto ticks = f.tws.wait_for_request(tws_ids::kReqTickByTick);
  ASSERT_TRUE(ticks) << "never subscribed";
  const auto trades_id = *tws_request_id(*ticks);
  for (const char* size : {"", "9223372036854775807"})
    f.tws.send(tws_msg::all_last_trade(trades_id, 1765800001, "10", size, std::string("NOSIZE") + (*size ? "MAX" : "")));
  f.tws.send(tws_msg::all_last_trade(trades_id, 1765800099, "1", "1", "SYNC"));
  std::vector<std::string> shown;
  for (;;) {
    auto p = next(f.feed->trade_rx);
    ASSERT_TRUE(p) << "the marker print never came";
    if (p->exchange == "SYNC") break;
    shown.push_back(p->exchange + " " + std::to_string(p->price) + "x" + std::to_string(p->size));
  }
  EXPECT_THAT(shown, ::testing::IsEmpty()) << "prints TWS gave no size shown on the tape";
}

}  // namespace
}  // namespace corvex::testing
