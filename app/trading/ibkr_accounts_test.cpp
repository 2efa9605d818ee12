// Interactive Brokers with two accounts, through the application's own commands against the fake
// TWS: switching accounts, only the active account's orders on screen, one order-log row per
// change under the order's own account, cancels confirmed or reported as failures, and a TWS that
// stops answering. The back end runs with short waits; the real ones are checked end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/trading/ibkr_app_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

namespace m = fake_tws_messages;
using nlohmann::json;

constexpr const char* kFirst = "DU1234567";
constexpr const char* kSecond = "DU7654321";

// The program's own deadlines, stretched for sanitizer builds: a slower build must not run into
// them by its own slowness. The tests that wait them out measure against the same values.
constexpr auto kSilenceLimit = scaled(1500ms);
constexpr auto kReplyTimeout = scaled(2000ms);
constexpr auto kCancelTimeout = scaled(1000ms);

ibkr::IbkrTimings short_waits() {
  ibkr::IbkrTimings t;
  t.connect.connect_timeout = scaled(2000ms);
  t.connect.handshake_timeout = scaled(2000ms);
  t.connect.keepalive_interval = 100ms;
  t.connect.silence_limit = kSilenceLimit;
  t.reply_timeout = kReplyTimeout;
  t.cancel_timeout = kCancelTimeout;
  t.poll_period = 300ms;
  t.poll_step = 30ms;
  t.order_idle = 5ms;
  t.receiver_check = 20ms;
  return t;
}

FakeOrder order_of(int id, const char* account, const char* symbol) {
  FakeOrder o;
  o.order_id = id;
  o.account = account;
  o.symbol = symbol;
  o.perm_id = std::to_string(800000 + id);
  return o;
}

FakeStatus working(int id) {
  FakeStatus s;
  s.order_id = id;
  s.perm_id = std::to_string(800000 + id);
  return s;
}

FakeTwsScenario two_accounts() {
  FakeTwsScenario s;
  s.accounts = {kFirst, kSecond};
  s.next_valid_id = 100;
  s.keep_orders = true;
  s.positions = {FakePosition{kFirst, "265598", "AAPL", "100", "150"},
                 FakePosition{kSecond, "272093", "MSFT", "-50", "300"}};
  s.summary = {{kFirst, "NetLiquidation", "1000", "USD"},
               {kSecond, "NetLiquidation", "2000", "USD"},
               {kSecond, "AvailableFunds", "1500", "USD"}};
  s.pnl_by_account = {{kFirst, {"1", "2", "3"}}, {kSecond, {"4", "5", "6"}}};
  s.open_orders = {FakeOpenOrder{order_of(1, kFirst, "AAPL"), working(1), false},
                   FakeOpenOrder{order_of(2, kSecond, "MSFT"), working(2), false}};
  return s;
}

std::vector<std::string> order_ids(const json& state) {
  std::vector<std::string> out;
  for (const auto& o : state["state"]["orders"]) out.push_back(o["orderId"].get<std::string>());
  return out;
}

std::vector<std::string> position_symbols(const json& state) {
  std::vector<std::string> out;
  for (const auto& p : state["state"]["positions"]) out.push_back(p["symbol"].get<std::string>());
  return out;
}

std::string current_account(const json& state) {
  return state["account"].is_string() ? state["account"].get<std::string>() : "";
}

json net_liquidation(const json& state) {
  const auto& metrics = state["state"]["metrics"];
  return metrics.is_object() ? metrics.value("netLiquidation", json()) : json();
}

std::string status_of(const json& state, const std::string& order_id) {
  for (const auto& o : state["state"]["orders"])
    if (o["orderId"] == order_id) return o["status"].get<std::string>();
  return "<absent>";
}

class IbkrTwoAccounts : public IbkrAppFixture {
 protected:
  void SetUp() override {
    IbkrAppFixture::SetUp();
    {
      auto cfg = state_->config.lock_blocking();
      cfg->account.id = kFirst;
    }
    start_fake(two_accounts(), short_waits());
  }

  // Places an order and waits until TWS's answer shows it working; its id.
  std::string place(const char* symbol, double quantity) {
    auto r = call("place_order", {{"symbol", symbol},
                                  {"side", "BUY"},
                                  {"orderType", "LIMIT"},
                                  {"quantity", quantity},
                                  {"price", 10.5},
                                  {"stopPrice", nullptr},
                                  {"tif", "DAY"}});
    EXPECT_TRUE(r.ok) << r.payload;
    // "Order N submitted"
    const auto reply = json::parse(r.payload, nullptr, false);
    const std::string text = reply.is_string() ? reply.get<std::string>() : "";
    const auto space = text.find(' ', 6);
    const std::string id = text.substr(6, space == std::string::npos ? 0 : space - 6);
    auto shown = wait_for_state([&](const json& s) { return status_of(s, id) == "WORKING"; });
    EXPECT_EQ(status_of(shown, id), "WORKING") << id;
    return id;
  }
};

TEST_F(IbkrTwoAccounts, ASwitchBringsTheOtherAccountsPositionsOrdersAndFigures) {
  connect();
  auto first = wait_for_state([](const json& s) { return net_liquidation(s) == 1000; });
  EXPECT_EQ(current_account(first), kFirst);
  EXPECT_EQ(position_symbols(first), (std::vector<std::string>{"AAPL"}));
  EXPECT_EQ(order_ids(first), (std::vector<std::string>{"1"}));
  EXPECT_EQ(net_liquidation(first), 1000);
  const auto first_pnl = fake_->last_request_id(92, 1);
  ASSERT_TRUE(first_pnl);

  shell_->clear_events();
  const auto asked = std::chrono::steady_clock::now();
  auto r = call("switch_account", {{"accountId", kSecond}});
  ASSERT_TRUE(r.ok) << r.payload;
  // By the time the command answers, the state names the new account and holds its positions and
  // orders; its figures follow within a second of the request.
  auto right_after = trading_state();
  EXPECT_EQ(current_account(right_after), kSecond);
  EXPECT_EQ(right_after["state"]["current_account"]["id"], kSecond);
  EXPECT_EQ(position_symbols(right_after), (std::vector<std::string>{"MSFT"}));
  EXPECT_EQ(right_after["state"]["positions"][0]["quantity"], -50);
  EXPECT_EQ(order_ids(right_after), (std::vector<std::string>{"2"}));
  auto figures = wait_for_state([](const json& s) { return net_liquidation(s) == 2000; });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(1s));
  EXPECT_EQ(net_liquidation(figures), 2000);
  EXPECT_EQ(figures["state"]["metrics"]["availableFunds"], 1500);
  EXPECT_TRUE(wait_for_payload("connection-status",
                               R"({"connected":true,"account":"DU7654321","status":"IBKR: Connected"})"));

  // The P&L subscription moved: the old one cancelled, the new account's opened, and its updates
  // are what the state shows.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->received(92).size() == 2; }, scaled(1000ms)));
  EXPECT_EQ(fake_->received(92)[1][2], kSecond);
  ASSERT_EQ(fake_->received(93).size(), 1u);
  EXPECT_EQ(fake_->received(93)[0][1], std::to_string(*first_pnl));
  auto pnl = wait_for_state([](const json& s) { return s["state"]["metrics"].value("dayNetPl", json()) == 4; });
  EXPECT_EQ(pnl["state"]["metrics"]["dayNetPl"], 4);
  EXPECT_EQ(pnl["state"]["metrics"]["openPl"], 5);

  // The polled positions stay the new account's.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(position_symbols(trading_state()), (std::vector<std::string>{"MSFT"}));

  // Placing now places on the new account.
  const auto id = place("XOM", 3);
  EXPECT_EQ(fake_->received(3).back()[23], kSecond);
  EXPECT_EQ(order_ids(trading_state()), (std::vector<std::string>{"2", id}));
}

TEST_F(IbkrTwoAccounts, OnlyTheActiveAccountsOrdersAreShown) {
  connect();
  EXPECT_EQ(order_ids(trading_state()), (std::vector<std::string>{"1"}));
  // Updates of the other account's orders, of a new one of it, and of an order TWS gives without
  // an account: the state keeps the active account's list, with the account-less order in it.
  FakeStatus partly = working(2);
  partly.filled = "40";
  partly.remaining = "60";
  // TWS holds what it reports: later downloads of the open orders list the same orders, so the
  // stream and a refresh never tell two stories.
  fake_->update([&](FakeTwsScenario& s) {
    s.open_orders[1].status = partly;
    s.open_orders.push_back(FakeOpenOrder{order_of(3, kSecond, "IBM"), working(3), false});
    s.open_orders.push_back(FakeOpenOrder{order_of(4, "", "KO"), working(4), false});
  });
  fake_->send(m::order_status(187, partly));
  fake_->send(m::open_order(187, order_of(2, kSecond, "MSFT")));
  fake_->send(m::open_order(187, order_of(3, kSecond, "IBM")));
  fake_->send(m::open_order(187, order_of(4, "", "KO")));
  auto shown = wait_for_state([](const json& s) { return order_ids(s).size() == 2; });
  EXPECT_EQ(order_ids(shown), (std::vector<std::string>{"1", "4"}));
  // A refresh asks TWS again: still only the active account's.
  ASSERT_EQ(call("refresh").payload, "null");
  EXPECT_EQ(order_ids(trading_state()), (std::vector<std::string>{"1", "4"}));
  ASSERT_TRUE(call("switch_account", {{"accountId", kSecond}}).ok);
  EXPECT_EQ(order_ids(trading_state()), (std::vector<std::string>{"2", "3", "4"}));
}

// Six orders, three on each account, with fills and a cancel: the order log holds one row for each
// change of an order, under the account the order belongs to, while the state keeps every order of
// the active account. The orders that were open before are logged once, as the first refresh of
// their account finds them, though every download of the open orders reports them again.
TEST_F(IbkrTwoAccounts, TheOrderLogGetsOneRowPerChangeUnderItsOwnAccount) {
  connect();
  std::vector<std::string> on_first, on_second;
  for (const char* symbol : {"AAA", "BBB", "CCC"}) on_first.push_back(place(symbol, 100));
  ASSERT_TRUE(call("switch_account", {{"accountId", kSecond}}).ok);
  for (const char* symbol : {"DDD", "EEE", "FFF"}) on_second.push_back(place(symbol, 100));
  // The first account's orders fill while the second one is shown.
  ASSERT_TRUE(fake_->fill(std::stoi(on_first[0]), 50, "10.25"));
  ASSERT_TRUE(fake_->fill(std::stoi(on_first[0]), 100, "10.5"));
  ASSERT_TRUE(fake_->fill(std::stoi(on_first[1]), 100, "10.5"));
  ASSERT_TRUE(fake_->fill(std::stoi(on_second[2]), 30, "10.5"));
  auto cancelled = call("cancel_order", {{"orderChainId", on_second[1]}});
  ASSERT_TRUE(cancelled.ok) << cancelled.payload;
  // TWS repeating itself adds nothing.
  FakeOrder again = order_of(std::stoi(on_second[0]), kSecond, "DDD");
  again.client_id = std::to_string(fake_->client_ids().back());
  again.lmt_price = "10.5";
  fake_->send(m::open_order(187, again));

  std::map<std::string, std::vector<std::string>> expected = {
      {"1", {"WORKING"}},
      {"2", {"WORKING"}},
      {on_first[0], {"PENDING", "WORKING", "WORKING 50", "FILLED 100"}},
      {on_first[1], {"PENDING", "WORKING", "FILLED 100"}},
      {on_first[2], {"PENDING", "WORKING"}},
      {on_second[0], {"PENDING", "WORKING"}},
      {on_second[1], {"PENDING", "WORKING", "PENDINGCANCEL", "CANCELLED"}},
      {on_second[2], {"PENDING", "WORKING", "WORKING 30"}}};
  std::size_t total = 0;
  for (const auto& [id, changes] : expected) total += changes.size();
  std::vector<LogRow> rows;
  poll_until([&] { return (rows = log_rows()).size() >= total; }, 3s, 10ms);
  std::this_thread::sleep_for(scaled(300ms));  // nothing more may follow
  rows = log_rows();
  std::map<std::string, std::vector<std::string>> logged;
  for (const auto& r : rows) {
    const bool first =
        r.order_id == "1" || std::find(on_first.begin(), on_first.end(), r.order_id) != on_first.end();
    EXPECT_EQ(r.account_id, first ? kFirst : kSecond) << "order " << r.order_id << " " << r.status;
    logged[r.order_id].push_back(r.filled > 0 ? r.status + " " + std::to_string(static_cast<int>(r.filled))
                                              : r.status);
  }
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(rows.size(), total);

  // The state shows every order of the active account, each in its latest form.
  auto state = trading_state();
  EXPECT_EQ(order_ids(state), (std::vector<std::string>{"2", on_second[0], on_second[1], on_second[2]}));
  EXPECT_EQ(status_of(state, on_second[1]), "CANCELLED");
}

TEST_F(IbkrTwoAccounts, ACancelIsConfirmedRefusedOrReportedAsNotDone) {
  connect();
  struct Case {
    const char* name;
    bool swallow;             // TWS never answers the cancel
    const char* order;        // empty: a fresh order is placed
    std::string expected;     // {} stands for the order id
    const char* state_after;  // the order's status once the command has answered
  };
  const Case cases[] = {
      {"confirmed", false, "", "Order {} cancelled", "CANCELLED"},
      {"refused by TWS", false, "999",
       "TWS refused the cancel: TWS error 10147: OrderId 999 that needs to be cancelled is not found.",
       "<absent>"},
      {"never answered", true, "",
       "Cancel sent to TWS, not confirmed within " + std::to_string(kCancelTimeout / 1s) +
           " s: check the orders before sending again",
       "WORKING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = *c.order ? std::string(c.order) : place("AAPL", 10);
    fake_->update([&](FakeTwsScenario& s) {
      s.on_message = nullptr;
      if (c.swallow) s.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "4"; };
    });
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, id);
    const auto asked = std::chrono::steady_clock::now();
    auto r = call("cancel_order", {{"orderChainId", id}});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kCancelTimeout + scaled(1s));
    EXPECT_EQ(r.ok, std::string(c.state_after) == "CANCELLED");
    EXPECT_EQ(r.payload, r.ok ? json(expected).dump() : expected);
    auto state = wait_for_state([&](const json& s) { return status_of(s, id) == c.state_after; }, scaled(500ms));
    EXPECT_EQ(status_of(state, id), c.state_after);
  }
}

TEST_F(IbkrTwoAccounts, ATwsSilentAfterTheHandshakeIsNotConnected) {
  fake_->update([](FakeTwsScenario& s) { s.on_message = [](FakeTwsSession&, const Fields&) { return true; }; });
  const auto asked = std::chrono::steady_clock::now();
  auto r = call("connect_broker");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kReplyTimeout + scaled(1500ms));  // one wait for the first reads
  EXPECT_FALSE(r.ok);
  // Whichever ends the wait first, the silence limit or the wait for the answer, says so.
  EXPECT_TRUE(r.payload.starts_with("Connection failed: config error: TWS/Gateway at " + fake_->address() +
                                    " accepted the connection but did not answer the request for positions"))
      << r.payload;
  for (const auto& e : shell_->events()) EXPECT_NE(e.event, "connection-status") << e.payload;
  EXPECT_EQ(trading_state()["connected"], false);
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->open_connections() == 0; }, scaled(2000ms)));
}

TEST_F(IbkrTwoAccounts, ATwsThatGoesSilentMidSessionShowsDisconnected) {
  connect();
  ASSERT_TRUE(wait_for_payload("connection-status", R"("connected":true)"));
  shell_->clear_events();
  fake_->update([](FakeTwsScenario& s) { s.on_message = [](FakeTwsSession&, const Fields&) { return true; }; });
  const auto silent_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_payload("connection-status",
                               R"({"connected":false,"account":null,"status":"Disconnected","lost":true})",
                               kSilenceLimit + scaled(4000ms)));
  const auto took = std::chrono::steady_clock::now() - silent_from;
  // The silence limit, counted from the last answer, a probe or two before.
  EXPECT_GE(took, kSilenceLimit - 3 * 100ms);
  EXPECT_LT(took, kSilenceLimit + scaled(2000ms));
  EXPECT_EQ(trading_state()["connected"], false);
}

}  // namespace
}  // namespace corvex::testing
