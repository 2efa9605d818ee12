// The broker's own stream (DXtrade) as a market-data source, against timings the hazard table
// leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/l2/broker_source.h"
#include "app/testing/app_fixture.h"
#include "app/trading/backend.h"
#include "core/dxtrade/test_support.h"
#include "testing/dxtrade_test_support.h"
#include "testing/log_capture.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

struct Told {
  std::vector<bool> live;
  std::vector<std::string> books;
  std::vector<std::string> prints;
  std::vector<std::string> statuses;
  std::vector<double> volumes;
};

std::string book_line(const nlohmann::json& u) {
  std::ostringstream out;
  for (const char* side : {"bids", "asks"}) {
    out << (std::string_view(side) == "bids" ? "bids" : " | asks");
    for (const auto& l : u.at(side)) out << " " << l.at("price").dump() << "x" << l.at("total_size").dump();
  }
  return out.str();
}

class BrokerSourceTimings : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    state_->config.lock_blocking()->l2.market_data_source = "broker";
    timings_.session.ping_interval = 100ms;
    timings_.session.silence_limit = scaled(std::chrono::milliseconds(2000));
    install_backend_connector([this](const Config&, const TransportFailed&) {
      return connect_fake(fake_, paper_account("ACC-1"), timings_);
    });
  }
  void TearDown() override {
    (void)call("disconnect_l2");
    (void)call("disconnect_broker");
    install_backend_connector(nullptr);
    AppFixture::TearDown();
  }

  std::size_t mark() const { return shell_->events().size(); }
  Told told_since(std::size_t from) const {
    Told t;
    const auto& events = shell_->events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.event == "l2-connection-status") t.live.push_back(nlohmann::json::parse(e.payload).at("connected").get<bool>());
      if (e.event == "depth-update") {
        const auto p = nlohmann::json::parse(e.payload);
        t.books.push_back(book_line(p));
        if (p.at("total_volume").is_number()) t.volumes.push_back(p.at("total_volume").get<double>());
      }
      if (e.event == "trade-update") t.prints.push_back(nlohmann::json::parse(e.payload).at("exchange").get<std::string>());
      if (e.event == "depth-status") t.statuses.push_back(nlohmann::json::parse(e.payload).get<std::string>());
    }
    return t;
  }
  void ladder(std::string_view bid, std::string_view ask) {
    fake_.push_message("LADDER", std::string(R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":)") +
                                     std::string(bid) + R"(,"size":100,"marketMakerTOs":[]}],"asks":[{"price":)" +
                                     std::string(ask) + R"(,"size":5,"marketMakerTOs":[]}]}])");
  }
  void print(std::string_view exchange) {
    fake_.push_message("TIME_AND_SALE", std::string(R"([{"symbol":"AAPL","list":[{"time":1765800000001,"exchangeCode":")") +
                                            std::string(exchange) + R"(","price":10.0,"size":3}]}])");
  }
  void volume(std::string_view v) {
    fake_.push_message("TRADE", std::string(R"([{"symbol":"AAPL","last":10.0,"volume":)") + std::string(v) +
                                    R"(,"time":1765800000002}])");
  }
  std::vector<std::chrono::steady_clock::time_point> depth_asks() const {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& r : fake_.requests_to("/api/marketdepth"))
      if (r.body.find(R"("symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"})") != std::string::npos)
        at.push_back(r.arrived);
    return at;
  }

  // The depth subscription meets `reply`, which is no answer; what the session says once the
  // client's bound for the request is past.
  std::string told_of_no_answer(FakeReply reply) {
    timings_.http.timeout = 800ms;
    fake_.set_reply("PUT", "/api/marketdepth", std::move(reply));
    EXPECT_TRUE(call("connect_broker").ok);
    EXPECT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
    const auto last = [&] {
      const Told t = told_since(0);
      return t.statuses.empty() ? std::string("<none>") : t.statuses.back();
    };
    poll_until([&] { return last() != kBrokerWaitingText; }, scaled(3000ms), 20ms);
    return last();
  }

  FakeDxTrade fake_;
  dxtrade::ConnectTimings timings_ = fast_timings();
};

// The broker's market depth asked for on a connection whose platform never answers that request:
// it hangs up, or says nothing within the client's bound. Nobody refused anything: the session says
// the broker did not answer, neither that it refused nor in the transport's words with the address.
TEST_F(BrokerSourceTimings, ADepthRequestTheBrokerHungUpOnIsNotShownAsItsRefusal) {
  EXPECT_EQ(told_of_no_answer(hang_up_reply()), kBrokerDepthNoAnswerText);
}
TEST_F(BrokerSourceTimings, ADepthRequestTheBrokerNeverAnsweredIsNotShownAsItsRefusal) {
  EXPECT_EQ(told_of_no_answer(silent_reply()), kBrokerDepthNoAnswerText);
}

// The platform's first book reaches the socket while its answer to the depth subscription is still
// on the way, and that answer is a refusal (HTTP 403). The session was never accepted: it must end
// not live, showing the refusal, and ask again.
TEST_F(BrokerSourceTimings, DataBeforeARefusalNeverMakesTheSessionLive) {
  ASSERT_TRUE(call("connect_broker").ok);
  FakeReply refused = reply_with(403, R"({"message":"Market depth is not entitled"})");
  refused.delay = 800ms;
  fake_.set_reply("PUT", "/api/marketdepth", refused);
  std::thread early([&] {
    std::this_thread::sleep_for(200ms);
    ladder("10", "10.5");
  });
  auto started = call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}});
  early.join();
  ASSERT_TRUE(started.ok) << started.payload;
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(500)));
  const Told t = told_since(0);
  EXPECT_THAT(t.live, Not(Contains(true))) << "told live on data of a subscription the platform refused";
  ASSERT_FALSE(t.statuses.empty());
  EXPECT_THAT(t.statuses.back(), ::testing::StartsWith(kBrokerDepthRefusedText)) << "the refusal was never shown";
  fake_.clear_reply("PUT", "/api/marketdepth");
  EXPECT_TRUE(poll_until([&] { return depth_asks().size() >= 2; }, 8000ms))
      << "a refused subscription never asked again (the session took itself for live)";
}

// The source is switched from the broker to the market-data server while the session runs. The
// platform's book, prints and day's volume already on the wire for the symbol (sent before it read
// the unsubscription) still arrive. The session's book, tape and volume are now the server's:
// nothing of the broker's may be shown.
TEST_F(BrokerSourceTimings, BrokerDataInFlightNeverReachesAFeedSession) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ladder("10", "10.5");
  ASSERT_TRUE(poll_until([&] { return !told_since(0).books.empty(); }, 5000ms));
  {
    auto cfg = state_->config.lock_blocking();
    cfg->l2.market_data_source = "ibkr";
    cfg->l2.protocol = "ws";
    cfg->l2.remote = "ws://127.0.0.1:9/ws";  // nobody there: the feed session never connects
  }
  auto restarted = call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}});
  const std::size_t from = mark();
  ladder("77", "78");
  print("BROKER");
  volume("123456");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1500)));
  const Told t = told_since(from);
  EXPECT_THAT(t.books, IsEmpty()) << "the broker's book shown on a session that runs on the feed (start: "
                                  << restarted.payload << ")";
  EXPECT_THAT(t.prints, IsEmpty()) << "the broker's print reached the feed session's tape";
  EXPECT_THAT(t.live, Not(Contains(true)));
  EXPECT_EQ(*state_->session_volume.lock_blocking(), 0.0) << "the broker's day volume became the feed session's";
  EXPECT_EQ(*state_->trade_volume.lock_blocking(), 0.0) << "the broker's print counted in the feed session's VWAP";
}

// The platform refuses the depth, then its connection drops and the trader reconnects at once. The
// refusal's five-second pause is the platform's: the new connection's subscription must not come
// sooner.
TEST_F(BrokerSourceTimings, AReconnectDuringARefusalKeepsThePause) {
  fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, R"({"message":"Not entitled"})"));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ASSERT_TRUE(poll_until([&] { return depth_asks().size() == 1 && !told_since(0).statuses.empty(); }, 5000ms));
  fake_.drop_socket();
  ASSERT_TRUE(poll_until([&] { return !told_since(0).statuses.empty() &&
                                      told_since(0).statuses.back() == kBrokerLostText; }, 10000ms));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(poll_until([&] { return depth_asks().size() >= 2; }, 8000ms)) << "never asked again";
  const auto asks = depth_asks();
  EXPECT_GE(asks[1] - asks[0], kBrokerDepthRetry)
      << "asked again " << std::chrono::duration_cast<std::chrono::milliseconds>(asks[1] - asks[0]).count()
      << " ms after the refusal";
}

// The broker's connection drops. The next connection's stream may hand on the platform's book
// before the session has asked that connection for the symbol (it asks once the stream runs): the
// lost connection's taking of the subscription says nothing of the new one, and that book must not
// make the session live.
TEST_F(BrokerSourceTimings, ABookOnTheNextConnectionBeforeItWasAskedMakesNothingLive) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ladder("10", "10.5");
  ASSERT_TRUE(poll_until([&] { const Told t = told_since(0); return !t.live.empty() && t.live.back(); }, 5000ms));
  fake_.drop_socket();
  ASSERT_TRUE(poll_until([&] { const Told t = told_since(0);
                               return !t.statuses.empty() && t.statuses.back() == kBrokerLostText; }, 10000ms));
  // The next stream's first book, as its event thread hands it on before the subscription.
  const std::size_t from = mark();
  MarketScreen screen("AAPL", nullptr);
  auto book = screen.ladder(BrokerEvent::Depth{"AAPL", {DepthLevel{10.0, 100, {}}}, {DepthLevel{10.5, 5, {}}}});
  ASSERT_TRUE(book);
  const std::atomic<bool> next_stream{false};
  EXPECT_TRUE(broker_depth_arrived_blocking(CommandContext{state_, app_}, *book, next_stream));
  EXPECT_FALSE(state_->broker_market_data.lock_blocking()->value().live);
  EXPECT_THAT(told_since(from).live, Not(Contains(true)))
      << "live on a book no subscription of its connection asked for";
}

// Depth switched off on the broker's stream: the platform's book already on the wire (sent before
// it read the unsubscription) still arrives. The trader switched the depth off and the book was
// emptied: no book may be shown until the depth is switched on again.
TEST_F(BrokerSourceTimings, DepthSwitchedOffShowsNoBookStillOnItsWay) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ladder("10", "10.5");
  ASSERT_TRUE(poll_until([&] { return !told_since(0).books.empty(); }, 5000ms));
  ASSERT_TRUE(call("toggle_depth_off").ok);
  const std::size_t from = mark();
  ladder("55", "56");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1000)));
  EXPECT_THAT(told_since(from).books, IsEmpty()) << "a book shown after the depth was switched off";
}

// Depth switched back on with the broker's stream as source, and the platform refuses the new depth
// subscription. The refusal must be shown with the platform's words, the session must not stay live
// on the book it had before the switch (no depth has come on the new subscription), and the depth
// is asked for again.
TEST_F(BrokerSourceTimings, DepthSwitchedOnAndRefusedIsShownNotLiveAndAskedAgain) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ladder("10", "10.5");
  ASSERT_TRUE(poll_until([&] { return !told_since(0).books.empty(); }, 5000ms));
  ASSERT_TRUE(call("toggle_depth_off").ok);
  fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, R"({"message":"Depth entitlement revoked"})"));
  const std::size_t asks_before = depth_asks().size();
  const std::size_t from = mark();
  auto on = call("toggle_depth_on");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(500)));
  const Told t = told_since(from);
  const bool refusal_shown = std::ranges::any_of(
      t.statuses, [](const std::string& s) { return s.find("Depth entitlement revoked") != std::string::npos; });
  EXPECT_TRUE(refusal_shown || !on.ok) << "the platform's refusal of the depth was never told (answer: "
                                       << on.payload << ")";
  // Live on a subscription that brought nothing yet: the last flag the windows hold must be false.
  const Told all = told_since(0);
  ASSERT_FALSE(all.live.empty());
  EXPECT_FALSE(all.live.back()) << "still live on the book from before the depth was switched off";
  fake_.clear_reply("PUT", "/api/marketdepth");
  EXPECT_TRUE(poll_until([&] { return depth_asks().size() > asks_before + 1; }, 8000ms))
      << "a refused depth never asked for again";
}

// The platform's figures for a symbol named by a 200 KB text (terminal escape, bell, newline in
// it), in debug mode: every line written must carry the platform's text cut to a line's length.
TEST_F(BrokerSourceTimings, A200KBSymbolIsLoggedCut) {
  dxtrade::testing::StderrCapture captured{true};
  ASSERT_TRUE(call("connect_broker").ok);
  std::string symbol(200 * 1024, 'x');
  symbol.replace(10, 6, "\\u0007");
  symbol.replace(20, 6, "\\u001b");
  symbol.replace(30, 2, "\\n");
  fake_.push_message("TRADE", R"([{"symbol":")" + symbol + R"(","last":10.0,"volume":5,"time":1765800000002}])");
  print("SYNC");  // another symbol's print: by the time it is handled the figures before it were
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(800)));
  (void)call("disconnect_broker");
  const std::string written = captured.take();
  std::istringstream lines(written);
  std::vector<std::string> long_lines;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 2000) long_lines.push_back(line.substr(0, 80) + "... (" + std::to_string(line.size()) + " bytes)");
  EXPECT_THAT(long_lines, IsEmpty()) << "a peer's text written uncut";
}

// A top-of-book session on the broker's stream, on an account the platform refuses depth to: its
// prints and day's volume flow. A top-of-book session is live on its first quote or print.
TEST_F(BrokerSourceTimings, ATopOfBookSessionIsLiveOnItsFirstPrint) {
  fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, R"({"message":"Market depth is not entitled"})"));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l1", {{"symbol", "aapl"}}).ok);
  volume("1000");
  print("ARCA");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1000)));
  const Told t = told_since(0);
  EXPECT_FALSE(t.prints.empty()) << "the print never reached the tape";
  ASSERT_FALSE(t.live.empty());
  EXPECT_TRUE(t.live.back()) << "a top-of-book session whose prints flow is not live; status: "
                             << (t.statuses.empty() ? std::string("<none>") : t.statuses.back());
}

// The session is started again on the same symbol (a settings save, the symbol entered again): the
// platform refuses the new depth subscription, and a book of the old one, sent before it read the
// unsubscription, arrives after the refusal. The session was refused: it must stay not live with
// the refusal shown, and ask again.
TEST_F(BrokerSourceTimings, AStaleBookAfterARefusalNeverMakesTheSessionLive) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ladder("10", "10.5");
  ASSERT_TRUE(poll_until([&] { return !told_since(0).books.empty(); }, 5000ms));
  fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, R"({"message":"Too many requests"})"));
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  const std::size_t from = mark();
  const std::size_t asks = depth_asks().size();
  ladder("11", "11.5");  // the old subscription's book, still on the wire
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(500)));
  const Told t = told_since(from);
  EXPECT_THAT(t.live, Not(Contains(true))) << "live on the old subscription's book after the new one was refused";
  fake_.clear_reply("PUT", "/api/marketdepth");
  EXPECT_TRUE(poll_until([&] { return depth_asks().size() > asks; }, 8000ms)) << "the refused depth never asked again";
}

// The depth of AAPL is switched back on and the platform is slow to
// answer that subscription; meanwhile the trader moves to MSFT, whose depth the platform takes and
// whose book comes. AAPL's late refusal then arrives. It answers a subscription of a session that is
// gone: the MSFT session must neither show AAPL's refusal nor stop being live on it.
TEST_F(BrokerSourceTimings, AnOldSymbolsLateRefusalNeverReachesTheNewSession) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  ladder("10", "10.5");
  ASSERT_TRUE(poll_until([&] { return !told_since(0).books.empty(); }, 5000ms));
  ASSERT_TRUE(call("toggle_depth_off").ok);
  FakeReply slow = reply_with(403, R"({"message":"AAPL depth not entitled"})");
  slow.delay = 1500ms;
  fake_.set_reply("PUT", "/api/marketdepth", slow);
  const std::size_t asks = fake_.requests_to("/api/marketdepth").size();
  std::thread toggling([&] { (void)call("toggle_depth_on"); });
  const bool asked = poll_until([&] { return fake_.requests_to("/api/marketdepth").size() > asks; }, 5000ms);
  fake_.clear_reply("PUT", "/api/marketdepth");
  const std::size_t from = mark();
  auto moved = call("connect_l2", {{"symbol", "msft"}, {"depth", 10u}});
  fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":"MSFT","modelFilter":"ORDER"},)"
                               R"("bids":[{"price":300,"size":100,"marketMakerTOs":[]}],)"
                               R"("asks":[{"price":301,"size":5,"marketMakerTOs":[]}]}])");
  toggling.join();
  ASSERT_TRUE(asked) << "the depth was never asked for again";
  ASSERT_TRUE(moved.ok) << moved.payload;
  // Past AAPL's answer, and MSFT's book pushed again so its session has every chance to be live.
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(300)));
  fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":"MSFT","modelFilter":"ORDER"},)"
                               R"("bids":[{"price":300,"size":100,"marketMakerTOs":[]}],)"
                               R"("asks":[{"price":301,"size":5,"marketMakerTOs":[]}]}])");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(500)));
  const Told t = told_since(from);
  for (const auto& status : t.statuses)
    EXPECT_EQ(status.find("AAPL depth not entitled"), std::string::npos)
        << "the MSFT session shows AAPL's refusal: " << status << "\n  MSFT statuses: "
        << ::testing::PrintToString(t.statuses) << "\n  MSFT live flags: " << ::testing::PrintToString(t.live);
  ASSERT_FALSE(t.live.empty());
  EXPECT_TRUE(t.live.back()) << "the MSFT session, taken by the platform and its book shown, is not live; last status: "
                             << (t.statuses.empty() ? std::string("<none>") : t.statuses.back());
}

// A top-of-book session on the broker's stream for a quiet symbol: the
// platform's quotes (bid and ask) of the symbol come, no print and no day's volume yet. A
// top-of-book session is live on its first quote or print.
TEST_F(BrokerSourceTimings, ATopOfBookSessionIsLiveOnItsFirstQuote) {
  fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, R"({"message":"Market depth is not entitled"})"));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l1", {{"symbol", "aapl"}}).ok);
  fake_.push_message("QUOTE", R"([{"symbol":"AAPL","bid":10.1,"ask":10.2,"markPrice":10.15,"date":1765800000000}])");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1000)));
  {
    auto state = state_->trading_state.lock_blocking();
    ASSERT_TRUE(state->has_value() && (*state)->prices.contains("AAPL") && (*state)->prices.at("AAPL").bid == 10.1)
        << "the quote never reached the trading state";
  }
  const Told t = told_since(0);
  ASSERT_FALSE(t.live.empty());
  EXPECT_TRUE(t.live.back()) << "the symbol's quotes flow and the top-of-book session is not live; status: "
                             << (t.statuses.empty() ? std::string("<none>") : t.statuses.back());
}

// A top-of-book session on the broker's stream, whose quotes flow and
// whose platform grants depth too. The session is top of book: its status must say so ("l1", as
// every other source's top-of-book session says) and no book of the broker's may reach the page,
// as a top-of-book session on the market-data server drops the server's book.
TEST_F(BrokerSourceTimings, ATopOfBookBrokerSessionIsToldAsTopOfBookAndShowsNoBook) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l1", {{"symbol", "aapl"}}).ok);
  const std::size_t from = mark();
  fake_.push_message("QUOTE", R"([{"symbol":"AAPL","bid":10.1,"ask":10.2,"markPrice":10.15,"date":1765800000000}])");
  ladder("10", "10.5");
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1000)));
  std::vector<std::string> levels;
  for (const auto& e : shell_->events()) {
    if (e.event != "l2-connection-status") continue;
    const auto p = nlohmann::json::parse(e.payload);
    if (p.at("connected").get<bool>()) levels.push_back(p.at("level").dump());
  }
  std::vector<std::string> all;
  for (const auto& e : shell_->events())
    if (e.event == "l2-connection-status" || e.event == "depth-status" || e.event == "depth-update") all.push_back(e.event + " " + e.payload.substr(0, 200));
  ASSERT_FALSE(levels.empty()) << "the top-of-book session never went live: " << ::testing::PrintToString(all);
  for (const auto& level : levels) EXPECT_EQ(level, R"("l1")") << "a top-of-book session told as " << level;
  EXPECT_THAT(told_since(from).books, IsEmpty()) << "the broker's book reached a top-of-book session's page";
}
}  // namespace
}  // namespace corvex::testing
