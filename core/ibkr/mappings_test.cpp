// The record mappings, the order stream's memory, the summary mapping and the connect's failure
// hints: pure functions, checked case by case.
#include "core/ibkr/mappings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "core/ibkr/event_threads.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/ibkr_broker.h"
#include "core/model/records_json.h"
#include "core/state/app_state.h"
#include "testing/shown_text.h"

namespace corvex::ibkr {
namespace {

tws::OpenOrder open_order(std::int32_t id, std::string type = "LMT", std::string state = "Submitted") {
  tws::OpenOrder o;
  o.order_id = id;
  o.contract.symbol = "AAPL";
  o.order.action = "BUY";
  o.order.total_quantity = 100;
  o.order.order_type = std::move(type);
  o.order.lmt_price = 150.25;
  o.order.tif = "DAY";
  o.order.account = "DU1";
  o.status = std::move(state);
  return o;
}

tws::OrderStatus status(std::int32_t id, std::string text, double avg = 0, double filled = 0, double remaining = 100) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(text);
  s.avg_fill_price = avg;
  s.filled = filled;
  s.remaining = remaining;
  return s;
}

TEST(IbkrMappings, OrderStatusTexts) {
  const std::pair<const char*, const char*> cases[] = {{"ApiPending", "PENDING"},
                                                       {"PendingSubmit", "PENDING"},
                                                       {"PreSubmitted", "PENDING"},
                                                       {"Submitted", "WORKING"},
                                                       {"Filled", "FILLED"},
                                                       {"Cancelled", "CANCELLED"},
                                                       {"ApiCancelled", "CANCELLED"},
                                                       {"Inactive", "REJECTED"},
                                                       {"PendingCancel", "PENDINGCANCEL"},
                                                       {"pendingsubmit", "PENDINGSUBMIT"},
                                                       {"", ""},
                                                       {"Übermittelt", "ÜBERMITTELT"},
                                                       {"x\xFFy", "X\xFFY"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(map_ibkr_order_status(in), out) << in;
}

TEST(IbkrMappings, OrderFieldsWithAndWithoutAStatus) {
  // A stop-limit order known only from its open-order record.
  auto stop_limit = map_ibkr_order(open_order(7, "STP LMT", "PreSubmitted"), std::nullopt);
  EXPECT_EQ(stop_limit.type, "STOP_LIMIT");
  EXPECT_EQ(stop_limit.status, "PENDING");
  EXPECT_EQ(stop_limit.filledQuantity, std::nullopt);
  EXPECT_EQ(stop_limit.remainingQuantity, std::nullopt);
  EXPECT_EQ(stop_limit.averagePrice, std::nullopt);
  EXPECT_EQ(stop_limit.orderId, "7");
  EXPECT_EQ(stop_limit.orderChainId, "0:7");
  EXPECT_EQ(stop_limit.account, "DU1");
  EXPECT_EQ(stop_limit.instrument, "AAPL");
  EXPECT_EQ(stop_limit.side, "BUY");
  EXPECT_EQ(stop_limit.quantity, 100);
  EXPECT_EQ(stop_limit.limitPrice, 150.25);
  EXPECT_EQ(stop_limit.version, std::nullopt);
  EXPECT_EQ(stop_limit.legs, std::nullopt);

  // The status record's text wins; an average price of 0 or NaN stays absent.
  auto filled = map_ibkr_order(open_order(7), status(7, "Filled", 0, 100, 0));
  EXPECT_EQ(filled.status, "FILLED");
  EXPECT_EQ(filled.filledQuantity, 100);
  EXPECT_EQ(filled.remainingQuantity, 0);
  EXPECT_EQ(filled.averagePrice, std::nullopt);
  EXPECT_EQ(map_ibkr_order(open_order(7), status(7, "Filled", 101.25)).averagePrice, 101.25);
  EXPECT_EQ(map_ibkr_order(open_order(7), status(7, "Filled", std::nan(""))).averagePrice, std::nullopt);

  struct Case {
    std::string type, action, tif;
    std::string want_type, want_side, want_tif;
  };
  const Case cases[] = {
      {"MKT", "SSHORT", "FOK", "MARKET", "SELL", "DAY"}, {"LMT", "SLONG", "GTC", "LIMIT", "SELL", "GTC"},
      {"STP", "SELL", "IOC", "STOP", "SELL", "IOC"},     {"TRAIL", "BUY", "GTD", "TRAIL", "BUY", "GTD"},
      {"LMT", "BUY", "OPG", "LIMIT", "BUY", "DAY"},      {"LMT", "BUY", "DTC", "LIMIT", "BUY", "DAY"},
      {"LMT", "BUY", "AUC", "LIMIT", "BUY", "DAY"}};
  for (const auto& c : cases) {
    auto o = open_order(1, c.type);
    o.order.action = c.action;
    o.order.tif = c.tif;
    auto mapped = map_ibkr_order(o, std::nullopt);
    EXPECT_EQ(mapped.type, c.want_type);
    EXPECT_EQ(mapped.side, c.want_side);
    EXPECT_EQ(mapped.tif, c.want_tif);
    EXPECT_EQ(mapped.timeInForce, c.want_tif);
  }
  auto market = open_order(-5, "MKT");
  market.order.lmt_price.reset();
  auto m = map_ibkr_order(market, std::nullopt);
  EXPECT_EQ(m.orderId, "-5");
  EXPECT_EQ(m.limitPrice, std::nullopt);
  EXPECT_EQ(map_ibkr_order(open_order(0), std::nullopt).orderId, "0");
}

// The id the windows key an order by and cancel it with names its owner: order numbers are
// counted per API client, and orders entered in TWS carry 0 until bound.
TEST(IbkrMappings, ChainIdsTellTheOwnersApart) {
  struct Case {
    std::int32_t order_id;
    std::int64_t client_id;
    std::int64_t perm_id;
    const char* chain;
  };
  const Case cases[] = {
      {7, 0, 0, "0:7"},
      {7, 4000, 900007, "4000:7"},
      {7, 77, 770007, "77:7"},
      {0, 0, 123456, "perm:123456"},
      {0, 12, 123457, "perm:123457"},  // not yet bound: the client does not matter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    auto open = open_order(c.order_id);
    open.client_id = c.client_id;
    open.perm_id = c.perm_id;
    const Order o = map_ibkr_order(open, std::nullopt);
    EXPECT_EQ(o.orderChainId, c.chain);
    EXPECT_EQ(o.orderId, std::to_string(c.order_id));
    EXPECT_EQ(parse_order_chain_id(c.chain), order_key(open));
  }
  for (const char* text : {"7", "", ":7", "4000:", "4000:0", "4000:-7", "-1:7", "a:7", "4000:7 ", "perm:", "perm:0",
                           "perm:x", "4000:2147483648", "2147483648:7"})
    EXPECT_EQ(parse_order_chain_id(text), std::nullopt) << text;
}

TEST(IbkrMappings, AccountsPositionsContractsAndTypes) {
  const std::pair<const char*, bool> accounts[] = {{"DU1234567", true}, {"du1234567", false}, {"U1234567", false},
                                                   {"", false},         {"DUX", true},        {"D", false}};
  for (const auto& [id, paper] : accounts) {
    auto a = map_ibkr_account(id);
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.accountCode, id);
    EXPECT_EQ(a.paperMoney, paper) << id;
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.cashType, std::nullopt);
    EXPECT_EQ(a.tradeAssetTypes, std::nullopt);
  }

  tws::PositionData row;
  row.account = "DU123";
  row.contract.con_id = 42;
  row.contract.symbol = "XYZ";
  row.position = -100;
  row.avg_cost = 10.5;
  auto p = map_ibkr_position(row);
  EXPECT_EQ(p.quantity, -100);
  EXPECT_EQ(p.cost, 1050);
  EXPECT_EQ(p.costBasis, 10.5);
  EXPECT_EQ(p.uid, "DU123-42");
  EXPECT_EQ(p.accountId, "DU123");
  EXPECT_EQ(p.symbol, "XYZ");
  EXPECT_EQ(p.positionKey, (PositionKey{"42", "XYZ"}));
  EXPECT_EQ(p.openCost, std::nullopt);

  auto c = ibkr_stock_contract(" brk b");
  EXPECT_EQ(c, (StockContract{" brk b", "SMART", "USD", std::nullopt, std::nullopt}));
  auto wire = to_tws_contract(c);
  EXPECT_EQ(wire.symbol, " brk b");
  EXPECT_EQ(wire.sec_type, "STK");
  EXPECT_EQ(wire.exchange, "SMART");
  EXPECT_EQ(wire.currency, "USD");
  EXPECT_EQ(wire.con_id, 0);
  EXPECT_EQ(wire.primary_exchange, "");

  const std::pair<const char*, const char*> types[] = {
      {"STK", "Stock"},         {"OPT", "Option"},        {"FUT", "Future"},
      {"IND", "Index"},         {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
      {"BAG", "Spread"},        {"WAR", "Warrant"},       {"BOND", "Bond"},
      {"CMDTY", "Commodity"},   {"NEWS", "News"},         {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},           {"IOPT", "Other(\"IOPT\")"},
      {"stk", "Other(\"stk\")"}};
  for (const auto& [in, out] : types) EXPECT_EQ(security_type_name(in), out);
}

TEST(IbkrMappings, SummaryTagsAndMetrics) {
  EXPECT_EQ(account_summary_tag_list().find(' '), std::string::npos);
  EXPECT_TRUE(account_summary_tag_list().starts_with("AccountType,NetLiquidation,TotalCashValue,"));
  EXPECT_TRUE(account_summary_tag_list().ends_with(",Leverage,$LEDGER:ALL"));
  EXPECT_EQ(metrics_from_summary({}), std::nullopt);
  auto m = metrics_from_summary({{"AvailableFunds", 1},
                                 {"UnrealizedPnL", 2},
                                 {"EquityWithLoanValue", 3},
                                 {"InitMarginReq", 4},
                                 {"MaintMarginReq", 5},
                                 {"NetLiquidation", 6},
                                 {"TotalCashValue", 7},
                                 {"BuyingPower", 8},
                                 {"SettledCash", 9},
                                 {"RealizedPnL", 10}});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (AccountMetrics{1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, 10, std::nullopt, std::nullopt}));
  // A table with only tags the metrics do not use still yields (empty) metrics.
  EXPECT_EQ(metrics_from_summary({{"Cushion", 0.5}}), AccountMetrics{});
}

TEST(IbkrMappings, ConnectFailureHints) {
  const std::string rejected =
      " \xE2\x80\x94 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check "
      "that TWS is running and API connections are enabled.";
  const std::string not_running = " \xE2\x80\x94 is TWS/Gateway running and accepting API connections?";
  const std::pair<const char*, std::string> cases[] = {
      {"failed to fill whole buffer", rejected},
      {"connection reset during the TWS handshake (early eof)", rejected},
      {"connect to x failed: Connection refused", not_running},
      {"No connection could be made", not_running},
      {"connection reset and Connection refused", rejected},  // the first match wins
      {"Connection reset by peer", ""},                       // the tests are case-sensitive
      {"timed out", ""}};
  for (const auto& [error, hint] : cases)
    EXPECT_EQ(connect_failure_text("127.0.0.1:4002", 2001, error),
              "Failed to connect to TWS/Gateway at 127.0.0.1:4002 (client_id=2001): " + std::string(error) + hint);
}

std::vector<std::string> ids(const std::vector<Order>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(*o.orderId + ":" + *o.status);
  return out;
}

std::string id_of(const std::optional<Order>& o) { return o ? *o->orderId + ":" + *o->status : "-"; }

TEST(IbkrOrderStream, HandsOnEachChangedOrderOnceAndKeepsTheWholeList) {
  OrderStreamState state({KeyedOrder{order_key(open_order(1)), map_ibkr_order(open_order(1), std::nullopt)},
                          KeyedOrder{order_key(open_order(5)), map_ibkr_order(open_order(5), std::nullopt)}});
  // A new order with no status yet: its order-state status.
  auto first = state.on_update(open_order(2, "LMT", "PreSubmitted"));
  EXPECT_EQ(id_of(first), "2:PENDING");
  EXPECT_EQ(first->filledQuantity, std::nullopt);
  EXPECT_EQ(ids(state.orders_of("DU1")), (std::vector<std::string>{"1:WORKING", "5:WORKING", "2:PENDING"}));
  // A status before its order's open-order record is kept, then used.
  EXPECT_FALSE(state.on_update(status(3, "Submitted", 0, 10, 90)));
  auto third = state.on_update(open_order(3, "LMT", "PreSubmitted"));
  EXPECT_EQ(id_of(third), "3:WORKING");
  EXPECT_EQ(third->filledQuantity, 10);
  // Two statuses of a known order: two changes, the later with the newer status.
  EXPECT_EQ(id_of(state.on_update(status(2, "Submitted"))), "2:WORKING");
  auto filled = state.on_update(status(2, "Filled", 150, 100, 0));
  EXPECT_EQ(id_of(filled), "2:FILLED");
  EXPECT_EQ(filled->averagePrice, 150);
  EXPECT_EQ(ids(state.orders_of("DU1")),
            (std::vector<std::string>{"1:WORKING", "5:WORKING", "2:FILLED", "3:WORKING"}));
  // TWS repeats: the open-order record after its status, the same status again, an order known
  // from connect sent unchanged. None of them is a change.
  EXPECT_FALSE(state.on_update(open_order(2, "LMT", "Filled")));
  EXPECT_FALSE(state.on_update(status(2, "Filled", 150, 100, 0)));
  EXPECT_FALSE(state.on_update(open_order(5)));
  // An order known without its open-order record: its status waits for one.
  EXPECT_FALSE(state.on_update(status(1, "Cancelled")));
  // Executions, commission reports and notices change nothing.
  EXPECT_FALSE(state.on_update(tws::Execution{}));
  EXPECT_FALSE(state.on_update(tws::CommissionReport{}));
  EXPECT_FALSE(state.on_update(tws::TwsError{399, "Order held", 2, {}}));
}

// TWS's text of an order's rejection is the reason the orders table shows beside it: cut and
// cleaned like every peer's text as the order enters the trading state.
TEST(IbkrOrderStream, ARejectionsReasonIsShownCutAndClean) {
  OrderStreamState state({});
  ASSERT_TRUE(state.on_update(open_order(7)));
  const std::string raw = "Order rejected - reason:\x1b[2J\r\n\xff" + std::string(4000, 'x');
  auto rejected = state.on_update(tws::TwsError{201, raw, 7, {}});
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, "REJECTED");
  AppState shown;
  shown.apply(BrokerEvent::Orders{"", {*rejected}, std::nullopt, true});
  ASSERT_EQ(shown.orders.size(), 1u);
  ASSERT_TRUE(shown.orders[0].rejectReason);
  testing::expect_cut_and_clean(*shown.orders[0].rejectReason);
}

// Connect read the orders with their records: TWS sending those records again (every download of
// the open orders reaches the stream too) is no change, and a later status of such an order is.
TEST(IbkrOrderStream, OrdersReadAtConnectKeepTheirRecords) {
  const auto open = open_order(8);
  const auto known_status = status(8, "Submitted", 0, 20, 80);
  OrderStreamState state({KeyedOrder{order_key(open), map_ibkr_order(open, known_status), open, known_status}});
  EXPECT_FALSE(state.on_update(open));  // without its status, it would seem to lose its fill
  EXPECT_FALSE(state.on_update(known_status));
  auto filled = state.on_update(status(8, "Filled", 150, 100, 0));
  EXPECT_EQ(id_of(filled), "8:FILLED");
  EXPECT_EQ(filled->filledQuantity, 100);
}

TEST(IbkrOrderStream, TheListIsTheActiveAccountsOwn) {
  auto of_account = [](std::int32_t id, std::string account) {
    auto o = open_order(id);
    o.order.account = std::move(account);
    return o;
  };
  OrderStreamState state({});
  ASSERT_TRUE(state.on_update(of_account(1, "DU1")));
  ASSERT_TRUE(state.on_update(of_account(2, "DU2")));
  ASSERT_TRUE(state.on_update(of_account(3, "")));  // TWS gave no account: shown with every account
  ASSERT_TRUE(state.on_update(of_account(4, "DU2")));
  EXPECT_EQ(ids(state.orders_of("DU1")), (std::vector<std::string>{"1:WORKING", "3:WORKING"}));
  EXPECT_EQ(ids(state.orders_of("DU2")), (std::vector<std::string>{"2:WORKING", "3:WORKING", "4:WORKING"}));
  EXPECT_EQ(ids(state.orders_of("DU3")), (std::vector<std::string>{"3:WORKING"}));
  // A change of another account's order is still handed on, with its own account.
  auto other = state.on_update(status(2, "Cancelled"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->account, "DU2");
}

// Orders entered in TWS all carry order id 0, and each API client counts its own ids: the stream
// keeps such orders apart rather than giving one order another's status.
TEST(IbkrOrderStream, OrdersWithOneIdStayApart) {
  auto manual = [](std::int64_t perm, std::string symbol) {
    auto o = open_order(0);
    o.perm_id = perm;
    o.contract.symbol = std::move(symbol);
    return o;
  };
  auto manual_status = [](std::int64_t perm, std::string text, double filled) {
    auto st = status(0, std::move(text), 0, filled, 100 - filled);
    st.perm_id = perm;
    return st;
  };
  auto of_client = [](std::int64_t client, std::string symbol) {
    auto o = open_order(7);
    o.client_id = client;
    o.perm_id = 1000 + client;  // an API order's key does not depend on it
    o.contract.symbol = std::move(symbol);
    return o;
  };
  auto pending = map_ibkr_order(manual(11, "AAA"), std::nullopt);
  OrderStreamState state({KeyedOrder{order_key(manual(11, "AAA")), pending}});
  auto describe = [](const std::vector<Order>& list) {
    std::vector<std::string> out;
    for (const auto& o : list)
      out.push_back(*o.instrument + ":" + *o.status + ":" +
                    (o.filledQuantity ? std::to_string(static_cast<int>(*o.filledQuantity)) : "-"));
    return out;
  };
  EXPECT_FALSE(state.on_update(manual_status(22, "Submitted", 40)));
  auto second = state.on_update(manual(22, "BBB"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->instrument, "BBB");
  EXPECT_EQ(describe(state.orders_of("DU1")), (std::vector<std::string>{"AAA:WORKING:-", "BBB:WORKING:40"}));
  EXPECT_FALSE(state.on_update(manual(11, "AAA")));  // as connect found it
  auto filled = state.on_update(manual_status(11, "Filled", 100));
  ASSERT_TRUE(filled);
  EXPECT_EQ(describe(state.orders_of("DU1")), (std::vector<std::string>{"AAA:FILLED:100", "BBB:WORKING:40"}));

  ASSERT_TRUE(state.on_update(of_client(1, "CCC")));
  ASSERT_TRUE(state.on_update(of_client(2, "DDD")));
  EXPECT_EQ(state.orders_of("DU1").size(), 4u);
  auto st = status(7, "Cancelled");
  st.client_id = 2;
  auto cancelled = state.on_update(st);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->instrument, "DDD");
  EXPECT_EQ(describe(state.orders_of("DU1"))[2], "CCC:WORKING:-");
  EXPECT_EQ(describe(state.orders_of("DU1"))[3], "DDD:CANCELLED:0");
}

// A download of the open orders is TWS's whole list of them. An order it no longer names, that had
// not finished and did not move while the download ran, is shown with an unknown outcome (never
// as working, never dropped); the orders it names, finished orders and orders that moved meanwhile
// stay as they are; TWS naming the order again ends the unknown.
TEST(IbkrOrderStream, ADownloadThatNoLongerNamesAnOpenOrder) {
  auto keyed = [](const tws::OpenOrder& o, std::optional<tws::OrderStatus> st = std::nullopt) {
    return KeyedOrder{order_key(o), map_ibkr_order(o, st), o, st};
  };
  const auto moved = status(4, "Submitted", 150, 10, 90);
  OrderStreamState state({keyed(open_order(1)), keyed(open_order(2)), keyed(open_order(3)), keyed(open_order(4))});
  ASSERT_TRUE(state.on_update(status(3, "Filled", 150, 100, 0)));
  const auto since = state.mark();
  // While the download runs: order 4 moves.
  ASSERT_TRUE(state.on_update(moved));
  const auto changed = state.on_download({keyed(open_order(2))}, since);
  EXPECT_EQ(ids(changed), (std::vector<std::string>{"1:OUTCOME UNKNOWN"}));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].rejectReason, std::string(kNoLongerListed));
  EXPECT_EQ(changed[0].finalStatus, false);
  EXPECT_EQ(ids(state.orders_of("DU1")),
            (std::vector<std::string>{"1:OUTCOME UNKNOWN", "2:WORKING", "3:FILLED", "4:WORKING"}));
  // The next download without it again: no change to hand on (the log got it once).
  EXPECT_TRUE(state.on_download({keyed(open_order(2)), keyed(open_order(4), moved)}, state.mark()).empty());
  // TWS names it again, with its end: that is shown.
  auto ended = state.on_update(status(1, "Cancelled"));
  EXPECT_EQ(id_of(ended), "1:CANCELLED");
  EXPECT_FALSE(ended->rejectReason);
}


// TWS's records carry no time: an order first seen on the stream was made as it was seen, and
// keeps that time through every later record, status and download; one first listed (at connect or
// by a download) has no time anybody can tell, and is given none.
TEST(IbkrOrderStream, AnOrderIsTimedWhenTheStreamFirstShowsIt) {
  auto keyed = [](const tws::OpenOrder& o, std::optional<tws::OrderStatus> st = std::nullopt) {
    return KeyedOrder{order_key(o), map_ibkr_order(o, st), o, st};
  };
  const auto ms_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  OrderStreamState state({keyed(open_order(1))});
  const auto before = ms_now();
  auto placed = state.on_update(open_order(2, "LMT", "PreSubmitted"));
  const auto after = ms_now();
  ASSERT_TRUE(placed && placed->issueTime);
  const std::string made = *placed->issueTime;
  EXPECT_LE(format_epoch_ms_utc(before), made);  // the texts are ISO times: they sort as they read
  EXPECT_LE(made, format_epoch_ms_utc(after));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto filled = state.on_update(status(2, "Filled", 150, 100, 0));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->issueTime, made);
  // A download lists it again, without a time, and a third order first seen there.
  EXPECT_TRUE(state.on_download({keyed(open_order(1)), keyed(open_order(2), status(2, "Filled", 150, 100, 0))},
                                state.mark())
                  .empty());
  state.on_download({keyed(open_order(3))}, state.mark());
  std::map<std::string, std::optional<std::string>> times;
  for (const auto& o : state.orders_of("DU1")) times[*o.orderId] = o.issueTime;
  EXPECT_EQ(times["1"], std::nullopt);
  EXPECT_EQ(times["2"], made);
  EXPECT_EQ(times["3"], std::nullopt);
  // The order listed at connect changes on the stream: it stays untimed.
  auto cancelled = state.on_update(status(1, "Cancelled"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->issueTime, std::nullopt);
}

}  // namespace
}  // namespace corvex::ibkr
