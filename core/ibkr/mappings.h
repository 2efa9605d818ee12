#pragma once
// The Interactive Brokers back end's conversions between the TWS client's records and the
// broker-neutral trading records. Pure functions: no input/output, no locks, no failure.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/records.h"
#include "tws/messages.h"

namespace corvex::ibkr {

// TWS's order status as the trading records spell it: "PENDING", "WORKING", "FILLED",
// "CANCELLED", "REJECTED", or any other text upper-cased.
std::string map_ibkr_order_status(std::string_view status);

// Which order a TWS record speaks of. Order ids are counted per API client, and every order
// entered in TWS itself carries id 0 until it is bound, so the id alone can name several orders:
// an API order is its client and id, an order with id 0 is TWS's permanent id.
struct OrderKey {
  std::int64_t client_id = 0;
  std::int32_t order_id = 0;
  std::int64_t perm_id = 0;

  auto operator<=>(const OrderKey&) const = default;
};
OrderKey order_key(std::int32_t order_id, std::int64_t client_id, std::int64_t perm_id);
inline OrderKey order_key(const tws::OpenOrder& o) { return order_key(o.order_id, o.client_id, o.perm_id); }
inline OrderKey order_key(const tws::OrderStatus& s) { return order_key(s.order_id, s.client_id, s.perm_id); }

// The text that names an order to the windows and comes back with a cancel: "4000:17" for order 17
// of API client 4000, "perm:900001" for an order entered in TWS and not yet bound to a client. Two
// clients' orders 17 never share it.
std::string order_chain_id(const OrderKey& key);
// The key that text names, or nothing for a text of another form.
std::optional<OrderKey> parse_order_chain_id(std::string_view text);

// One open order, with the last status TWS reported for it when there is one.
Order map_ibkr_order(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status);

// An account of the login; paper money exactly when its id starts with "DU".
Account map_ibkr_account(std::string_view account_id);

// One row of TWS's positions answer.
Position map_ibkr_position(const tws::PositionData& row);

// How this back end describes every instrument it trades to TWS: a US stock routed by SMART.
struct StockContract {
  std::string symbol;
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::optional<std::string> primary_exchange;
  std::optional<std::string> trading_class;

  bool operator==(const StockContract&) const = default;
};

// The symbol exactly as given: no trimming, no change of case.
StockContract ibkr_stock_contract(std::string_view symbol);
// The client's contract record for it: security type "STK", every other field left unset.
tws::Contract to_tws_contract(const StockContract& contract);

// "STK" -> "Stock", …; an unknown type T -> Other("T").
std::string security_type_name(std::string_view sec_type);

}  // namespace corvex::ibkr
