#pragma once
// One decoded message of the DXtrade stream, and how it becomes broker events.
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broker/broker_event.h"
#include "core/dxtrade/account_wire.h"
#include "core/dxtrade/market_wire.h"
#include "core/model/records.h"

namespace corvex::dxtrade {

struct WsMessage {
  struct Accounts {
    AccountsBody body;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    corvex::AccountMetrics metrics;
    std::string account_id;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
  };
  struct Quotes {
    std::vector<PriceQuote> quotes;
  };
  struct Trades {
    std::vector<PriceQuote> quotes;
  };
  struct Summaries {
    std::vector<PriceQuote> quotes;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
  };
  struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
  };
  struct UserSettings {
    std::map<std::string, std::string> settings;
  };
  struct Ladder {
    std::vector<LadderBookWire> books;
  };
  struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> groups;
  };
  struct OrderRejections {
    std::vector<BrokerEvent::OrderRejection> rejections;
  };
  // A message of unknown type or whose body did not read: the type and the body as received.
  struct Unhandled {
    std::string type;
    nlohmann::json body;
  };

  using Variant = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes,
                               Trades, Summaries, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
                               DefaultRoutes, UserSettings, Ladder, TimeAndSale, OrderRejections, Unhandled>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, WsMessage>)
  WsMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: messages are built from their kinds
};

// The events of one message, in the order they are to be applied or sent; possibly none. Only
// ladder books of the "ORDER" model become depth; every time-and-sale print becomes one trade.
std::vector<BrokerEvent> ws_message_to_events(WsMessage message);

}  // namespace corvex::dxtrade
