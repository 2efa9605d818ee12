#pragma once
// The broker-neutral picture of one broker connection, and the rules that turn broker events into it.
//
// Positions and orders are kept for the current account only. Lists that arrive while no account is
// current are parked per account and applied when an account becomes current; lists of another
// account are dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broker/broker_event.h"
#include "core/json/json_out.h"
#include "core/model/records.h"
#include "core/state/order_index.h"

namespace corvex {

struct AppState {
  std::optional<Account> current_account;
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;  // of the current account
  std::vector<Position> positions;        // of the current account
  std::vector<Order> orders;              // of the current account
  std::vector<Instrument> instruments;
  std::map<std::string, PriceQuote> prices;  // every figure in them a sane one (market_values.h)
  bool connected = false;
  std::string status = "Disconnected";
  std::vector<ShortLocateRequest> short_locate_requests;
  // Not shown to the user interface.
  std::vector<std::string> short_locate_destinations;
  std::map<std::string, AccountMetrics> metrics_by_account;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  std::map<std::string, std::vector<Position>> pending_positions;
  std::map<std::string, std::vector<Order>> pending_orders;
  // A listing of the current account's orders asked of a broker that answers on its stream: the
  // keys of every order named since it was asked. An order that moved after the listing was asked
  // is named so, whether or not the broker's list (perhaps made before) has it.
  struct OrderListing {
    std::uint64_t id = 0;
    std::set<std::string, std::less<>> named;
    bool heard = false;  // the answer came: an empty list of the account, or one restating a held order
    bool operator==(const OrderListing&) const = default;
  };
  std::optional<OrderListing> order_listing;
  std::uint64_t order_listings_asked = 0;

  // Applies one event; true when what the user interface shows may have changed.
  bool apply(BrokerEvent event);

  std::optional<std::string> current_account_id() const;
  // True for an empty id, when no account is current, or when the id is the current account's.
  bool applies_to_current_account(std::string_view account_id) const;
  // True when the user's settings name a default stock route for the current account.
  bool user_has_stock_route() const;

  // The broker was asked for the current account's whole order list, which it answers on its
  // stream. Returns the listing's id; a later one replaces it, an account change drops it.
  std::uint64_t begin_order_listing();
  // The answer is in: every order the state holds as not final, named by no order list since the
  // listing was asked, is no longer listed by the broker. It is shown with an unknown outcome until
  // the broker names it again. Returns those orders as now shown; nothing when the listing was
  // replaced or dropped, or no order list came at all.
  std::vector<Order> end_order_listing(std::uint64_t id);
  // The listing will not be answered (the broker was not reached, or gave its list otherwise).
  void drop_order_listing(std::uint64_t id);

  bool operator==(const AppState&) const = default;

 private:
  bool apply_event(BrokerEvent::Accounts& e);
  bool apply_event(BrokerEvent::AccountSwitched& e);
  bool apply_event(BrokerEvent::AccountMetrics& e);
  bool apply_event(BrokerEvent::Orders& e);
  bool apply_event(BrokerEvent::Positions& e);
  bool apply_event(BrokerEvent::Instruments& e);
  bool apply_event(BrokerEvent::PriceUpdate& e);
  bool apply_event(BrokerEvent::ShortLocateDestinations& e);
  bool apply_event(BrokerEvent::ShortLocateUpdate& e);
  bool apply_event(BrokerEvent::OrderRejection& e);
  bool apply_event(BrokerEvent::DefaultRoutes& e);
  bool apply_event(BrokerEvent::UserSettings& e);
  bool apply_event(BrokerEvent::Depth&) { return false; }
  bool apply_event(BrokerEvent::Trade&) { return false; }
  bool apply_event(BrokerEvent::Heartbeat&) { return false; }
  void fill_position_symbols(std::vector<Position>& list) const;
  void note_order_list(const std::vector<Order>& list);
  void forget_orders();

  OrderIndex order_index_;  // of `orders`
};

// The ten members the user interface sees, as compact JSON text in declared order.
void write_app_state(json::JsonOut& out, const AppState& state);
std::string serialize_app_state(const AppState& state);
// The same members as a dynamic value (keys in byte order when written).
nlohmann::json trading_state_to_value(const AppState& state);

}  // namespace corvex
