#pragma once
// What the program may ask a broker to trade. An order request exists only checked: its one way
// into being is OrderRequest::check, which refuses with the reason in words, and the broker's order
// operations take nothing else. So a side in the wrong letter case, a quantity of 0, -3 or a
// billion, a limit type without its price or a stop type without its stop never reach a broker,
// whichever window, hotkey or driver asked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

enum class OrderSide { Buy, Sell };
enum class OrderType { Market, Limit, StopMarket, StopLimit };
enum class TimeInForce { Day, Gtc, Gtx, Ioc };

// The texts the page and the brokers use: "BUY", "STOP_LIMIT", "GTC".
std::string_view side_text(OrderSide side);
std::string_view order_type_text(OrderType type);
std::string_view time_in_force_text(TimeInForce tif);

bool takes_limit_price(OrderType type);
bool takes_stop_price(OrderType type);

// No order asks for this many shares or more: a quantity past it is a slip of the keyboard.
inline constexpr double kQuantityBound = 10'000'000.0;

// A quantity or a price as the program's messages write it: 40, 2.5, 10.01, 1000000000.
std::string amount_text(double v);

// What a command was asked, before any of it is checked.
struct OrderFields {
  // The account the order was sized on; a broker whose current account is another one by the
  // time it would send sends nothing. Absent: the broker's current account.
  std::optional<std::string> account;
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0.0;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;  // "CLOSING" for an order that reduces a position
  std::optional<std::string> instrument_id;
  // The unit the quantity must be a whole number of (1: whole shares); absent: any amount.
  std::optional<double> quantity_step;
};

class OrderRequest {
 public:
  // The request, or the reason it may not be sent.
  static std::expected<OrderRequest, std::string> check(OrderFields fields);

  const std::optional<std::string>& account() const { return account_; }
  const std::string& symbol() const { return symbol_; }
  OrderSide side() const { return side_; }
  OrderType type() const { return type_; }
  double quantity() const { return quantity_; }  // finite, above 0, below kQuantityBound
  // Present exactly for the types that take it, and then finite and above 0.
  std::optional<double> limit_price() const { return limit_price_; }
  std::optional<double> stop_price() const { return stop_price_; }
  TimeInForce time_in_force() const { return tif_; }
  const std::optional<std::string>& position_effect() const { return position_effect_; }
  const std::optional<std::string>& instrument_id() const { return instrument_id_; }

  // "SELL 100 AAPL MARKET", "BUY 10 AAPL LIMIT @ 10.01".
  std::string text() const;

 private:
  OrderRequest() = default;
  std::optional<std::string> account_;
  std::string symbol_;
  OrderSide side_ = OrderSide::Buy;
  OrderType type_ = OrderType::Market;
  double quantity_ = 0.0;
  std::optional<double> limit_price_;
  std::optional<double> stop_price_;
  TimeInForce tif_ = TimeInForce::Day;
  std::optional<std::string> position_effect_;
  std::optional<std::string> instrument_id_;
};

// How much of a position a close asks for: above 0; 1 or more closes the whole position.
class CloseFraction {
 public:
  static std::expected<CloseFraction, std::string> check(double fraction);
  double value() const { return value_; }

 private:
  explicit CloseFraction(double v) : value_(v) {}
  double value_;
};

// The platform's own close of a whole position, by its code.
class PositionCloseRequest {
 public:
  static std::expected<PositionCloseRequest, std::string> check(std::optional<std::string> account,
                                                                std::string position_code, std::string symbol);
  const std::optional<std::string>& account() const { return account_; }
  const std::string& position_code() const { return position_code_; }
  const std::string& symbol() const { return symbol_; }

 private:
  PositionCloseRequest() = default;
  std::optional<std::string> account_;
  std::string position_code_;
  std::string symbol_;
};

// The refusal of a request sized on one account while the broker's current account is another
// one now; nothing when they agree (or either is not known).
std::optional<std::string> account_change_refusal(const std::optional<std::string>& asked,
                                                  const std::optional<std::string>& current);

}  // namespace corvex
