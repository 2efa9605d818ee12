/*
 * TwsClient is a thin layer over one shared Connection: each call encodes its request with the
 * server version agreed at connect, then either sends it and returns (place_order) or registers a
 * stream under a route kind and key, so the Connection's reader knows where the answers go. Keyed
 * requests first take a fresh request id from the connection, and that id appears in the request,
 * in the cancel message and as the route key. A cancel payload handed to the stream is sent when
 * the stream goes. Destroying the client closes the connection.
 */
#include "tws/client.h"

#include "runtime/blocking_pool.h"
#include "tws/encode.h"

namespace corvex {

using namespace tws;

namespace {

// A request keyed by its id: encodes request and cancel, then opens the stream.
template <class Item>
TwsClient::Result<Item> keyed(Connection& conn, std::int32_t id, Payload request, std::optional<Payload> cancel) {
  // If either payload fails to encode, the encoder's error is returned before a route is
  // registered, so nothing is sent; the request id already taken is not given back.
  if (!request) return std::unexpected(request.error());
  std::optional<std::string> undo;
  // A missing cancel means the request has none (matching symbols, contract details), but a cancel
  // that failed to encode fails the whole request.
  if (cancel) {
    if (!*cancel) return std::unexpected(cancel->error());
    undo = std::move(**cancel);
  }
  // Keyed by the request id under RouteKind::Request, so every decoded answer whose req_id equals
  // id reaches this stream; the undo text goes out when the stream's registration is destroyed.
  return conn.open_stream<Item>(RouteKind::Request, id, std::move(*request), std::move(undo));
}

}  // namespace

std::expected<std::shared_ptr<TwsClient>, TwsError> TwsClient::connect(std::string_view address,
                                                                       std::int32_t client_id,
                                                                       const ConnectOptions& options) {
  // Connection::open blocks until the handshake ends or its overall limit passes, and it closes
  // the connection itself on failure, so only the error is passed on here.
  auto conn = std::make_shared<Connection>();
  if (auto opened = conn->open(address, client_id, options); !opened) return std::unexpected(opened.error());
  // Built with new because the constructor is private, which make_shared could not reach.
  return std::shared_ptr<TwsClient>(new TwsClient(std::move(conn)));
}

boost::asio::awaitable<std::expected<std::shared_ptr<TwsClient>, TwsError>> TwsClient::async_connect(
    std::string address, std::int32_t client_id, ConnectOptions options) {
  // The job owns copies of its arguments because it runs on a pool thread after this coroutine has
  // suspended; the address is a std::string so it outlives the caller's text.
  auto job = [address = std::move(address), client_id, options] { return connect(address, client_id, options); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Closing ends every stream still open, so threads blocked on them return even though streams do
// not hold the connection.
TwsClient::~TwsClient() { conn_->close(); }

std::expected<void, TwsError> TwsClient::place_order(std::int32_t order_id, const Contract& contract,
                                                     const Order& order) {
  // The order's fields are encoded for the server version negotiated in the handshake; send
  // refuses once the connection is no longer open.
  auto payload = encode_place_order(conn_->server_version(), order_id, contract, order);
  if (!payload) return std::unexpected(payload.error());
  return conn_->send(std::move(*payload));
}

TwsClient::Result<CancelReply> TwsClient::cancel_order(std::int32_t order_id, std::string_view manual_cancel_time) {
  auto payload = encode_cancel_order(conn_->server_version(), order_id, manual_cancel_time);
  if (!payload) return std::unexpected(payload.error());
  // Routed by order id (RouteKind::OrderId), so OrderStatus messages and errors carrying this id
  // reach it; no cancel is sent when this stream goes.
  return conn_->open_stream<CancelReply>(RouteKind::OrderId, order_id, std::move(*payload), std::nullopt);
}

TwsClient::Result<OrderUpdate> TwsClient::order_updates() {
  // No payload and no cancel: the stream only taps order messages the reader already receives.
  return conn_->open_stream<OrderUpdate>(RouteKind::OrderListener, 0, std::nullopt, std::nullopt);
}

TwsClient::Result<OpenOrdersItem> TwsClient::all_open_orders(std::chrono::milliseconds wait_for_turn) {
  auto payload = encode_req_all_open_orders();
  // RouteKind::OpenOrders with a wait: add_route lets only one such route exist at a time, so a
  // second download waits up to wait_for_turn for the first stream to go.
  return conn_->open_stream<OpenOrdersItem>(RouteKind::OpenOrders, 0, std::move(*payload), std::nullopt,
                                            wait_for_turn);
}

TwsClient::Result<PositionsItem> TwsClient::positions(std::chrono::milliseconds wait_for_turn) {
  // Exclusive like all_open_orders; dropping the stream sends the positions cancel.
  return conn_->open_stream<PositionsItem>(RouteKind::Positions, 0, *encode_req_positions(), *encode_cancel_positions(),
                                           wait_for_turn);
}

TwsClient::Result<AccountSummaryItem> TwsClient::account_summary(std::string_view group, std::string_view tags) {
  // The id is taken once so the request, its cancel and the route key all carry the same number.
  const auto id = conn_->take_request_id();
  return keyed<AccountSummaryItem>(*conn_, id, encode_req_account_summary(id, group, tags),
                                   encode_cancel_account_summary(id));
}

TwsClient::Result<PnlItem> TwsClient::pnl(std::string_view account, std::string_view model_code) {
  const auto id = conn_->take_request_id();
  return keyed<PnlItem>(*conn_, id, encode_req_pnl(conn_->server_version(), id, account, model_code),
                        encode_cancel_pnl(id));
}

TwsClient::Result<SymbolSamplesItem> TwsClient::matching_symbols(std::string_view pattern) {
  const auto id = conn_->take_request_id();
  return keyed<SymbolSamplesItem>(*conn_, id, encode_req_matching_symbols(conn_->server_version(), id, pattern),
                                  std::nullopt);
}

TwsClient::Result<ContractDetailsItem> TwsClient::contract_details(const Contract& contract) {
  const auto id = conn_->take_request_id();
  return keyed<ContractDetailsItem>(*conn_, id, encode_req_contract_data(conn_->server_version(), id, contract),
                                    std::nullopt);
}

TwsClient::Result<MarketDataItem> TwsClient::market_data(const Contract& contract, std::string_view generic_ticks,
                                                         bool snapshot) {
  const auto id = conn_->take_request_id();
  return keyed<MarketDataItem>(*conn_, id,
                               encode_req_mkt_data(conn_->server_version(), id, contract, generic_ticks, snapshot),
                               encode_cancel_mkt_data(id));
}

TwsClient::Result<DepthItem> TwsClient::market_depth(const Contract& contract, std::int32_t rows, bool smart_depth) {
  const auto id = conn_->take_request_id();
  // The version is read once so request and cancel are encoded against the same value.
  const int v = conn_->server_version();
  return keyed<DepthItem>(*conn_, id, encode_req_mkt_depth(v, id, contract, rows, smart_depth),
                          encode_cancel_mkt_depth(v, id, smart_depth));
}

TwsClient::Result<TickByTickItem> TwsClient::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                          std::int32_t number_of_ticks, bool ignore_size) {
  const auto id = conn_->take_request_id();
  return keyed<TickByTickItem>(
      *conn_, id,
      encode_req_tick_by_tick(conn_->server_version(), id, contract, tick_type, number_of_ticks, ignore_size),
      encode_cancel_tick_by_tick(id));
}

}  // namespace corvex
