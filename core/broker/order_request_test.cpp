/*
 * Tests the order-request rules with tables. The first test starts each case from one valid LIMIT
 * order, changes a field or two, and expects either an exact refusal text or a request that gives
 * back the fields it was given. It also covers boundaries, such as the quantity bound itself and
 * values just below it. The second test feeds every order type both prices and checks which ones
 * survive. The third covers close fractions, position closes and the account-change refusal.
 * Refusals are compared as whole strings, so any change of wording in check must be matched here.
 */
#include "core/broker/order_request.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace corvex {
namespace {

// These reach the isfinite branches; amount_text writes them as "nan" and "inf", which the
// expected refusals spell out.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

OrderFields good_limit() {
  // The aggregate follows OrderFields' member order (account, symbol, side, type, quantity, limit,
  // stop, time in force, position effect, instrument id, step). Reordering the struct would
  // quietly shift these values.
  return OrderFields{"ACC-1", "AAPL", "BUY", "LIMIT", 100, 10.01, std::nullopt, "DAY", std::nullopt, "7", std::nullopt};
}

// Every field of a request, each with the values that must be refused (with the reason) and a few
// that must go through as given.
TEST(OrderRequest, EveryFieldIsCheckedWithItsReason) {
  // Each `change` edits a fresh copy of good_limit(), so the cases cannot leak into one another.
  struct Case {
    const char* name;
    std::function<void(OrderFields&)> change;
    const char* refusal;  // "" when it goes through
  };
  // Where a case breaks more than one rule, the expected text is the first refusal check reaches,
  // so these cases also fix the order of the checks.
  const Case cases[] = {
      {"a plain limit order", [](OrderFields&) {}, ""},
      {"no symbol", [](OrderFields& f) { f.symbol = ""; }, "No symbol given: an order needs a symbol"},
      {"a blank symbol", [](OrderFields& f) { f.symbol = "  "; }, "No symbol given: an order needs a symbol"},
      {"side in lower case", [](OrderFields& f) { f.side = "buy"; }, "Invalid side buy: an order is BUY or SELL"},
      {"short-sell side", [](OrderFields& f) { f.side = "SSHORT"; }, "Invalid side SSHORT: an order is BUY or SELL"},
      {"no side", [](OrderFields& f) { f.side = ""; }, "Invalid side : an order is BUY or SELL"},
      {"SELL", [](OrderFields& f) { f.side = "SELL"; }, ""},
      {"order type in lower case", [](OrderFields& f) { f.order_type = "limit"; },
       "Unknown order type limit: an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT"},
      {"order type STOP", [](OrderFields& f) { f.order_type = "STOP"; },
       "Unknown order type STOP: an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT"},
      {"time in force in lower case", [](OrderFields& f) { f.time_in_force = "gtc"; },
       "Unknown time in force gtc: an order is DAY, GTC, GTX or IOC"},
      {"time in force GTD", [](OrderFields& f) { f.time_in_force = "GTD"; },
       "Unknown time in force GTD: an order is DAY, GTC, GTX or IOC"},
      {"GTX", [](OrderFields& f) { f.time_in_force = "GTX"; }, ""},
      {"quantity 0", [](OrderFields& f) { f.quantity = 0; },
       "Invalid quantity 0: a quantity must be a number above 0 and below 10000000"},
      {"quantity -3", [](OrderFields& f) { f.quantity = -3; },
       "Invalid quantity -3: a quantity must be a number above 0 and below 10000000"},
      {"quantity -0", [](OrderFields& f) { f.quantity = -0.0; },
       "Invalid quantity -0: a quantity must be a number above 0 and below 10000000"},
      {"a billion shares", [](OrderFields& f) { f.quantity = 1e9; },
       "Invalid quantity 1000000000: a quantity must be a number above 0 and below 10000000"},
      {"the bound itself", [](OrderFields& f) { f.quantity = 10'000'000; },
       "Invalid quantity 10000000: a quantity must be a number above 0 and below 10000000"},
      {"quantity NaN", [](OrderFields& f) { f.quantity = kNan; },
       "Invalid quantity nan: a quantity must be a number above 0 and below 10000000"},
      {"quantity infinite", [](OrderFields& f) { f.quantity = kInf; },
       "Invalid quantity inf: a quantity must be a number above 0 and below 10000000"},
      {"just below the bound", [](OrderFields& f) { f.quantity = 9'999'999; }, ""},
      {"a fraction of a share, any amount allowed", [](OrderFields& f) { f.quantity = 0.5; }, ""},
      {"a fraction of a share, whole shares only",
       [](OrderFields& f) {
         // 2.5 units of step 1 rounds to 3 and is off by 0.5. A step of exactly 1.0 picks the
         // whole-shares wording.
         f.quantity = 2.5;
         f.quantity_step = 1.0;
       },
       "Invalid quantity 2.5: whole shares only"},
      {"not a multiple of the lot",
       [](OrderFields& f) {
         // 150 / 100 = 1.5 is not whole, so the refusal names the step, written as "100".
         f.quantity = 150;
         f.quantity_step = 100.0;
       },
       "Invalid quantity 150: a quantity must be a multiple of 100"},
      {"a multiple of a decimal step",
       [](OrderFields& f) {
         // In binary the quotient falls just short of 3 but stays within the tolerance, so the
         // order passes.
         f.quantity = 0.3;
         f.quantity_step = 0.1;
       },
       ""},
      {"limit without a price", [](OrderFields& f) { f.limit_price.reset(); }, "A LIMIT order needs a price"},
      {"limit price 0", [](OrderFields& f) { f.limit_price = 0.0; },
       "Invalid price 0: a price must be a number above 0"},
      {"limit price negative", [](OrderFields& f) { f.limit_price = -150.25; },
       "Invalid price -150.25: a price must be a number above 0"},
      {"limit price NaN", [](OrderFields& f) { f.limit_price = kNan; },
       "Invalid price nan: a price must be a number above 0"},
      {"limit price infinite", [](OrderFields& f) { f.limit_price = kInf; },
       "Invalid price inf: a price must be a number above 0"},
      {"market without a price",
       [](OrderFields& f) {
         // A MARKET order needs no price, so removing the limit price leaves it valid.
         f.order_type = "MARKET";
         f.limit_price.reset();
       },
       ""},
      {"stop market without a stop",
       [](OrderFields& f) {
         // The limit price is removed so that the missing stop is the only fault.
         f.order_type = "STOP_MARKET";
         f.limit_price.reset();
       },
       "A STOP order needs a stop price"},
      {"stop limit without a stop", [](OrderFields& f) { f.order_type = "STOP_LIMIT"; },
       "A STOP order needs a stop price"},
      {"stop limit without a price",
       [](OrderFields& f) {
         // The stop price is given and the limit price is missing; the limit check runs first, so
         // it names the fault.
         f.order_type = "STOP_LIMIT";
         f.limit_price.reset();
         f.stop_price = 9.5;
       },
       "A LIMIT order needs a price"},
      {"stop price negative",
       [](OrderFields& f) {
         // The stop price is checked only after the type's required prices are present.
         f.order_type = "STOP_MARKET";
         f.stop_price = -1.0;
       },
       "Invalid stop price -1: a price must be a number above 0"},
      {"stop price NaN",
       [](OrderFields& f) {
         // The limit price from good_limit is valid, so only the stop price's NaN is reported.
         f.order_type = "STOP_LIMIT";
         f.stop_price = kNan;
       },
       "Invalid stop price nan: a price must be a number above 0"},
      {"stop limit with both",
       [](OrderFields& f) {
         f.order_type = "STOP_LIMIT";
         f.stop_price = 9.5;
       },
       ""},
      // A price that is no price shows something upstream went wrong, whatever the type.
      {"market with a negative price",
       [](OrderFields& f) {
         // The price is refused even though a MARKET order would drop it, because a negative price
         // points to a fault upstream.
         f.order_type = "MARKET";
         f.limit_price = -1.0;
       },
       "Invalid price -1: a price must be a number above 0"},
  };
  for (const auto& c : cases) {
    OrderFields f = good_limit();
    c.change(f);
    auto r = OrderRequest::check(f);
    // An empty expected refusal marks a case that must pass.
    if (*c.refusal == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->symbol(), f.symbol) << c.name;
      // Comparing through the *_text functions checks that parsing and writing agree both ways.
      EXPECT_EQ(side_text(r->side()), f.side) << c.name;
      EXPECT_EQ(order_type_text(r->type()), f.order_type) << c.name;
      EXPECT_EQ(time_in_force_text(r->time_in_force()), f.time_in_force) << c.name;
      // Exact equality holds because check copies the quantity unchanged.
      EXPECT_EQ(r->quantity(), f.quantity) << c.name;
      EXPECT_EQ(r->account(), f.account) << c.name;
      EXPECT_EQ(r->instrument_id(), f.instrument_id) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.refusal) << c.name;
    }
  }
}

// A price goes with the types that take it and only with them: the broker never sees a limit on a
// market order or a stop on a limit order.
TEST(OrderRequest, PricesGoOnlyWithTheTypesThatTakeThem) {
  struct Case {
    const char* type;
    std::optional<double> limit, stop;
  };
  // Every type receives both prices (limit 10.0, stop 9.0), and `limit` and `stop` hold what must
  // remain.
  for (const auto& c : {Case{"MARKET", std::nullopt, std::nullopt}, Case{"LIMIT", 10.0, std::nullopt},
                        Case{"STOP_MARKET", std::nullopt, 9.0}, Case{"STOP_LIMIT", 10.0, 9.0}}) {
    // Also checks that an absent account and a CLOSING position effect pass through unchanged.
    auto r = OrderRequest::check(
        OrderFields{std::nullopt, "AAPL", "SELL", c.type, 5, 10.0, 9.0, "GTC", "CLOSING", std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << c.type << ": " << r.error();
    EXPECT_EQ(r->limit_price(), c.limit) << c.type;
    EXPECT_EQ(r->stop_price(), c.stop) << c.type;
    // CLOSING must come through for every order type.
    EXPECT_EQ(r->position_effect(), "CLOSING");
  }
}

TEST(OrderRequest, CloseFractionsAndPositionCloses) {
  // 2.0 is accepted because check has no upper bound.
  for (double good : {1.0, 0.5, 0.01, 2.0}) EXPECT_TRUE(CloseFraction::check(good)) << good;
  const std::pair<double, const char*> bad[] = {
      {0.0, "Invalid fraction 0: a close takes a fraction above 0 (1 closes the whole position)"},
      {-1.0, "Invalid fraction -1: a close takes a fraction above 0 (1 closes the whole position)"},
      {kNan, "Invalid fraction nan: a close takes a fraction above 0 (1 closes the whole position)"},
      {kInf, "Invalid fraction inf: a close takes a fraction above 0 (1 closes the whole position)"},
  };
  // Each bad value must fail, so calling error() on the result is valid here.
  for (const auto& [fraction, refusal] : bad) EXPECT_EQ(CloseFraction::check(fraction).error(), refusal);

  // The account is passed but not checked; it is only stored.
  EXPECT_TRUE(PositionCloseRequest::check("ACC-1", "P-1", "AAPL"));
  EXPECT_EQ(PositionCloseRequest::check("ACC-1", "", "AAPL").error(),
            "No position code given: a close names the position");
  // The symbol is a single space, which counts as blank, while the absent account is accepted.
  EXPECT_EQ(PositionCloseRequest::check(std::nullopt, "P-1", " ").error(),
            "No symbol given: a close names the position's symbol");

  // A request sized on one account is refused once another is current; either side unknown is no change.
  EXPECT_EQ(account_change_refusal("ACC-1", "ACC-2"),
            "The account changed to ACC-2 while the request for ACC-1 was under way: nothing was sent");
  // The same account on both sides is no change.
  EXPECT_FALSE(account_change_refusal("ACC-1", "ACC-1"));
  // An absent asked account means the request was not tied to one, so nothing is refused.
  EXPECT_FALSE(account_change_refusal(std::nullopt, "ACC-2"));
  // An unknown current account cannot show a change, so nothing is refused.
  EXPECT_FALSE(account_change_refusal("ACC-1", std::nullopt));
}

}  // namespace
}  // namespace corvex
