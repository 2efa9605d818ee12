#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/diag/diag.h"
#include "core/state/app_state.h"
#include "testing/shown_text.h"

namespace corvex {
namespace {

Account account(std::string id) { return Account{std::move(id), std::nullopt, true, std::nullopt, std::nullopt, "USD"}; }

Order order(std::string id, std::string symbol = "XYZ", std::string status = "WORKING") {
  Order o;
  o.orderId = std::move(id);
  o.instrument = std::move(symbol);
  o.status = std::move(status);
  return o;
}

std::vector<std::string> order_ids(const AppState& s) {
  std::vector<std::string> ids;
  for (const auto& o : s.orders) ids.push_back(o.orderId.value_or("?"));
  return ids;
}

BrokerEvent accounts(std::vector<std::string> ids, std::optional<std::string> current) {
  BrokerEvent::Accounts e;
  for (auto& id : ids) e.accounts.push_back(account(id));
  if (current) e.current_account = account(*current);
  return e;
}

BrokerEvent orders(std::string acct, std::vector<std::string> ids) {
  BrokerEvent::Orders e{std::move(acct), {}};
  for (auto& id : ids) e.orders.push_back(order(id));
  return e;
}

AccountMetrics equity(double v) {
  AccountMetrics m;
  m.equity = v;
  return m;
}

TEST(AppStateJson, FreshStateHasTheTenKeysInOrder) {
  EXPECT_EQ(serialize_app_state(AppState{}),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],"instruments":[],)"
            R"("prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]})");
  EXPECT_EQ(json::dump_value(trading_state_to_value(AppState{})),
            R"({"accounts":[],"connected":false,"current_account":null,"instruments":[],"metrics":null,)"
            R"("orders":[],"positions":[],"prices":{},"short_locate_requests":[],"status":"Disconnected"})");
}

TEST(AppStateApply, OrdersFollowTheCurrentAccount) {
  AppState s;
  s.apply(accounts({"A", "B"}, "A"));
  EXPECT_TRUE(s.apply(orders("A", {"1", "2", "3"})));
  EXPECT_FALSE(s.apply(orders("B", {"9"})));  // another account's list is dropped
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(s.apply(orders("A", {"4"})));  // a list replaces, never merges
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"4"}));
  EXPECT_TRUE(s.apply(orders("", {"5"})));  // an empty account id always applies
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"5"}));
}

// A stream that reports only the orders that moved: each report updates its own orders and leaves
// the others, so the state's list stays the account's whole list; a whole list (a snapshot) still
// replaces, and an account change starts the list afresh.
TEST(AppStateApply, ChangeReportsUpdateTheWholeList) {
  auto changes = [](std::string acct, std::vector<std::pair<std::string, std::string>> list) {
    BrokerEvent::Orders e{std::move(acct), {}, std::nullopt, true};
    for (auto& [id, status] : list) e.orders.push_back(order(id, "XYZ", status));
    return BrokerEvent{std::move(e)};
  };
  auto listed = [](const AppState& s) {
    std::vector<std::string> out;
    for (const auto& o : s.orders) out.push_back(o.orderId.value_or("?") + ":" + o.status.value_or("?"));
    return out;
  };
  using Rows = std::vector<std::string>;
  struct Step {
    const char* what;
    BrokerEvent event;
    bool shown;
    Rows after;
  };
  const Step steps[] = {
      {"first report", changes("A", {{"1", "WORKING"}, {"2", "WORKING"}}), true, {"1:WORKING", "2:WORKING"}},
      {"one order moves", changes("A", {{"2", "FILLED"}}), true, {"1:WORKING", "2:FILLED"}},
      {"a new order joins", changes("A", {{"3", "WORKING"}}), true, {"1:WORKING", "2:FILLED", "3:WORKING"}},
      {"another account's report", changes("B", {{"1", "CANCELLED"}}), false, {"1:WORKING", "2:FILLED", "3:WORKING"}},
      {"a whole list replaces", orders("A", {"3"}), true, {"3:WORKING"}},
      {"reports build on it", changes("A", {{"4", "WORKING"}}), true, {"3:WORKING", "4:WORKING"}},
      {"switched away", BrokerEvent::AccountSwitched{"B"}, true, {}},
      {"the other account's report", changes("B", {{"7", "WORKING"}}), true, {"7:WORKING"}},
      {"switched back", BrokerEvent::AccountSwitched{"A"}, true, {}},
  };
  AppState s;
  s.apply(accounts({"A", "B"}, "A"));
  for (const auto& step : steps) {
    EXPECT_EQ(s.apply(BrokerEvent(step.event)), step.shown) << step.what;
    EXPECT_EQ(listed(s), step.after) << step.what;
  }

  // Reports parked for an account that is not current yet add up the same way.
  AppState parked;
  parked.apply(changes("B", {{"1", "WORKING"}}));
  parked.apply(changes("B", {{"2", "WORKING"}}));
  parked.apply(changes("B", {{"1", "CANCELLED"}}));
  parked.apply(accounts({"B"}, "B"));
  EXPECT_EQ(listed(parked), (Rows{"1:CANCELLED", "2:WORKING"}));

  // The chain id is the key where there is one: a new order id on the same chain is the same order.
  AppState chained;
  chained.apply(accounts({"A"}, "A"));
  Order first = order("10");
  first.orderChainId = "c-1";
  Order replaced = order("11", "XYZ", "FILLED");
  replaced.orderChainId = "c-1";
  chained.apply(BrokerEvent::Orders{"A", {first}, std::nullopt, true});
  chained.apply(BrokerEvent::Orders{"A", {replaced}, std::nullopt, true});
  EXPECT_EQ(listed(chained), (Rows{"11:FILLED"}));
}

// A broker that gives its orders on its stream answers a listing with the account's orders; what
// it no longer names and never finished is shown with an unknown outcome, unless it moved after the
// listing was asked (the broker's list may predate it). An update alone is not the answer: nothing
// is marked on it. A later report of the order wins again.
TEST(AppStateApply, AnOrderTheListingNoLongerNamesHasAnUnknownOutcome) {
  auto report = [](std::vector<Order> list) { return BrokerEvent{BrokerEvent::Orders{"A", std::move(list), std::nullopt, true}}; };
  auto partly_filled = [] {
    Order o = order("2");
    o.filledQuantity = 4;
    o.remainingQuantity = 6;
    return o;
  };
  auto rows = [](const AppState& s) {
    std::vector<std::string> out;
    for (const auto& o : s.orders) {
      std::string row = o.orderId.value_or("?") + ":" + o.status.value_or("?");
      if (o.filledQuantity) row += " filled " + std::to_string(static_cast<int>(*o.filledQuantity));
      out.push_back(row);
    }
    return out;
  };
  using Rows = std::vector<std::string>;
  const Rows kUnknown1 = {"1:OUTCOME UNKNOWN", "3:FILLED"};
  struct Case {
    const char* what;
    std::vector<BrokerEvent> before;  // after the listing was asked, before it ends
    bool ask_again;                   // a second listing replaces the first before it ends
    Rows rows;
    std::size_t gone;  // orders reported as no longer listed
  };
  const Case cases[] = {
      {"a working order the listing leaves out", {report({order("3", "XYZ", "FILLED")})}, false, kUnknown1, 1},
      {"every order named", {report({order("1"), order("3", "XYZ", "FILLED")})}, false, {"1:WORKING", "3:FILLED"}, 0},
      {"named in a report before the listing", {report({order("1")}), report({order("3", "XYZ", "FILLED")})}, false,
       {"1:WORKING", "3:FILLED"}, 0},
      {"an empty listing", {report({})}, false, kUnknown1, 1},
      {"no list came", {}, false, {"1:WORKING", "3:FILLED"}, 0},
      {"only an update came, the answer still on its way", {report({order("4")})}, false,
       {"1:WORKING", "3:FILLED", "4:WORKING"}, 0},
      {"an update, then the answer", {report({order("4")}), report({order("4"), order("3", "XYZ", "FILLED")})}, false,
       {"1:OUTCOME UNKNOWN", "3:FILLED", "4:WORKING"}, 1},
      {"replaced by a newer listing", {report({})}, true, {"1:WORKING", "3:FILLED"}, 0},
      {"another account's list", {BrokerEvent::Orders{"B", {}, std::nullopt, true}}, false, {"1:WORKING", "3:FILLED"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppState s;
    s.apply(accounts({"A", "B"}, "A"));
    s.apply(report({order("1"), order("3", "XYZ", "FILLED")}));
    const auto listing = s.begin_order_listing();
    for (const auto& e : c.before) s.apply(e);
    if (c.ask_again) (void)s.begin_order_listing();
    EXPECT_EQ(s.end_order_listing(listing).size(), c.gone);
    EXPECT_EQ(rows(s), c.rows);
  }

  // Step by step: a partly filled order dropped keeps its fill; one placed after the listing was
  // asked stays though the listing misses it; a final status after the listing is shown as it is.
  AppState s;
  s.apply(accounts({"A", "B"}, "A"));
  s.apply(report({order("1"), partly_filled()}));
  const auto listing = s.begin_order_listing();
  s.apply(report({order("5")}));  // placed while the listing was on its way
  s.apply(report({order("1")}));
  const auto gone = s.end_order_listing(listing);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].status, "OUTCOME UNKNOWN");
  EXPECT_EQ(gone[0].rejectReason, "The broker no longer lists this order and sent no final status");
  EXPECT_EQ(rows(s), (Rows{"1:WORKING", "2:OUTCOME UNKNOWN filled 4", "5:WORKING"}));
  EXPECT_TRUE(s.end_order_listing(listing).empty()) << "a listing ends once";
  s.apply(report({order("2", "XYZ", "CANCELLED")}));
  EXPECT_EQ(rows(s), (Rows{"1:WORKING", "2:CANCELLED", "5:WORKING"}));

  // An account change takes the listing with it.
  const auto dropped = s.begin_order_listing();
  s.apply(BrokerEvent::AccountSwitched{"B"});
  s.apply(BrokerEvent::Orders{"B", {order("8")}, std::nullopt, true});
  EXPECT_TRUE(s.end_order_listing(dropped).empty());
  EXPECT_EQ(rows(s), (Rows{"8:WORKING"}));
}

TEST(AppStateApply, ListsParkedUntilTheirAccountBecomesCurrent) {
  AppState s;
  EXPECT_FALSE(s.apply(orders("B", {"1", "2", "3"})));
  EXPECT_FALSE(s.apply(BrokerEvent::Positions{"B", {Position{}}}));
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.apply(accounts({"A", "B"}, "B")));
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(s.positions.size(), 1u);
  EXPECT_TRUE(s.pending_orders.empty());
  EXPECT_TRUE(s.pending_positions.empty());

  AppState t;
  t.apply(orders("B", {"1"}));
  t.apply(orders("C", {"7"}));
  t.apply(accounts({"A", "B", "C"}, "C"));
  EXPECT_EQ(order_ids(t), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(t.pending_orders.empty());  // B's parked list is discarded

  AppState u;
  u.apply(orders("B", {"1"}));
  u.apply(orders("B", {"2"}));  // the newest parked list of an account wins
  u.apply(accounts({"B"}, "B"));
  EXPECT_EQ(order_ids(u), (std::vector<std::string>{"2"}));
}

TEST(AppStateApply, RepeatedAccountsKeepsListsButReplacesTheRecord) {
  AppState s;
  s.apply(accounts({"A"}, "A"));
  s.apply(orders("A", {"1"}));
  s.apply(BrokerEvent::AccountMetrics{equity(10), "A"});
  BrokerEvent::Accounts again;
  again.accounts = {account("A"), account("Z")};
  again.current_account = account("A");
  again.current_account->accountCode = "CODE";
  EXPECT_TRUE(s.apply(std::move(again)));
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"1"}));
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.metrics->equity, 10.0);
  EXPECT_EQ(s.current_account->accountCode, "CODE");
  EXPECT_EQ(s.accounts.size(), 2u);

  EXPECT_TRUE(s.apply(accounts({"A"}, std::nullopt)));  // no current account any more
  EXPECT_FALSE(s.current_account);
  EXPECT_TRUE(s.orders.empty());
  EXPECT_FALSE(s.metrics);
}

TEST(AppStateApply, AccountSwitchUsesCachedMetrics) {
  AppState s;
  s.apply(accounts({"A", "B"}, "A"));
  s.apply(orders("A", {"1"}));
  EXPECT_FALSE(s.apply(BrokerEvent::AccountMetrics{equity(5), "B"}));  // cached, not shown
  EXPECT_FALSE(s.metrics);

  AppState before = s;
  EXPECT_FALSE(s.apply(BrokerEvent::AccountSwitched{"Q"}));  // unknown account: nothing changes
  EXPECT_EQ(s, before);

  EXPECT_TRUE(s.apply(BrokerEvent::AccountSwitched{"B"}));
  EXPECT_EQ(s.current_account_id(), "B");
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.metrics->equity, 5.0);
  EXPECT_TRUE(s.orders.empty());

  s.apply(orders("B", {"2"}));
  s.metrics = equity(99);
  EXPECT_TRUE(s.apply(BrokerEvent::AccountSwitched{"B"}));  // to itself: lists stay, metrics from cache
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"2"}));
  EXPECT_EQ(s.metrics->equity, 5.0);

  s.metrics_by_account.erase("B");
  EXPECT_TRUE(s.apply(BrokerEvent::AccountSwitched{"B"}));
  EXPECT_FALSE(s.metrics);
}

TEST(AppStateApply, MetricsWithoutCurrentAccountApplyAndCache) {
  AppState s;
  EXPECT_TRUE(s.apply(BrokerEvent::AccountMetrics{equity(1), "B"}));
  EXPECT_EQ(s.metrics->equity, 1.0);
  EXPECT_EQ(s.metrics_by_account.at("B").equity, 1.0);
  EXPECT_TRUE(s.apply(BrokerEvent::AccountMetrics{equity(2), ""}));  // empty id: shown, not cached
  EXPECT_EQ(s.metrics->equity, 2.0);
  EXPECT_EQ(s.metrics_by_account.size(), 1u);
}

TEST(AppStateApply, PricesMergeAndAreNeverCleared) {
  AppState s;
  PriceQuote q{"XYZ", 10.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(s.apply(BrokerEvent::PriceUpdate{q}));
  EXPECT_EQ(json::to_json_text(s.prices.at("XYZ")),
            R"({"symbol":"XYZ","bid":10.0,"ask":null,"last":null,"timestamp":null,"volume":null})");
  EXPECT_TRUE(s.apply(BrokerEvent::PriceUpdate{PriceQuote{"XYZ", std::nullopt, std::nullopt, 10.5, 7, 100}}));
  EXPECT_EQ(json::to_json_text(s.prices.at("XYZ")),
            R"({"symbol":"XYZ","bid":10.0,"ask":null,"last":10.5,"timestamp":7,"volume":100})");
  EXPECT_EQ(s.prices.size(), 1u);
}

TEST(AppStateApply, ShortLocateUpsertKeepsPosition) {
  AppState s;
  auto req = [](std::string id, ShortLocateStatus st) {
    return ShortLocateRequest{std::move(id), "XYZ", 100, "D", st, std::nullopt, ""};
  };
  s.apply(BrokerEvent::ShortLocateUpdate{req("1", ShortLocateStatus::Pending)});
  s.apply(BrokerEvent::ShortLocateUpdate{req("2", ShortLocateStatus::Pending)});
  auto quoted = req("1", ShortLocateStatus::Quoted);
  quoted.quote = ShortLocateQuote{100, 0.01, 1.0, "x"};
  EXPECT_TRUE(s.apply(BrokerEvent::ShortLocateUpdate{quoted}));
  s.apply(BrokerEvent::ShortLocateUpdate{req("3", ShortLocateStatus::Failed)});
  ASSERT_EQ(s.short_locate_requests.size(), 3u);
  EXPECT_EQ(s.short_locate_requests[0], quoted);
  EXPECT_EQ(s.short_locate_requests[1].id, "2");
  EXPECT_EQ(s.short_locate_requests[2].id, "3");
}

TEST(AppStateApply, RejectionMatchesByCodeOrRejectedSymbol) {
  AppState s;
  Order by_code = order("123", "AAA");
  Order by_order_code = order("x", "BBB");
  by_order_code.orderCode = "123";
  Order rejected_xyz = order("r1", "XYZ", "REJECTED");
  Order working_xyz = order("w1", "XYZ", "WORKING");
  Order no_fields;
  s.apply(BrokerEvent::Orders{"", {by_code, by_order_code, rejected_xyz, working_xyz, no_fields}});

  EXPECT_TRUE(s.apply(BrokerEvent::OrderRejection{"", "XYZ", "no shares"}));
  EXPECT_FALSE(s.orders[0].rejectReason);
  EXPECT_EQ(s.orders[2].rejectReason, "no shares");
  EXPECT_FALSE(s.orders[3].rejectReason);

  EXPECT_TRUE(s.apply(BrokerEvent::OrderRejection{"123", "", "bp"}));
  EXPECT_EQ(s.orders[0].rejectReason, "bp");
  EXPECT_EQ(s.orders[1].rejectReason, "bp");
  EXPECT_EQ(s.orders[2].rejectReason, "no shares");
  EXPECT_FALSE(s.orders[4].rejectReason);

  EXPECT_FALSE(s.apply(BrokerEvent::OrderRejection{"", "", "nothing"}));
  EXPECT_FALSE(s.apply(BrokerEvent::OrderRejection{"999", "QQQ", "nothing"}));
}

// A platform's reason for rejecting an order is shown beside the order, in the orders table and its
// tooltip: whichever way it reaches the state, it is cut and cleaned like every peer's text, so a
// reason of pages, or one carrying terminal controls or broken bytes, is a line a trader can read.
TEST(AppStateApply, AnOrdersRejectionReasonIsShownCutAndClean) {
  const std::string raw = "Insufficient buying power\x1b[2J\r\n\xff" + std::string(4000, 'x');
  const std::vector<std::pair<const char*, std::function<void(AppState&)>>> paths = {
      {"the order's own reason in the orders message",
       [&](AppState& s) {
         Order o = order("r1", "XYZ", "REJECTED");
         o.rejectReason = raw;
         s.apply(BrokerEvent::Orders{"", {o}});
       }},
      {"the trade log's rejection of the order",
       [&](AppState& s) {
         s.apply(BrokerEvent::Orders{"", {order("r1", "XYZ", "REJECTED")}});
         s.apply(BrokerEvent::OrderRejection{"r1", "XYZ", raw});
       }},
  };
  for (const auto& [path, apply] : paths) {
    SCOPED_TRACE(path);
    AppState s;
    apply(s);
    ASSERT_EQ(s.orders.size(), 1u);
    ASSERT_TRUE(s.orders[0].rejectReason);
    testing::expect_cut_and_clean(*s.orders[0].rejectReason);
  }
}

// The other texts a peer writes into the records the windows show (an order's status and names, a
// position's symbol, an account's and an instrument's descriptions, a locate's symbol) are cut and
// cleaned as they enter the state too; ids the program sends back are the broker's own.
TEST(AppStateApply, EveryShownPeerTextIsCutAndClean) {
  const std::string raw = "word\x1b]0;title\x07\r\n\xc3" + std::string(4000, 'y');
  struct Case {
    const char* what;
    std::function<void(AppState&)> apply;
    std::function<std::string(const AppState&)> shown;
  };
  const std::vector<Case> cases = {
      {"an order's status",
       [&](AppState& s) {
         Order o = order("o1");
         o.status = raw;
         s.apply(BrokerEvent::Orders{"", {o}});
       },
       [](const AppState& s) { return s.orders.at(0).status.value_or(""); }},
      {"an order's instrument, updated on its own",
       [&](AppState& s) {
         s.apply(BrokerEvent::Orders{"", {order("o1")}});
         Order o = order("o1", raw);
         s.apply(BrokerEvent::Orders{"", {o}, std::nullopt, true});
       },
       [](const AppState& s) { return s.orders.at(0).instrument.value_or(""); }},
      {"a position's symbol",
       [&](AppState& s) {
         Position p;
         p.symbol = raw;
         s.apply(BrokerEvent::Positions{"", {p}});
       },
       [](const AppState& s) { return s.positions.at(0).symbol.value_or(""); }},
      {"an account's cash type",
       [&](AppState& s) {
         Account a;
         a.id = "A1";
         a.cashType = raw;
         s.apply(BrokerEvent::Accounts{{a}, a});
       },
       [](const AppState& s) { return s.current_account->cashType.value_or(""); }},
      {"an instrument's description",
       [&](AppState& s) {
         Instrument i;
         i.symbol = "XYZ";
         i.description = raw;
         s.apply(BrokerEvent::Instruments{{i}});
       },
       [](const AppState& s) { return s.instruments.at(0).description.value_or(""); }},
      {"a short locate's symbol",
       [&](AppState& s) {
         ShortLocateRequest r;
         r.id = "L1";
         r.symbol = raw;
         s.apply(BrokerEvent::ShortLocateUpdate{r});
       },
       [](const AppState& s) { return s.short_locate_requests.at(0).symbol; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppState s;
    c.apply(s);
    testing::expect_cut_and_clean(c.shown(s));
  }
}

// An id the program sends back to the broker is kept as the broker wrote it: a cleaned one would
// name no order there.
TEST(AppStateApply, AnOrdersIdsAreKeptAsTheBrokerWroteThem) {
  AppState s;
  Order o = order("id\twith a tab");
  o.orderChainId = "chain\twith a tab";
  s.apply(BrokerEvent::Orders{"", {o}});
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].orderId, o.orderId);
  EXPECT_EQ(s.orders[0].orderChainId, o.orderChainId);
}

TEST(AppStateApply, PositionSymbolsFilledFromInstruments) {
  AppState s;
  Instrument i7;
  i7.id = "7";
  i7.symbol = "SEVEN";
  Instrument i7b = i7;
  i7b.symbol = "OTHER";
  Position keyed;
  keyed.positionKey = PositionKey{"7", "PC"};
  Position named = keyed;
  named.symbol = "MINE";

  s.apply(BrokerEvent::Positions{"", {keyed}});
  EXPECT_FALSE(s.positions[0].symbol);  // instruments arrive only later: stays without symbol
  s.apply(BrokerEvent::Instruments{{i7, i7b}});
  EXPECT_FALSE(s.positions[0].symbol);
  s.apply(BrokerEvent::Positions{"", {keyed, named}});
  EXPECT_EQ(s.positions[0].symbol, "SEVEN");
  EXPECT_EQ(s.positions[1].symbol, "MINE");

  AppState parked;
  parked.apply(BrokerEvent::Instruments{{i7}});
  parked.apply(BrokerEvent::Positions{"B", {keyed}});
  parked.apply(accounts({"B"}, "B"));
  EXPECT_EQ(parked.positions[0].symbol, "SEVEN");
}

TEST(AppStateApply, InstrumentsReplaceBySymbolOrAppend) {
  AppState s;
  Instrument a;
  a.symbol = "A";
  a.id = "1";
  Instrument a2 = a;
  a2.id = "2";
  Instrument nosym;
  nosym.id = "3";
  EXPECT_TRUE(s.apply(BrokerEvent::Instruments{{a, nosym}}));
  EXPECT_TRUE(s.apply(BrokerEvent::Instruments{{a2, nosym}}));
  ASSERT_EQ(s.instruments.size(), 2u);
  EXPECT_EQ(s.instruments[0].id, "2");
  EXPECT_TRUE(s.apply(BrokerEvent::Instruments{}));
}

TEST(AppStateApply, SettingsRoutesAndStreamEventsAreNotShown) {
  AppState s;
  s.apply(accounts({"A1"}, "A1"));
  EXPECT_FALSE(s.apply(BrokerEvent::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1STOCK", "x"}}}));
  EXPECT_FALSE(s.user_has_stock_route());
  EXPECT_FALSE(s.apply(BrokerEvent::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 STOCK", ""}}}));
  EXPECT_TRUE(s.user_has_stock_route());
  EXPECT_FALSE(s.apply(BrokerEvent::DefaultRoutes{{{"A1", {{"STOCK", "R1"}}}}}));
  EXPECT_EQ(s.default_routes.at("A1").at("STOCK"), "R1");
  EXPECT_FALSE(s.apply(BrokerEvent::ShortLocateDestinations{{"D1", "D2"}}));
  EXPECT_EQ(s.short_locate_destinations.size(), 2u);
  AppState before = s;
  EXPECT_FALSE(s.apply(BrokerEvent::Heartbeat{}));
  EXPECT_FALSE(s.apply(BrokerEvent::Trade{"XYZ", "Q", 1, 1.0, 1.0}));
  EXPECT_FALSE(s.apply(BrokerEvent::Depth{"XYZ", {}, {}}));
  EXPECT_EQ(s, before);

  AppState none;
  EXPECT_FALSE(none.user_has_stock_route());
}

TEST(AppStateApply, CurrentAccountHelpers) {
  AppState s;
  EXPECT_TRUE(s.applies_to_current_account("X"));
  s.apply(accounts({"A"}, "A"));
  EXPECT_TRUE(s.applies_to_current_account(""));
  EXPECT_TRUE(s.applies_to_current_account("A"));
  EXPECT_FALSE(s.applies_to_current_account("a"));
}

// The debug lines are part of the diagnostics users send in; their wording is fixed.
TEST(AppStateApply, DebugLinesWhenSwitchedOn) {
  ::setenv("CORVEX_DEBUG", "", 1);
  reset_debug_enabled_for_tests();
  AppState s;
  PriceQuote q{"XYZ", 10.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  ::testing::internal::CaptureStderr();
  s.apply(orders("B", {"1", "2", "3"}));
  s.apply(accounts({"A", "B"}, "B"));
  s.apply(BrokerEvent::AccountMetrics{equity(2), "A"});
  s.apply(BrokerEvent::PriceUpdate{q});
  s.apply(BrokerEvent::UserSettings{{{"k", "v"}}});
  s.apply(BrokerEvent::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("CORVEX_DEBUG");
  reset_debug_enabled_for_tests();
  EXPECT_EQ(err,
            "[state] ACCOUNTS: old_current=None new_current=Some(\"B\") available=2\n"
            "[state] Account changed \u2014 metrics_cached=false\n"
            "[state] Applying 3 buffered orders for account B\n"
            "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"B\") matches=false\n"
            "[state] PRICE_UPDATE symbol=XYZ bid=Some(10.0) ask=None last=None\n"
            "[state] USER_SETTINGS: 1 keys\n"
            "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"R\"}}\n");
}

}  // namespace
}  // namespace corvex
