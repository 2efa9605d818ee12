// Which order and which account, through the application's commands against the fake TWS: orders
// of two API clients with equal numbers, cancels that reach only this connection's own orders, a
// reconnect that keeps them its own, a slow refresh overlapping account switches, and the order
// log getting each order's changes once whatever path brings the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/trading/ibkr_app_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

namespace m = fake_tws_messages;
using nlohmann::json;

constexpr const char* kFirst = "DU1234567";
constexpr const char* kSecond = "DU7654321";
constexpr int kOtherClient = 77;


FakeOrder order_of(int id, int client, const char* account, const char* symbol) {
  FakeOrder o;
  o.order_id = id;
  o.client_id = std::to_string(client);
  o.account = account;
  o.symbol = symbol;
  o.perm_id = std::to_string(client * 1000 + id);
  return o;
}

std::vector<std::string> chain_ids(const json& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.value("orderChainId", std::string("<none>")));
  return out;
}

std::string status_in(const json& state, const std::string& chain) {
  for (const auto& o : state["state"]["orders"])
    if (o.value("orderChainId", std::string()) == chain) return o.value("status", std::string());
  return "<absent>";
}

class IbkrOrders : public IbkrAppFixture {
 protected:
  // The client id the next connect uses, as the configuration and the process's offset give it.
  int next_client_id() const { return 4000 + ibkr::client_id_offset(); }

  // Until the order log holds at least `n` rows.
  bool wait_for_log_rows(std::size_t n) {
    return poll_until([&] { return log_rows().size() >= n; }, 5s, 10ms);
  }

  // Until the writer has settled every row handed to it so far.
  bool drain_order_log() {
    std::shared_ptr<OrderLogProgress> progress;
    {
      auto logger = state_->order_log_tx.lock_blocking();
      if (!*logger) return true;
      progress = (*logger)->progress;
    }
    return poll_until([&] { return !progress || progress->not_written() == 0; }, 5s, 10ms);
  }

  std::string answer_text(const testing_support::Answer& r) {
    auto v = json::parse(r.payload, nullptr, false);
    return r.ok && v.is_string() ? v.get<std::string>() : r.payload;
  }
};

// Our order 5 and another client's order 5 on one account: two rows, each with its owner in the
// id the page keys and cancels by. Only ours can be cancelled, and its confirmation is the status
// of our client's order 5, not the other's.
TEST_F(IbkrOrders, OrdersOfTwoClientsWithOneNumberAreTwoOrders) {
  const int ours = next_client_id();
  const FakeOrder mine = order_of(5, ours, kFirst, "AAPL");
  const FakeOrder theirs = order_of(5, kOtherClient, kFirst, "TSLA");
  FakeTwsScenario s;
  s.accounts = {kFirst};
  s.next_valid_id = 100;
  s.open_orders = {FakeOpenOrder{mine, status_of(mine, "Submitted"), false},
                   FakeOpenOrder{theirs, status_of(theirs, "Submitted"), false}};
  // A cancel of our order 5: TWS first reports the other client's order 5 cancelled (its owner
  // cancelled it at the same moment), then ours pending and cancelled.
  s.on_message = [mine, theirs](FakeTwsSession& session, const Fields& f) {
    if (f[0] != "4") return false;
    const int v = session.version();
    session.send(m::order_status(v, status_of(theirs, "Cancelled")));
    session.send(m::order_status(v, status_of(mine, "PendingCancel")));
    session.send(m::order_status(v, status_of(mine, "Cancelled")));
    session.send(m::error(v, 5, 202, "Order Canceled - reason:"));
    return true;
  };
  start_fake(s, ibkr_app_timings());
  connect();
  const std::string my_chain = std::to_string(ours) + ":5";
  const std::string their_chain = std::to_string(kOtherClient) + ":5";
  auto state = trading_state();
  EXPECT_EQ(chain_ids(state["state"]["orders"]), (std::vector<std::string>{my_chain, their_chain}));
  for (const auto& o : state["state"]["orders"]) EXPECT_EQ(o["orderId"], "5");

  // Theirs: refused with the reason and where to do it; nothing reaches TWS.
  auto refused = call("cancel_order", {{"orderChainId", their_chain}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "config error: This order was placed by another program connected to TWS, not by this one: cancel it in TWS");
  auto manual = call("cancel_order", {{"orderChainId", "perm:123"}});
  EXPECT_EQ(manual.payload, "config error: This order was entered in TWS and belongs to no API client: cancel it in TWS");
  EXPECT_TRUE(fake_->received(4).empty());

  // Ours: cancelled, confirmed by our order's own status.
  auto cancelled = call("cancel_order", {{"orderChainId", my_chain}});
  EXPECT_TRUE(cancelled.ok) << cancelled.payload;
  EXPECT_EQ(answer_text(cancelled), "Order 5 cancelled");
  ASSERT_EQ(fake_->received(4).size(), 1u);
  EXPECT_EQ(fake_->received(4)[0][2], "5");
  auto after = wait_for_state([&](const json& st) { return status_in(st, my_chain) == "CANCELLED"; });
  EXPECT_EQ(status_in(after, my_chain), "CANCELLED");
  // The other client's order took the status meant for it, and keeps its own row.
  EXPECT_EQ(status_in(after, their_chain), "CANCELLED");
  EXPECT_EQ(chain_ids(after["state"]["orders"]).size(), 2u);
}

// An order placed before a reconnect: with the client id kept, it is still ours to cancel; when
// the id could not be kept (another program took it meanwhile), it is another client's order and
// refused by name instead of a cancel of whatever order of ours carries its number.
TEST_F(IbkrOrders, AnOrderPlacedBeforeAReconnect) {
  FakeTwsScenario s;
  s.accounts = {kFirst};
  s.next_valid_id = 300;
  s.keep_orders = true;
  start_fake(s, ibkr_app_timings());
  connect();
  const int first_id = fake_->client_ids().back();
  auto placed = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                     {"price", 10.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_TRUE(placed.ok) << placed.payload;
  EXPECT_EQ(answer_text(placed), "Order 300 submitted");
  const std::string chain = std::to_string(first_id) + ":300";

  struct Case {
    const char* name;
    bool id_taken_meanwhile;
    bool cancelled;
    std::string answer;
  };
  const Case cases[] = {
      {"the same client id", false, true, "Order 300 cancelled"},
      {"the id taken by another program", true, false,
       "config error: This order was placed by another program connected to TWS, not by this one: cancel it in TWS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("disconnect_broker").payload, "null");
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_connections() == 0; }, scaled(3000ms)));
    if (c.id_taken_meanwhile) {
      fake_->update([&](FakeTwsScenario& sc) { sc.client_ids_in_use = {first_id}; });
      EXPECT_FALSE(call("connect_broker").ok);
    }
    const auto cancels_before = fake_->received(4).size();
    connect();
    EXPECT_EQ(fake_->client_ids().back(), c.id_taken_meanwhile ? first_id + 1 : first_id);
    auto state = wait_for_state([&](const json& st) { return status_in(st, chain) != "<absent>"; });
    EXPECT_EQ(status_in(state, chain), "WORKING");
    auto r = call("cancel_order", {{"orderChainId", chain}});
    EXPECT_EQ(r.ok, c.cancelled);
    EXPECT_EQ(r.ok ? answer_text(r) : r.payload, c.answer);
    EXPECT_EQ(fake_->received(4).size(), cancels_before + (c.cancelled ? 1 : 0));
    if (!c.cancelled) {
      EXPECT_EQ(status_in(trading_state(), chain), "WORKING");
    }
    // Put the order back for the next case.
    if (c.cancelled) {
      fake_->update([&](FakeTwsScenario& sc) {
        FakeOrder o = order_of(300, first_id, kFirst, "AAPL");
        sc.open_orders.push_back(FakeOpenOrder{o, status_of(o, "Submitted"), false});
      });
    }
  }
}

// TWS refusing an order, in the orders its messages come in: the order's row says "REJECTED" with
// TWS's own text, in the state sent to the windows, and place_order answers with TWS's error,
// never "submitted", also when the order's records (marked inactive) come before the reason.
TEST_F(IbkrOrders, ARejectedOrderIsShownRejectedWithTwsText) {
  constexpr const char* kReason = "Order rejected - reason: no trading permissions";
  using Reply = std::function<void(FakeTwsSession&, int id)>;
  auto inactive_status = [](FakeTwsSession& s, int id) {
    FakeStatus st;
    st.order_id = id;
    st.client_id = std::to_string(s.client_id());
    st.status = "Inactive";
    st.remaining = "10";
    s.send(m::order_status(s.version(), st));
  };
  auto inactive_record = [](FakeTwsSession& s, int id) {
    FakeOrder o = order_of(id, s.client_id(), kFirst, "AAPL");
    o.quantity = "10";
    o.status = "Inactive";
    s.send(m::open_order(s.version(), o));
  };
  auto rejection = [kReason](FakeTwsSession& s, int id) { s.send(m::error(s.version(), id, 201, kReason)); };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // to PLACE_ORDER, in turn
    bool with_reason = true;     // otherwise the answer says the order is inactive, after the wait for a reason
  };
  const Case cases[] = {
      {"the reason, then the status", {rejection, inactive_status}},
      {"the status, then the reason", {inactive_status, rejection}},
      {"the record and status, then the reason", {inactive_record, inactive_status, rejection}},
      {"the status and never a reason", {inactive_status}, false},
  };
  auto current = std::make_shared<std::vector<Reply>>();
  auto placed_id = std::make_shared<std::atomic<int>>(0);
  FakeTwsScenario s;
  s.accounts = {kFirst};
  s.next_valid_id = 500;
  s.on_message = [current, placed_id](FakeTwsSession& session, const Fields& f) {
    if (f[0] != "3") return false;
    const int id = std::stoi(f[1]);
    placed_id->store(id);
    for (const auto& reply : *current) reply(session, id);
    return true;
  };
  start_fake(s, ibkr_app_timings());
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *current = c.replies;
    auto placed = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                       {"price", 10.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
    EXPECT_FALSE(placed.ok);
    const std::string reason = c.with_reason ? kReason : "";
    EXPECT_EQ(placed.payload, c.with_reason ? std::string("TWS refused the order: TWS error 201: ") + kReason
                                            : "TWS refused the order: it reports it inactive (not working)");
    const std::string chain = std::to_string(fake_->client_ids().back()) + ":" + std::to_string(placed_id->load());
    // The last state the windows were sent holds the order, rejected, with TWS's reason where it gave one.
    json row;
    const bool shown = poll_until(
        [&] {
          for (const auto& e : shell_->events()) {
            if (e.event != "state-update") continue;
            auto payload = json::parse(e.payload, nullptr, false);
            for (const auto& o : payload["state"]["orders"])
              if (o.value("orderChainId", std::string()) == chain) row = o;
          }
          return row.is_object() && row.value("status", std::string()) == "REJECTED" &&
                 row.value("rejectReason", json()) == (reason.empty() ? json() : json(reason));
        },
        scaled(4000ms), 10ms);
    ASSERT_TRUE(shown) << row.dump();
    EXPECT_EQ(row.value("instrument", std::string()), "AAPL");
  }
}

FakeTwsScenario two_accounts() {
  FakeTwsScenario s;
  s.accounts = {kFirst, kSecond};
  s.next_valid_id = 100;
  s.positions = {FakePosition{kFirst, "265598", "AAPL", "100", "150"},
                 FakePosition{kSecond, "272093", "MSFT", "-50", "300"}};
  s.summary = {{kFirst, "NetLiquidation", "1000", "USD"}, {kSecond, "NetLiquidation", "2000", "USD"}};
  const FakeOrder first = order_of(1, 0, kFirst, "AAPL");
  const FakeOrder second = order_of(2, 0, kSecond, "MSFT");
  s.open_orders = {FakeOpenOrder{first, status_of(first, "Submitted"), false},
                   FakeOpenOrder{second, status_of(second, "Submitted"), false}};
  return s;
}

class IbkrAccountsAndLog : public IbkrOrders {
 protected:
  void SetUp() override {
    IbkrOrders::SetUp();
    state_->config.lock_blocking()->account.id = kFirst;
  }

  // The account each order belongs to, by the symbol the fake gives it.
  static std::string account_of_symbol(const std::string& symbol) { return symbol == "AAPL" ? kFirst : kSecond; }

  // Every "state-update" so far: the state never shows one account's positions or orders under
  // the other.
  void expect_every_state_update_consistent() {
    int seen = 0;
    for (const auto& e : shell_->events()) {
      if (e.event != "state-update") continue;
      ++seen;
      auto payload = json::parse(e.payload, nullptr, false);
      const auto& st = payload["state"];
      const std::string account = st["current_account"].is_object() ? st["current_account"].value("id", "") : "";
      for (const auto& p : st["positions"]) {
        EXPECT_EQ(p.value("accountId", ""), account) << e.payload;
        EXPECT_EQ(account_of_symbol(p.value("symbol", "")), account) << e.payload;
      }
      for (const auto& o : st["orders"]) {
        EXPECT_EQ(o.value("account", ""), account) << e.payload;
        EXPECT_EQ(account_of_symbol(o.value("instrument", "")), account) << e.payload;
      }
    }
    EXPECT_GT(seen, 0);
  }

  // Every order-log row is filed under its own order's account.
  void expect_log_rows_under_their_accounts() {
    for (const auto& r : log_rows()) EXPECT_EQ(r.account_id, r.order_id == "1" ? kFirst : kSecond) << r.order_id;
  }
};

// TWS slowed: each answer to the positions and open-orders requests comes 0.4 s to 2 s late, in
// turn, while refreshes and account switches overlap. Every state the windows were sent shows one
// account's data only, and the order log files each order under its own account.
TEST_F(IbkrAccountsAndLog, ASlowRefreshOverlappingSwitchesNeverMixesAccounts) {
  FakeTwsScenario s = two_accounts();
  auto slowed = std::make_shared<std::atomic<bool>>(false);
  auto turn = std::make_shared<std::atomic<int>>(0);
  s.on_message = [slowed, turn](FakeTwsSession&, const Fields& f) {
    if (slowed->load() && (f[0] == "61" || f[0] == "16")) {
      static constexpr std::chrono::milliseconds delays[] = {400ms, 2000ms, 900ms, 1400ms};
      // A slow TWS: this request and everything behind it waits.
      std::this_thread::sleep_for(delays[turn->fetch_add(1) % 4]);
    }
    return false;
  };
  start_fake(s, ibkr_app_timings());
  connect();
  slowed->store(true);
  for (const char* target : {kSecond, kFirst, kSecond}) {
    SCOPED_TRACE(target);
    const auto requests_before = fake_->received(61).size();
    testing_support::Answer refreshed, switched;
    std::thread refresh([&] { refreshed = call("refresh"); });
    // The switch is asked for once the refresh's request is at TWS, answered late.
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->received(61).size() > requests_before; }, scaled(3000ms)));
    std::thread switching([&] { switched = call("switch_account", {{"accountId", target}}); });
    refresh.join();
    switching.join();
    EXPECT_EQ(refreshed.payload, "null");
    EXPECT_EQ(switched.payload, "null");
    auto state = trading_state();
    EXPECT_EQ(state["account"], target);
    EXPECT_EQ(chain_ids(state["state"]["orders"]),
              (std::vector<std::string>{std::string(target) == kFirst ? "0:1" : "0:2"}));
  }
  slowed->store(false);
  expect_every_state_update_consistent();
  ASSERT_TRUE(wait_for_log_rows(2));
  expect_log_rows_under_their_accounts();
}

// The order log after each step, with orders that do not change: an order is logged when the log
// first gets it, under its own account, and never again while it stays as it is.
TEST_F(IbkrAccountsAndLog, UnchangedOrdersAddNoLogRows) {
  start_fake(two_accounts(), ibkr_app_timings());
  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> rows;  // "order@account", in writing order
  };
  const std::vector<std::string> first_only = {"1@" + std::string(kFirst)};
  const std::vector<std::string> both = {"1@" + std::string(kFirst), "2@" + std::string(kSecond)};
  auto refresh = [&] { ASSERT_EQ(call("refresh").payload, "null"); };
  auto switch_to = [&](const char* account) {
    return [&, account] { ASSERT_EQ(call("switch_account", {{"accountId", account}}).payload, "null"); };
  };
  auto reconnect = [&] {
    ASSERT_EQ(call("disconnect_broker").payload, "null");
    connect();
  };
  const Step steps[] = {
      {"connect", [&] { connect(); }, first_only},
      {"refresh 1", refresh, first_only},
      {"refresh 2", refresh, first_only},
      {"refresh 3", refresh, first_only},
      {"switch there", switch_to(kSecond), both},  // the first time the log gets order 2
      {"switch back", switch_to(kFirst), both},
      {"switch there again", switch_to(kSecond), both},
      {"reconnect", reconnect, both},
      {"refresh after the reconnect", refresh, both},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    ASSERT_TRUE(wait_for_log_rows(step.rows.size()));
    // Let anything the step would wrongly log arrive: the writer commits within a fraction of a
    // second of a hand-over, and the hand-over happens before the command answers.
    ASSERT_TRUE(drain_order_log());
    std::vector<std::string> rows;
    for (const auto& r : log_rows()) rows.push_back(r.order_id + "@" + r.account_id);
    EXPECT_EQ(rows, step.rows);
  }
}

// Open orders TWS stops listing without having said how they ended: after the refresh whose
// download no longer names one, no window is sent it as working, and it is not dropped either; it is
// shown, and logged once, with an unknown outcome and why, through account switches, until TWS names
// it again. A finished order TWS no longer lists keeps its final status.
TEST_F(IbkrAccountsAndLog, AnOrderTwsNoLongerListsIsOfUnknownOutcome) {
  FakeTwsScenario s = two_accounts();
  const FakeOrder gone = order_of(3, 0, kFirst, "AAPL");
  const FakeOrder filled = order_of(4, 0, kFirst, "AAPL");
  for (const auto& o : {gone, filled}) s.open_orders.push_back(FakeOpenOrder{o, status_of(o, "Submitted"), false});
  start_fake(s, ibkr_app_timings());
  // Each row of the last state sent to the windows: "chain status".
  auto shown = [&] {
    std::vector<std::string> rows;
    for (const auto& e : shell_->events()) {
      if (e.event != "state-update") continue;
      rows.clear();
      auto payload = json::parse(e.payload, nullptr, false);
      for (const auto& o : payload["state"]["orders"])
        rows.push_back(o.value("orderChainId", std::string("-")) + " " + o.value("status", std::string("-")));
    }
    return rows;
  };
  auto no_longer_listed = [&](int id) {
    fake_->update([id](FakeTwsScenario& sc) {
      std::erase_if(sc.open_orders, [id](const FakeOpenOrder& o) { return o.order.order_id == id; });
    });
  };
  auto switch_to = [&](const char* account) {
    ASSERT_EQ(call("switch_account", {{"accountId", account}}).payload, "null");
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> rows;
  };
  const Step steps[] = {
      {"connect", [&] { connect(); }, {"0:1 WORKING", "0:3 WORKING", "0:4 WORKING"}},
      {"one order filled", [&] {
         FakeStatus done = status_of(filled, "Filled");
         done.filled = "100";
         done.remaining = "0";
         fake_->send(m::order_status(187, done));
       }, {"0:1 WORKING", "0:3 WORKING", "0:4 FILLED"}},
      {"a refresh no longer listing the unfinished and the filled order", [&] {
         no_longer_listed(3);
         no_longer_listed(4);
         ASSERT_EQ(call("refresh").payload, "null");
       }, {"0:1 WORKING", "0:3 OUTCOME UNKNOWN", "0:4 FILLED"}},
      {"switched away and back", [&] {
         switch_to(kSecond);
         switch_to(kFirst);
       }, {"0:1 WORKING", "0:3 OUTCOME UNKNOWN", "0:4 FILLED"}},
      {"TWS names it again with its end", [&] { fake_->send(m::order_status(187, status_of(gone, "Cancelled"))); },
       {"0:1 WORKING", "0:3 CANCELLED", "0:4 FILLED"}},
  };
  std::size_t unknown_from = 0;  // the events sent once the refresh that dropped order 3 answered
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    if (std::string(step.name).starts_with("a refresh")) unknown_from = shell_->events().size();
    ASSERT_TRUE(poll_until([&] { return shown() == step.rows; }, scaled(4000ms), 10ms)) << json(shown()).dump();
  }
  // From then on no window was told order 3 is working, and each time it was shown unknown, it said why.
  const auto events = shell_->events();
  for (std::size_t i = unknown_from; i < events.size(); ++i) {
    if (events[i].event != "state-update") continue;
    auto payload = json::parse(events[i].payload, nullptr, false);
    for (const auto& o : payload["state"]["orders"]) {
      if (o.value("orderChainId", std::string()) != "0:3") continue;
      EXPECT_NE(o.value("status", std::string()), "WORKING") << events[i].payload;
      if (o.value("status", std::string()) == kOutcomeUnknown) {
        EXPECT_EQ(o.value("rejectReason", std::string()), kNoLongerListed);
      }
    }
  }
  ASSERT_TRUE(drain_order_log());
  std::vector<std::string> logged;
  for (const auto& r : log_rows())
    if (r.order_id == "3" || r.order_id == "4") logged.push_back(r.order_id + " " + r.status);
  EXPECT_EQ(logged, (std::vector<std::string>{"3 WORKING", "4 WORKING", "4 FILLED", "3 OUTCOME UNKNOWN", "3 CANCELLED"}));
}

}  // namespace
}  // namespace corvex::testing
