#pragma once
// The broker-neutral picture of one broker connection, and the rules that turn broker events into it.
//
// Positions and orders are kept for the current account only. Lists that arrive while no account is
// current are parked per account and applied when an account becomes current; lists of another
// account are dropped.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broker/broker_event.h"
#include "core/json/json_out.h"
#include "core/model/records.h"

namespace corvex {

struct AppState {
  std::optional<Account> current_account;
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;  // of the current account
  std::vector<Position> positions;        // of the current account
  std::vector<Order> orders;              // of the current account
  std::vector<Instrument> instruments;
  std::map<std::string, PriceQuote> prices;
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

  // Applies one event; true when what the user interface shows may have changed.
  bool apply(BrokerEvent event);

  std::optional<std::string> current_account_id() const;
  // True for an empty id, when no account is current, or when the id is the current account's.
  bool applies_to_current_account(std::string_view account_id) const;
  // True when the user's settings name a default stock route for the current account.
  bool user_has_stock_route() const;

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
};

// The ten members the user interface sees, as compact JSON text in declared order.
void write_app_state(json::JsonOut& out, const AppState& state);
std::string serialize_app_state(const AppState& state);
// The same members as a dynamic value (keys in byte order when written).
nlohmann::json trading_state_to_value(const AppState& state);

}  // namespace corvex
