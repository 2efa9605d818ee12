// An IBKR order whose answer TWS gives only after the program gave up
// waiting. TWS's own records of that order, under the client's and the order's ids the program
// sent, are what became of it: one row with TWS's status, the same order held while it works and
// free again once it is final.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/trading/ibkr_app_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

namespace m = fake_tws_messages;
using nlohmann::json;

constexpr const char* kAccount = "DU111111";

std::vector<std::string> rows_for(const json& state, const std::string& symbol) {
  std::vector<std::string> out;
  if (!state.contains("state") || !state["state"].is_object()) return {"<no state>"};
  for (const auto& o : state["state"].value("orders", json::array())) {
    const auto text = [&](const char* key, const char* absent) {
      return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string(absent);
    };
    if (text("instrument", "") != symbol) continue;
    out.push_back(text("orderChainId", "-") + " " + text("status", "?"));
  }
  return out;
}

// What TWS sends late for the order it held without a word.
struct LateAnswer {
  const char* name;
  // Sent for order `id` of client `client`; true when the order ends final.
  std::function<void(FakeTws&, const FakeOrder&)> send;
  std::string status;  // the row's status afterwards
  bool held_after;     // the same order still refused afterwards
};

const std::vector<LateAnswer>& late_answers() {
  static const std::vector<LateAnswer> cases = {
      {"TWS lists it working",
       [](FakeTws& tws, const FakeOrder& o) {
         FakeStatus s = status_of(o, "Submitted");
         tws.send(m::open_order(187, o));
         tws.send(m::order_status(187, s));
       },
       "WORKING", true},
      {"TWS lists it, then fills it",
       [](FakeTws& tws, const FakeOrder& o) {
         FakeStatus s = status_of(o, "Submitted");
         tws.send(m::open_order(187, o));
         tws.send(m::order_status(187, s));
         s.status = "Filled";
         s.filled = o.quantity;
         s.remaining = "0";
         s.avg_fill_price = o.lmt_price;
         tws.send(m::order_status(187, s));
       },
       "FILLED", false},
      {"TWS rejects it late",
       [](FakeTws& tws, const FakeOrder& o) {
         tws.send(m::error(187, o.order_id, 201, "Order rejected - reason: no trading permissions"));
         FakeStatus s = status_of(o, "Inactive");
         FakeOrder inactive = o;
         inactive.status = "Inactive";
         tws.send(m::open_order(187, inactive));
         tws.send(m::order_status(187, s));
       },
       "REJECTED", false},
  };
  return cases;
}

class IbkrUnknown : public IbkrAppFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(IbkrUnknown, ALateTwsAnswerBecomesTheUnknownRowAndTheHoldFollowsIt) {
  {
    const std::size_t i = GetParam();
    const auto& c = late_answers()[i];
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    s.accounts = {kAccount};
    s.next_valid_id = 100;
    s.answer_orders = false;  // TWS takes the order and says nothing (yet)
    auto timings = ibkr_app_timings();
    timings.place_ack_timeout = scaled(600ms);
    start_fake(s, timings);
    connect();
    const double price = 10.5 + static_cast<double>(i);
    const json same = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                       {"price", price}, {"stopPrice", nullptr}, {"tif", "DAY"}};
    auto r = call("place_order", same);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("check the orders before sending again"), std::string::npos) << r.payload;
    auto unknown = wait_for_state([](const json& st) { return rows_for(st, "AAPL") == std::vector<std::string>{"- OUTCOME UNKNOWN"}; });
    ASSERT_EQ(rows_for(unknown, "AAPL"), std::vector<std::string>{"- OUTCOME UNKNOWN"});

    // TWS now answers, under the ids the program sent.
    const auto placed = fake_->received(3);
    ASSERT_EQ(placed.size(), 1u);
    FakeOrder o;
    o.order_id = std::stoi(placed[0][1]);
    o.client_id = std::to_string(fake_->client_ids().back());
    o.account = kAccount;
    o.symbol = "AAPL";
    o.action = "BUY";
    o.quantity = "10";
    o.order_type = "LMT";
    o.lmt_price = json(price).dump();
    o.tif = "DAY";
    o.perm_id = std::to_string(900000 + o.order_id);
    o.status = "Submitted";
    c.send(*fake_, o);
    const std::string chain = o.client_id + ":" + std::to_string(o.order_id);
    const std::vector<std::string> one_row = {chain + " " + c.status};
    auto after = wait_for_state([&](const json& st) { return rows_for(st, "AAPL") == one_row; }, scaled(3000ms));
    EXPECT_EQ(rows_for(after, "AAPL"), one_row) << "the unknown row did not become TWS's order";

    auto again = call("place_order", same);
    // Held: refused and not sent; free: sent (this TWS answers it no more than the first).
    EXPECT_EQ(fake_->received(3).size(), c.held_after ? 1u : 2u) << again.payload;
    if (c.held_after) {
      EXPECT_NE(again.payload.find("working at the broker"), std::string::npos) << again.payload;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IbkrUnknown, ::testing::Values(0u, 1u, 2u));

// The AAPL order both cases below send, and the row it shows while its outcome is unknown.
const json& lost_order() {
  static const json order = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                             {"price", 10.5},    {"stopPrice", nullptr}, {"tif", "DAY"}};
  return order;
}
const std::vector<std::string> kUnknownRow = {"- OUTCOME UNKNOWN"};

// Orders sent to a TWS that says nothing of them.
class IbkrUnansweredOrder : public IbkrAppFixture {
 protected:
  // Connects to a TWS that says nothing of the orders it is sent, sends lost_order() and waits for
  // its row of unknown outcome. Returns the order's answer.
  testing_support::Answer send_unanswered() {
    FakeTwsScenario s;
    s.accounts = {kAccount};
    s.next_valid_id = 100;
    s.answer_orders = false;
    auto timings = ibkr_app_timings();
    timings.place_ack_timeout = scaled(600ms);
    start_fake(s, timings);
    connect();
    auto r = call("place_order", lost_order());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(rows_for(wait_for_state([](const json& st) { return rows_for(st, "AAPL") == kUnknownRow; }), "AAPL"),
              kUnknownRow);
    return r;
  }
};

// TWS lists only the orders still open: one it filled is in no list the next connection gets. An
// order whose answer never came before the connection went, and which TWS filled meanwhile, has a
// position to show for it and no open order: the next connection's list cannot tell what became of
// it, so its outcome is still unknown, and the same order is still not sent again.
TEST_F(IbkrUnansweredOrder, ATwsFilledWhileDisconnectedStaysUnknownAndHeld) {
  // TWS takes the order and says nothing before the connection goes.
  auto r = send_unanswered();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(r.payload.find("check the orders before sending again"), std::string::npos) << r.payload;

  // The connection goes; meanwhile TWS fills the order: its position shows the 10 shares, and it
  // is open no longer.
  ASSERT_EQ(call("disconnect_broker").payload, "null");
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_connections() == 0; }, scaled(3000ms)));
  fake_->update([](FakeTwsScenario& sc) {
    FakePosition filled;
    filled.account = kAccount;
    filled.symbol = "AAPL";
    filled.position = "10";
    filled.avg_cost = "10.5";
    sc.positions = {filled};
  });
  connect();
  auto after = wait_for_state([](const json& st) {
    if (!st.contains("state") || !st["state"].is_object()) return false;
    for (const auto& p : st["state"].value("positions", json::array()))
      if (p.value("symbol", "") == "AAPL") return true;
    return false;
  });
  EXPECT_EQ(rows_for(after, "AAPL"), kUnknownRow)
      << "the request's outcome is still unknown: TWS lists no filled order";
  auto again = call("place_order", lost_order());
  EXPECT_FALSE(again.ok) << "the same order went again";
  EXPECT_EQ(fake_->received(3).size(), 1u) << again.payload;
}

// TWS numbers orders by the ids it has seen: an order lost on its way, with the connection, never
// raised them, so the next connection's first id is that order's id again. The next order sent
// under it is another order: it tells nothing of what became of the lost one, whose row stays
// unknown and whose same order stays held as unknown, not as "working".
TEST_F(IbkrUnansweredOrder, AnotherOrderUnderItsReusedIdLeavesItUnknown) {
  // The order never reaches TWS: no word of it comes back.
  send_unanswered();
  ASSERT_FALSE(HasFailure());

  // The connection goes; TWS, which never had the order, gives the next connection the same first id.
  ASSERT_EQ(call("disconnect_broker").payload, "null");
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->open_connections() == 0; }, scaled(3000ms)));
  fake_->update([](FakeTwsScenario& sc) { sc.answer_orders = true; });
  connect();
  const json other = {{"symbol", "MSFT"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", 5},
                      {"price", 420.0}, {"stopPrice", nullptr}, {"tif", "DAY"}};
  auto sent = call("place_order", other);
  ASSERT_TRUE(sent.ok) << sent.payload;
  const auto placed = fake_->received(3);
  ASSERT_EQ(placed.size(), 2u);
  auto listed = wait_for_state([](const json& st) {
    const auto rows = rows_for(st, "MSFT");
    return rows.size() == 1 && rows[0].ends_with(" WORKING");
  });
  ASSERT_EQ(rows_for(listed, "MSFT").size(), 1u);
  EXPECT_EQ(rows_for(listed, "AAPL"), kUnknownRow)
      << "the lost AAPL order was taken for the MSFT order TWS lists under the same id (" << placed[0][1] << ", "
      << placed[1][1] << ")";
  auto again = call("place_order", lost_order());
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload.find("working at the broker"), std::string::npos)
      << "the AAPL order is said to be working, on the strength of the MSFT order: " << again.payload;
}

}  // namespace
}  // namespace corvex::testing
