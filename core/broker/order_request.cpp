/*
 * Turns a command's raw fields into checked trade requests and writes their parts back as text.
 * OrderRequest::check parses side, type and time in force from their exact upper-case texts,
 * bounds the quantity and its step, then requires and tests the prices the type takes, returning
 * the first reason it meets. The *_text functions invert those parsers, so text() and every
 * refusal use the same words check accepts. CloseFraction, PositionCloseRequest and
 * account_change_refusal refuse in words the same way, for closes and for an account that changed
 * mid-request.
 */
#include "core/broker/order_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvex {

namespace {

// Matching is exact and case-sensitive: "buy" or "Buy" gives nullopt, and check refuses it.
std::optional<OrderSide> side_of(std::string_view text) {
  if (text == "BUY") return OrderSide::Buy;
  if (text == "SELL") return OrderSide::Sell;
  return std::nullopt;
}

std::optional<OrderType> type_of(std::string_view text) {
  if (text == "MARKET") return OrderType::Market;
  if (text == "LIMIT") return OrderType::Limit;
  if (text == "STOP_MARKET") return OrderType::StopMarket;
  if (text == "STOP_LIMIT") return OrderType::StopLimit;
  return std::nullopt;
}

std::optional<TimeInForce> tif_of(std::string_view text) {
  if (text == "DAY") return TimeInForce::Day;
  if (text == "GTC") return TimeInForce::Gtc;
  if (text == "GTX") return TimeInForce::Gtx;
  if (text == "IOC") return TimeInForce::Ioc;
  return std::nullopt;
}

// Refuses NaN and both infinities as well as 0 and negatives. It judges prices and also decides
// whether a quantity step is applied at all.
bool usable_price(double v) { return std::isfinite(v) && v > 0.0; }

// An empty text counts as blank too, because find_first_not_of on an empty view returns npos.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether `quantity` is a whole number of `step`, allowing for what decimal fractions leave in
// binary (0.3 of 0.1).
bool whole_number_of(double quantity, double step) {
  // For 0.3 of 0.1 the quotient is 2.9999999999999996 and rounds to 3; the gap of about 4e-16 is
  // within 1e-9 * max(1, 3), so it counts as whole. The tolerance grows with the unit count, so it
  // stays relative for large quantities.
  const double units = quantity / step;
  return std::fabs(units - std::round(units)) <= 1e-9 * std::max(1.0, units);
}

}  // namespace

std::string_view side_text(OrderSide side) { return side == OrderSide::Buy ? "BUY" : "SELL"; }

std::string_view order_type_text(OrderType type) {
  switch (type) {
    case OrderType::Market: return "MARKET";
    case OrderType::Limit: return "LIMIT";
    case OrderType::StopMarket: return "STOP_MARKET";
    case OrderType::StopLimit: return "STOP_LIMIT";
  }
  // Reached only if `type` holds a value outside the four enumerators, which the switch covers.
  return "MARKET";
}

std::string_view time_in_force_text(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::Day: return "DAY";
    case TimeInForce::Gtc: return "GTC";
    case TimeInForce::Gtx: return "GTX";
    case TimeInForce::Ioc: return "IOC";
  }
  return "DAY";
}

bool takes_limit_price(OrderType type) { return type == OrderType::Limit || type == OrderType::StopLimit; }
bool takes_stop_price(OrderType type) { return type == OrderType::StopMarket || type == OrderType::StopLimit; }

// Fixed notation gives the shortest text that reads back the same value, e.g. 10.01 gives "10.01"
// and 1e9 gives "1000000000". NaN fails both comparisons and goes to the general form, giving
// "nan"; -0.0 equals 0.0, takes the fixed branch and prints "-0".
std::string amount_text(double v) {
  char buf[64];
  // Plain decimals for every amount a trader types; the exponent form only for the absurd ones.
  const bool plain = v == 0.0 || (std::fabs(v) >= 1e-6 && std::fabs(v) < 1e15);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  // Gives "?" instead of throwing when the conversion does not fit the buffer.
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

// The checks run in a fixed order (symbol, side, type, time in force, quantity, step, limit price,
// stop price), and only the first failure is reported.
std::expected<OrderRequest, std::string> OrderRequest::check(OrderFields f) {
  if (blank(f.symbol)) return std::unexpected("No symbol given: an order needs a symbol");
  const auto side = side_of(f.side);
  if (!side) return std::unexpected("Invalid side " + f.side + ": an order is BUY or SELL");
  const auto type = type_of(f.order_type);
  if (!type)
    return std::unexpected("Unknown order type " + f.order_type +
                           ": an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT");
  const auto tif = tif_of(f.time_in_force);
  if (!tif) return std::unexpected("Unknown time in force " + f.time_in_force + ": an order is DAY, GTC, GTX or IOC");
  // The isfinite test catches NaN, which would pass both comparisons; -0.0 fails `<= 0.0`.
  if (!std::isfinite(f.quantity) || f.quantity <= 0.0 || f.quantity >= kQuantityBound)
    return std::unexpected("Invalid quantity " + amount_text(f.quantity) +
                           ": a quantity must be a number above 0 and below " + amount_text(kQuantityBound));
  // A step of 0, a negative step or a NaN step is ignored rather than divided by. Example: 150
  // with step 100 gives 1.5 units, which rounds to 2 and is off by 0.5, so it is refused.
  if (f.quantity_step && usable_price(*f.quantity_step) && !whole_number_of(f.quantity, *f.quantity_step)) {
    // Only a step of exactly 1.0 gets the whole-shares wording.
    if (*f.quantity_step == 1.0)
      return std::unexpected("Invalid quantity " + amount_text(f.quantity) + ": whole shares only");
    return std::unexpected("Invalid quantity " + amount_text(f.quantity) + ": a quantity must be a multiple of " +
                           amount_text(*f.quantity_step));
  }
  // A price given for a type that takes none would be dropped silently by the broker; one that is
  // no price at all is refused wherever it was given, as it shows that something upstream is wrong.
  if (takes_limit_price(*type) && !f.limit_price) return std::unexpected("A LIMIT order needs a price");
  if (f.limit_price && !usable_price(*f.limit_price))
    return std::unexpected("Invalid price " + amount_text(*f.limit_price) + ": a price must be a number above 0");
  if (takes_stop_price(*type) && !f.stop_price) return std::unexpected("A STOP order needs a stop price");
  if (f.stop_price && !usable_price(*f.stop_price))
    return std::unexpected("Invalid stop price " + amount_text(*f.stop_price) + ": a price must be a number above 0");

  OrderRequest r;
  r.account_ = std::move(f.account);
  r.symbol_ = std::move(f.symbol);
  r.side_ = *side;
  r.type_ = *type;
  r.quantity_ = f.quantity;
  // A valid price that the type does not take is dropped here, so a MARKET request never carries a
  // limit price.
  if (takes_limit_price(*type)) r.limit_price_ = f.limit_price;
  if (takes_stop_price(*type)) r.stop_price_ = f.stop_price;
  r.tif_ = *tif;
  r.position_effect_ = std::move(f.position_effect);
  r.instrument_id_ = std::move(f.instrument_id);
  return r;
}

// Each price appears only when the type takes it, because check dropped the rest.
std::string OrderRequest::text() const {
  std::string out = std::string(side_text(side_)) + " " + amount_text(quantity_) + " " + symbol_ + " " +
                    std::string(order_type_text(type_));
  if (limit_price_) out += " @ " + amount_text(*limit_price_);
  if (stop_price_) out += " stop " + amount_text(*stop_price_);
  return out;
}

// There is no upper bound: 2.0 passes, and any value of 1 or more closes the whole position.
std::expected<CloseFraction, std::string> CloseFraction::check(double fraction) {
  if (!std::isfinite(fraction) || fraction <= 0.0)
    return std::unexpected("Invalid fraction " + amount_text(fraction) +
                           ": a close takes a fraction above 0 (1 closes the whole position)");
  return CloseFraction(fraction);
}

std::expected<PositionCloseRequest, std::string> PositionCloseRequest::check(std::optional<std::string> account,
                                                                             std::string position_code,
                                                                             std::string symbol) {
  // The account is not checked and may be absent.
  if (blank(position_code)) return std::unexpected("No position code given: a close names the position");
  if (blank(symbol)) return std::unexpected("No symbol given: a close names the position's symbol");
  PositionCloseRequest r;
  r.account_ = std::move(account);
  r.position_code_ = std::move(position_code);
  r.symbol_ = std::move(symbol);
  return r;
}

std::optional<std::string> account_change_refusal(const std::optional<std::string>& asked,
                                                  const std::optional<std::string>& current) {
  // An empty `asked` counts as unknown. Only two known accounts that differ give a refusal, e.g.
  // ACC-1 asked while ACC-2 is current.
  if (!asked || !current || asked->empty() || *asked == *current) return std::nullopt;
  return "The account changed to " + *current + " while the request for " + *asked +
         " was under way: nothing was sent";
}

}  // namespace corvex
