#pragma once
// The one interface through which the application talks to its broker.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/broker/broker_event.h"
#include "core/broker/core_error.h"
#include "core/broker/event_channel.h"
#include "core/broker/order_request.h"
#include "core/broker/request_id.h"
#include "core/model/records.h"
#include "core/state/app_state.h"

namespace corvex {

template <class T>
using BrokerResult = std::expected<T, CoreError>;

// Every operation blocks and may run on any worker thread, several at once: implementations guard
// their own mutable parts. The order of the declarations below is the order of the slots.
class Broker {
 public:
  virtual ~Broker() = default;

  // Orders and closes are taken only checked (order_request.h). A request sized on an account that
  // is no longer the broker's current one is refused, and nothing is sent.
  // `id`: made by new_request_id of this broker, once per order.
  virtual BrokerResult<std::string> place_order(const OrderRequest& order, const RequestId& id) = 0;
  // The same with an id made for it here.
  BrokerResult<std::string> place_order(const OrderRequest& order) {
    auto id = new_request_id();
    if (!id) return std::unexpected(std::move(id.error()));
    return place_order(order, *id);
  }
  // The id of an order about to be placed. It does not block (no request leaves).
  virtual BrokerResult<RequestId> new_request_id() = 0;
  virtual BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) = 0;
  virtual BrokerResult<std::string> close_position(const PositionCloseRequest& close) = 0;
  virtual BrokerResult<std::vector<SymbolMatch>> search_symbol(std::string_view query) = 0;
  virtual BrokerResult<Instrument> get_instrument(std::string_view symbol) = 0;
  virtual BrokerResult<void> switch_account(std::string_view account_id) = 0;
  // The broker's own stream made another account current, and the screen shows it now: requests
  // that name an account (orders, closes) name this one from now on. Nothing is sent.
  virtual void follow_account(std::string_view /*account_id*/) {}
  virtual BrokerResult<void> subscribe_quotes(std::span<const std::string> symbols) = 0;
  virtual BrokerResult<void> subscribe_depth(std::span<const std::string> add, std::span<const std::string> remove) = 0;
  virtual BrokerResult<void> subscribe_time_and_sales(std::span<const std::string> add,
                                                      std::span<const std::string> remove) = 0;
  virtual BrokerResult<std::vector<Position>> get_positions() = 0;
  virtual BrokerResult<std::vector<Order>> get_orders() = 0;
  virtual std::string broker_name() const = 0;  // "dxtrade" or "ibkr"
  // Whether the orders a new connection lists hold the day's finished orders (filled, cancelled,
  // rejected) as well as the working ones: only then does a request missing from them show that
  // it never reached the broker. A broker that lists its open orders alone says nothing of a
  // request it filled meanwhile.
  virtual bool lists_finished_orders() const { return true; }
  virtual BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) = 0;
  virtual BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                  std::string_view destination) = 0;
  virtual BrokerResult<void> accept_short_locate(std::string_view locate_id) = 0;
  virtual BrokerResult<void> decline_short_locate(std::string_view locate_id) = 0;
  virtual void disconnect() = 0;
};

// The back end's streaming threads. They end on their own (stop flag, closed stream, receiver
// gone); destroying the handle waits for them.
using StreamThreads = std::vector<std::jthread>;

struct EventStream {
  EventReceiver events;
  StreamThreads threads;
};

// The result of connecting a back end.
struct ConnectedBroker {
  AppState state;                  // everything learnt while connecting, already applied
  // When a back end that asks for its positions asked for those in `state`: they include the fills
  // it had heard of by then, and maybe none of those its orders in `state` report (asked for
  // later). Absent: pushed figures, which include every fill of the orders reported with them.
  std::optional<std::chrono::steady_clock::time_point> positions_asked_at;
  // Every list of orders received while connecting, in arrival order. The state above keeps only
  // each order's last version; the order log is to have all of them.
  std::vector<BrokerEvent::Orders> order_updates;
  std::shared_ptr<Broker> broker;  // shared by the application and every operation in flight
  // One-shot: creates the event channel, starts the streaming thread(s) and hands back the
  // receiving end. It owns what the threads need (for example the open socket).
  std::move_only_function<EventStream()> start_events;
};

}  // namespace corvex
