#pragma once
// The back end's three event threads. The position-polling thread (the one whose handle the start
// function returns) starts the order-stream and P&L threads and then polls positions; the order
// stream turns TWS's order messages into Orders events; the P&L thread turns each P&L update into
// AccountMetrics, and follows an account switch with a new P&L subscription. Each ends on the back end's stop flag (the P&L thread: when its subscription
// ends, which disconnect brings about), when the receiver of the events is gone, when the client
// is gone, or when the connection to TWS has ended.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/mappings.h"
#include "tws/messages.h"
#include "tws/stream.h"

namespace corvex::ibkr {

class IbkrBroker;

// What the start function holds until it is called.
struct EventStartState {
  tws::Stream<tws::OrderUpdate> order_updates;
  tws::Stream<tws::PnlItem> pnl;
  std::shared_ptr<IbkrBroker> broker;
  std::shared_ptr<std::atomic<bool>> shutdown;
  // The account the P&L subscription is for: a switch made before the threads start is caught up.
  std::string pnl_account;
};

// Creates the event channel and starts the position-polling thread.
EventStream start_ibkr_events(EventStartState state);

void run_ibkr_position_polling(std::stop_token stop, EventSender tx, EventStartState state);
void run_ibkr_order_stream(EventSender tx, tws::Stream<tws::OrderUpdate> updates, std::shared_ptr<IbkrBroker> broker,
                           std::shared_ptr<std::atomic<bool>> shutdown);
void run_ibkr_pnl_stream(EventSender tx, tws::Stream<tws::PnlItem> pnl, std::string pnl_account,
                         std::shared_ptr<IbkrBroker> broker);

// The order stream's memory: the last open-order record and the last status of each order, and
// every order reported so far, of every account, in its latest form. Orders are told apart by
// their key (OrderKey), not by the order id alone.
//
// The trading state replaces the account's whole order list with each Orders event, so every
// event carries the complete list of the active account (orders_of); the order log gets only the
// order that changed, which on_update returns.
class OrderStreamState {
 public:
  // Starts from the orders connect read, with the records they were built from: TWS sends them
  // again (with every download of the open orders) and they must not count as changes.
  // `own_client_id`: this connection's API client id; TWS's errors name its orders by number only.
  explicit OrderStreamState(std::vector<KeyedOrder> known_orders, std::int64_t own_client_id = 0);
  // This connection sends an order: its own record of it stands in for TWS's open-order record
  // until that comes, so that a rejection TWS sends before any record still shows as a row.
  // Nothing is reported.
  void on_sent(const tws::OpenOrder& order);
  // The order in its new form when this update changed it, or nothing: a status of an order whose
  // open-order record has not come yet is kept until it comes; a record that repeats what was
  // reported (TWS sends an order's open-order record and its status for one change, and repeats
  // them) changes nothing; executions, commission reports and notices change nothing. An error that
  // rejects one of this connection's orders makes it "REJECTED" with TWS's text as its reason,
  // whatever status follows short of a final one.
  std::optional<Order> on_update(const tws::OrderUpdate& update);
  // Every order reported so far that belongs to the account, in the order first seen.
  std::vector<Order> orders_of(std::string_view account_id) const;

  // A download of the open orders, begun when mark() said `since`, read into the same memory as the
  // stream's updates: the orders it lists take their downloaded form; an order still open by the
  // memory, unchanged since the download began and not listed is no longer open at TWS: since its
  // end is unknown it is shown with an unknown outcome (kOutcomeUnknown, kNoLongerListed) until TWS
  // names it again, never as working. Finished orders stay: the list is the session's orders, open
  // and finished. The orders that changed.
  std::vector<Order> on_download(const std::vector<KeyedOrder>& list, std::uint64_t since);
  // Counts the changes, so that a download can tell what changed while it ran.
  std::uint64_t mark() const { return changes_; }

 private:
  // Where an order came from: the order stream, or a list of the open orders (at connect, or a
  // download).
  enum class From { Stream, List };
  // TWS's records carry no time of their own. An order first seen on the stream was made then (TWS
  // tells of a new order, whoever placed it, as it takes it): that moment is its time of issue. One
  // first seen in a list was made at a time nobody can tell, and has none. An order keeps the time
  // it was first given.
  std::optional<Order> report(const OrderKey& key, Order order, From from);
  // The order from its records, with the rejection TWS gave for it.
  Order shown(const OrderKey& key, const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status) const;

  std::int64_t own_client_id_ = 0;
  std::map<OrderKey, std::string> rejections_;

  std::map<OrderKey, tws::OpenOrder> open_order_cache_;
  std::map<OrderKey, tws::OrderStatus> order_status_cache_;
  std::vector<KeyedOrder> reported_;
  std::map<OrderKey, std::uint64_t> changed_at_;
  std::uint64_t changes_ = 0;
};

}  // namespace corvex::ibkr
