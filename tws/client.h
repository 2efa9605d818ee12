#pragma once
// The TWS API client that the rest of the program holds: one connection to TWS or IB Gateway,
// shared by reference. Blocking threads and coroutines use it alike: requests return a stream of
// their answers (tws/stream.h) that can be read with a time limit, without waiting, or awaited.
//
// Letting go of the last reference closes the connection; every stream still open then ends, so a
// thread blocked on one returns. Streams do not keep the connection open.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tws/connection.h"
#include "tws/messages.h"
#include "tws/stream.h"

namespace corvex {

class TwsClient {
 public:
  template <class Item>
  using Result = std::expected<tws::Stream<Item>, tws::TwsError>;

  // Blocking; "host:port". A refused client id shows in the error's text as TWS's error 326, or,
  // when TWS just drops the connection, as "early eof".
  static std::expected<std::shared_ptr<TwsClient>, tws::TwsError> connect(std::string_view address,
                                                                          std::int32_t client_id,
                                                                          const tws::ConnectOptions& options = {});
  // The same on the runtime's blocking pool, for coroutines.
  static boost::asio::awaitable<std::expected<std::shared_ptr<TwsClient>, tws::TwsError>> async_connect(
      std::string address, std::int32_t client_id, tws::ConnectOptions options = {});

  ~TwsClient();
  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;

  int server_version() const { return conn_->server_version(); }
  std::int32_t client_id() const { return conn_->client_id(); }
  std::string connection_time() const { return conn_->connection_time(); }
  // The login's accounts as TWS listed them at connect.
  std::vector<std::string> managed_accounts() const { return conn_->managed_accounts(); }
  bool is_connected() const { return conn_->is_open(); }
  // Why the connection ended ("" while it is open).
  std::string close_reason() const { return conn_->close_reason(); }
  // Closes the connection now, also while calls hold this client: their waits end as on a lost
  // connection, and TWS is free to give the client id to the next connection.
  void close() { conn_->close(); }

  // The next order id: the counter's value, raised by one atomically, so concurrent callers never
  // share one. Seeded by TWS at connect. Nothing once the ids are used up (see kOrderIdLimit).
  std::optional<std::int32_t> next_order_id() { return conn_->take_order_id(); }
  std::int32_t peek_order_id() const { return conn_->peek_order_id(); }
  static constexpr std::int32_t kOrderIdLimit = tws::Connection::kOrderIdLimit;

  // ---- orders ----
  // Sends the order and returns; TWS's answers arrive on order_updates().
  std::expected<void, tws::TwsError> place_order(std::int32_t order_id, const tws::Contract& contract,
                                                 const tws::Order& order);
  // The order's statuses and errors from now on.
  Result<tws::CancelReply> cancel_order(std::int32_t order_id, std::string_view manual_cancel_time = {});
  // Every order message this client receives from now on: open orders, statuses, executions,
  // commission reports and order notices (errors with an order id or none).
  Result<tws::OrderUpdate> order_updates();
  // The open orders of every client and of TWS itself, up to OpenOrderEnd. One download at a time:
  // a second caller waits up to `wait_for_turn` for the first to finish.
  Result<tws::OpenOrdersItem> all_open_orders(std::chrono::milliseconds wait_for_turn = std::chrono::seconds(30));

  // ---- account ----
  // Every position of every account of the login, then PositionEnd; one request at a time.
  Result<tws::PositionsItem> positions(std::chrono::milliseconds wait_for_turn = std::chrono::seconds(30));
  // Rows, then AccountSummaryEnd; updates follow until the stream goes (which cancels it).
  Result<tws::AccountSummaryItem> account_summary(std::string_view group, std::string_view tags);
  // P&L updates of the account until the stream goes.
  Result<tws::PnlItem> pnl(std::string_view account, std::string_view model_code = {});

  // ---- contracts ----
  Result<tws::SymbolSamplesItem> matching_symbols(std::string_view pattern);
  // Details, then ContractDetailsEnd.
  Result<tws::ContractDetailsItem> contract_details(const tws::Contract& contract);

  // ---- market data ----
  Result<tws::MarketDataItem> market_data(const tws::Contract& contract, std::string_view generic_ticks,
                                          bool snapshot = false);
  Result<tws::DepthItem> market_depth(const tws::Contract& contract, std::int32_t rows, bool smart_depth);
  // tick_type: "Last", "AllLast", "BidAsk" or "MidPoint".
  Result<tws::TickByTickItem> tick_by_tick(const tws::Contract& contract, std::string_view tick_type,
                                           std::int32_t number_of_ticks = 0, bool ignore_size = false);

 private:
  explicit TwsClient(std::shared_ptr<tws::Connection> conn) : conn_(std::move(conn)) {}

  std::shared_ptr<tws::Connection> conn_;
};

}  // namespace corvex
