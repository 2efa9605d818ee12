#pragma once
// What a broker back end reports over its event channel, in the order it learns things.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/records.h"

namespace corvex {

struct DepthExchange {
  std::string exchange;
  std::int64_t size = 0;
  bool operator==(const DepthExchange&) const = default;
};

struct DepthLevel {
  double price = 0.0;
  std::int64_t size = 0;
  std::vector<DepthExchange> exchanges;  // in the order received
  bool operator==(const DepthLevel&) const = default;
};

struct BrokerEvent {
  struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current_account;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    corvex::AccountMetrics metrics;
    std::string account_id;  // may be empty
  };
  struct Orders {
    std::string account_id;  // may be empty
    std::vector<Order> orders;
    // The orders this update changed, when the back end tells them apart from the list: only
    // these go to the order log, each under its own account. Absent: the whole list is logged,
    // under account_id.
    std::optional<std::vector<Order>> changed = std::nullopt;
    // The list holds only the orders that changed since the last one (a stream that reports each
    // order as it moves): they replace the orders of the same key in the state's list, and the
    // others stay. False: the list is the account's whole list and replaces the state's.
    bool changes_only = false;
  };
  struct Positions {
    std::string account_id;  // may be empty
    std::vector<Position> positions;
    // When a back end that asks for its positions asked for these: they include every fill it had
    // heard of by then, and none after. Absent for figures the broker pushes as they change, which
    // include every fill it reported before them.
    std::optional<std::chrono::steady_clock::time_point> asked_at = std::nullopt;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
  };
  struct PriceUpdate {
    PriceQuote quote;  // an absent figure is one this update does not carry
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
  };
  struct Depth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
  };
  struct Trade {
    std::string symbol;
    std::string exchange;  // empty when unknown
    std::int64_t time = 0;  // as the broker sent it
    double price = 0.0;
    double size = 0.0;
  };
  struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;  // account -> instrument type -> route
  };
  struct UserSettings {
    std::map<std::string, std::string> settings;
  };
  struct Heartbeat {};

  using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, PriceUpdate,
                               ShortLocateDestinations, ShortLocateUpdate, OrderRejection, Depth, Trade, DefaultRoutes,
                               UserSettings, Heartbeat>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, BrokerEvent>)
  BrokerEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: events are built from their kinds
};

}  // namespace corvex
