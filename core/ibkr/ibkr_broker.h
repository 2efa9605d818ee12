#pragma once
// The Interactive Brokers back end: the Broker interface over our TWS client. Connect builds the
// first trading state from TWS's accounts, positions, open orders and account summary; three
// threads then report positions (polled), orders and P&L as broker events.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker/broker.h"
#include "core/config/core_config.h"
#include "core/ibkr/event_threads.h"
#include "core/ibkr/fetch.h"
#include "tws/client.h"

namespace corvex::ibkr {

// Every wait of the back end, so that tests can run it in a fraction of its real time.
struct IbkrTimings {
  // TWS is asked for its clock every 5 s; 15 s without a byte from it ends the connection, and with
  // it every thread of the back end, as a dropped socket does.
  tws::ConnectOptions connect{.keepalive_interval = std::chrono::milliseconds(5000),
                              .silence_limit = std::chrono::milliseconds(15000)};
  // Answers to one request: a fetch, a symbol search, contract details. At connect, the first
  // positions, open orders and account summary share one such wait.
  std::chrono::milliseconds reply_timeout{15000};
  // TWS's confirmation of a cancel.
  std::chrono::milliseconds cancel_timeout{10000};
  // TWS's first word on a placed order (its open-order record or its status): until then the
  // order's fate is unknown, and saying "submitted" would invite nobody to check.
  std::chrono::milliseconds place_ack_timeout{5000};
  // Positions are polled this often; the polling thread looks at its stop flag every poll_step.
  std::chrono::milliseconds poll_period{10000};
  std::chrono::milliseconds poll_step{1000};
  // The order stream sleeps this long when nothing is waiting.
  std::chrono::milliseconds order_idle{100};
  // How often the P&L thread, waiting for an update, checks that its receiver is still there and
  // whether the account was switched (it then subscribes to the new account's P&L).
  std::chrono::milliseconds receiver_check{200};
};

// Whether the way to TWS (a tunnel) ended the connection by a failure of its own since the connect
// began. Behind a tunnel, its failures and TWS closing on a client look the same to the client.
using TransportFailed = std::function<bool()>;

class IbkrBroker final : public Broker {
 public:
  // Blocking: connects to TWS or IB Gateway, builds the first state and returns the broker with
  // the one-shot start of its event threads. The client id is the configured one (2001 by
  // default) plus the process's client-id offset: reconnects keep the id, so the orders this
  // program placed stay its own to cancel. The offset grows only when TWS refused the id, or when
  // a connection of this process still holds it: a connection that `transport_failed` says its
  // transport ended was refused nothing.
  static std::expected<ConnectedBroker, CoreError> connect(const Config& config, const IbkrTimings& timings = {},
                                                           const TransportFailed& transport_failed = nullptr);

  // `known_orders`: the open orders connect read, the start of the session's order list.
  IbkrBroker(std::shared_ptr<TwsClient> client, std::string active_account, IbkrTimings timings,
             std::vector<KeyedOrder> known_orders = {});

  // Checks what the order asks for before it takes an id of the connection.
  BrokerResult<std::string> place_order(const OrderRequest& order);
  BrokerResult<std::string> place_order(const OrderRequest& order, const RequestId& id) override;
  // The next order id of this connection, as the chain text its orders are listed under.
  BrokerResult<RequestId> new_request_id() override;
  BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) override;
  BrokerResult<std::string> close_position(const PositionCloseRequest& close) override;
  BrokerResult<std::vector<SymbolMatch>> search_symbol(std::string_view query) override;
  BrokerResult<Instrument> get_instrument(std::string_view symbol) override;
  BrokerResult<void> switch_account(std::string_view account_id) override;
  BrokerResult<void> subscribe_quotes(std::span<const std::string> symbols) override;
  BrokerResult<void> subscribe_depth(std::span<const std::string> add, std::span<const std::string> remove) override;
  BrokerResult<void> subscribe_time_and_sales(std::span<const std::string> add,
                                              std::span<const std::string> remove) override;
  // Errors (rather than empty lists) when TWS gave no complete answer, so callers keep what they hold.
  BrokerResult<std::vector<Position>> get_positions() override;
  BrokerResult<std::vector<Order>> get_orders() override;
  std::string broker_name() const override { return "ibkr"; }
  // TWS lists the orders still open: one it filled or cancelled is in no list a connection gets.
  bool lists_finished_orders() const override { return false; }
  BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                          std::string_view destination) override;
  BrokerResult<void> accept_short_locate(std::string_view locate_id) override;
  BrokerResult<void> decline_short_locate(std::string_view locate_id) override;
  void disconnect() override;

  // A new reference to the client, or "IBKR client disconnected" once disconnect has let it go.
  BrokerResult<std::shared_ptr<TwsClient>> lock_ibkr_client() const;
  std::string active_account() const;
  // The active account with the number of switches made so far, read together.
  std::pair<std::string, std::uint64_t> active_account_and_switches() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  const IbkrTimings& timings() const { return timings_; }
  // The API client id of this connection: its orders are the ones it may cancel.
  std::int32_t client_id() const { return client_id_; }

  // One order message of the stream into the session's orders: the Orders event of the active
  // account (with the order that changed) when it changed one, else nothing.
  std::optional<BrokerEvent> order_update(const tws::OrderUpdate& update);

 private:
  // The order TWS is sent for the request, or why none is (a type or time in force TWS is not sent,
  // an account other than the active one).
  BrokerResult<tws::Order> tws_order(const OrderRequest& request);
  BrokerResult<std::string> send_order(const RequestId& request_id, const tws::Contract& contract,
                                       const tws::Order& order);
  struct CancelsOfOrder {
    int in_flight = 0;
    std::uint64_t sent = 0;  // cancels of the order sent so far, numbering each
  };
  BrokerResult<std::string> await_cancel(TwsClient& client, tws::Stream<tws::CancelReply>& replies, std::int32_t id,
                                         std::uint64_t my_number);
  BrokerResult<std::string> await_acknowledgement(TwsClient& client, tws::Stream<tws::OrderUpdate>& updates,
                                                  std::int32_t id);

  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex client_m_;
  std::shared_ptr<TwsClient> client_;
  mutable std::shared_mutex account_m_;
  std::string active_account_;
  std::uint64_t switches_ = 0;
  const IbkrTimings timings_;
  const std::int32_t client_id_;
  // The session's orders, open and finished, of every account and client, as the order stream
  // and the downloads of the open orders report them: one list for the events and for get_orders.
  mutable std::mutex orders_m_;
  OrderStreamState orders_;
  std::mutex cancels_m_;
  std::map<std::int32_t, CancelsOfOrder> cancels_;
};

// The connect for the trading commands: the configuration's broker and account sections.
std::expected<ConnectedBroker, CoreError> connect(const Config& config,
                                                  const TransportFailed& transport_failed = nullptr);

// The failure text of a TWS connect, with the hint its text calls for.
std::string connect_failure_text(std::string_view address, std::int32_t client_id, std::string_view error_text);

// What the next connect adds to the configured client id.
std::int32_t client_id_offset();

// "Cancel sent to TWS, not confirmed within 10 s: check the orders before sending again". The texts
// that reach the trader never name TWS's order numbers: the orders table shows none.
std::string unconfirmed_cancel_text(std::chrono::milliseconds waited);

}  // namespace corvex::ibkr
