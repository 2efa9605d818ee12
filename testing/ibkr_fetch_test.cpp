// The account reads of the Interactive Brokers back end against the fake TWS: which summary rows
// become metrics, which position rows count, and how an open order meets its status.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ibkr/fetch.h"
#include "testing/ibkr_test_support.h"

namespace corvex::testing {
namespace {

std::shared_ptr<TwsClient> client_of(const FakeTws& fake) {
  auto c = TwsClient::connect(fake.address(), 77, fast_ibkr_timings().connect);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

TEST(IbkrFetch, SummaryRowsBecomeMetrics) {
  struct Case {
    const char* name;
    std::vector<FakeSummaryRow> rows;
    std::optional<AccountMetrics> expected;
  };
  AccountMetrics funds_only;
  funds_only.availableFunds = 600;
  AccountMetrics pnl;
  pnl.openPl = 12;
  pnl.dayClosedPl = -3;
  const Case cases[] = {
      {"a value that is not a number is left out",
       {{"DU1", "NetLiquidation", "n/a", "USD"}, {"DU1", "AvailableFunds", "600", "USD"}},
       funds_only},
      {"only words: no metrics at all", {{"DU1", "AccountType", "INDIVIDUAL", ""}}, std::nullopt},
      {"another account's rows do not count", {{"DU2", "AvailableFunds", "1", "USD"}}, std::nullopt},
      {"the last row of a tag wins; settled cash is not shown",
       {{"DU1", "UnrealizedPnL", "10", "USD"},
        {"DU1", "UnrealizedPnL", "12", "EUR"},
        {"DU1", "RealizedPnL", "-3", "BASE"},
        {"DU1", "SettledCash", "7", "USD"}},
       pnl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    s.accounts = {"DU1", "DU2"};
    s.summary = c.rows;
    FakeTws fake(s);
    auto client = client_of(fake);
    ASSERT_TRUE(client);
    EXPECT_EQ(ibkr::fetch_ibkr_account_summary(client, "DU1", 1000ms), c.expected);
  }
}

TEST(IbkrFetch, PositionsOfTheAccountThatAreNotFlat) {
  FakeTwsScenario s;
  s.positions = {FakePosition{"DU1", "1", "LONG", "100", "10"}, FakePosition{"DU1", "2", "FLAT", "0", "10"},
                 FakePosition{"DU2", "3", "OTHER", "5", "10"}, FakePosition{"DU1", "4", "SHORT", "-100", "10.5"},
                 FakePosition{"DU1", "5", "UNSET", "", "1"}};
  FakeTws fake(s);
  auto client = client_of(fake);
  ASSERT_TRUE(client);
  auto rows = ibkr::fetch_ibkr_positions(client, "DU1", 1000ms);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].symbol, "LONG");
  EXPECT_EQ((*rows)[1].symbol, "SHORT");
  EXPECT_EQ((*rows)[1].quantity, -100);
  EXPECT_EQ((*rows)[1].cost, 1050);
  // A position TWS left unset is not taken for a flat one.
  EXPECT_EQ((*rows)[2].symbol, "UNSET");
  EXPECT_TRUE(std::isnan(*(*rows)[2].quantity));
  auto none = ibkr::fetch_ibkr_positions(client, "DU9", 1000ms);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(IbkrFetch, AnOpenOrderTakesItsOwnLastStatus) {
  FakeTwsScenario s;
  FakeOrder first;
  first.order_id = 1;
  FakeStatus first_status;
  first_status.order_id = 1;
  first_status.filled = "30";
  first_status.remaining = "70";
  FakeOrder second = first;
  second.order_id = 2;
  FakeStatus second_status = first_status;
  second_status.order_id = 2;
  // Two orders entered in TWS: both carry order id 0; their permanent ids tell them apart.
  auto manual = [](const char* perm, const char* filled) {
    FakeOrder o;
    o.order_id = 0;
    o.perm_id = perm;
    FakeStatus st;
    st.order_id = 0;
    st.perm_id = perm;
    st.filled = filled;
    return FakeOpenOrder{o, st, true};
  };
  // TWS repeating an order within the download: listed once, where it first came, as it came last.
  FakeStatus first_filled = first_status;
  first_filled.status = "Filled";
  first_filled.filled = "100";
  first_filled.remaining = "0";
  // Orders of the other account are left out; one without an account is listed with every account.
  second.account = "";
  FakeOrder elsewhere = first;
  elsewhere.order_id = 3;
  elsewhere.account = "DU999999";
  s.open_orders = {FakeOpenOrder{first, first_status, true}, FakeOpenOrder{second, second_status, false},
                   FakeOpenOrder{elsewhere, std::nullopt, false}, manual("501", "10"), manual("502", "20"),
                   FakeOpenOrder{first, first_filled, true}};
  FakeTws fake(s);
  auto client = client_of(fake);
  ASSERT_TRUE(client);
  auto orders = ibkr::fetch_ibkr_open_orders(client, "DU111111", 1000ms);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 4u);
  EXPECT_EQ((*orders)[1].account, "");
  auto elsewheres = ibkr::fetch_ibkr_open_orders(client, "DU999999", 1000ms);
  ASSERT_TRUE(elsewheres);
  ASSERT_EQ(elsewheres->size(), 2u);  // its own, and the one without an account
  EXPECT_EQ((*elsewheres)[0].orderId, "2");
  EXPECT_EQ((*elsewheres)[1].orderId, "3");
  EXPECT_EQ((*orders)[0].status, "FILLED");
  EXPECT_EQ((*orders)[0].filledQuantity, 100);
  EXPECT_EQ((*orders)[2].filledQuantity, 10);
  EXPECT_EQ((*orders)[3].filledQuantity, 20);
  // A status right behind its order's record (TWS's usual order) counts as well.
  EXPECT_EQ((*orders)[1].filledQuantity, 30);
  EXPECT_EQ((*orders)[1].remainingQuantity, 70);

  // A download that cannot be sent says so on standard error.
  fake.drop();
  ASSERT_TRUE(fake.wait_until([&] { return !client->is_connected(); }, 2000ms));
  StderrLines err;
  auto gone = ibkr::fetch_ibkr_open_orders(client, "DU111111", 1000ms);
  EXPECT_EQ(err.take(), "[ibkr] failed to fetch open orders: not connected to TWS: TWS closed the connection\n");
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace corvex::testing
