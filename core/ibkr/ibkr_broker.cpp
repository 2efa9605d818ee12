#include "core/ibkr/ibkr_broker.h"

#include <algorithm>
#include <limits>

#include "core/diag/diag.h"
#include "core/ibkr/answers.h"
#include "core/ibkr/event_threads.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/mappings.h"
#include "core/state/app_state.h"
#include "tws/wire.h"

namespace corvex::ibkr {

namespace {

// The client id is kept across the connects of the process: TWS tells the orders of its API
// clients apart by client id only, so a new id at each connect would make every order placed
// before a reconnect another client's, which this program could no longer cancel. It moves on to
// the next id only where keeping it cannot work: TWS refused it (another program uses it), or a
// connection of this process that still holds it has not closed yet.
struct ClientIds {
  std::mutex m;
  std::uint32_t offset = 0;
  std::map<std::int32_t, std::weak_ptr<TwsClient>> open;  // the clients this process made, by id
};
ClientIds& client_ids() {
  static ClientIds ids;
  return ids;
}

std::int32_t choose_client_id(std::uint32_t configured) {
  auto& ids = client_ids();
  std::lock_guard lk(ids.m);
  for (;;) {
    const auto id = static_cast<std::int32_t>(configured + ids.offset);
    // Held while its connection is open: a client a call still holds after its connection closed
    // holds no id at TWS.
    auto it = ids.open.find(id);
    if (it == ids.open.end()) return id;
    if (auto client = it->second.lock(); !client || !client->is_connected()) return id;
    ++ids.offset;
  }
}

void note_client(std::int32_t id, const std::shared_ptr<TwsClient>& client) {
  auto& ids = client_ids();
  std::lock_guard lk(ids.m);
  std::erase_if(ids.open, [](const auto& entry) { return entry.second.expired(); });
  ids.open[id] = client;
}

// TWS refused the id (its error 326, client id in use): the next connect takes the next one.
void note_refused(std::uint32_t configured, std::int32_t id) {
  auto& ids = client_ids();
  std::lock_guard lk(ids.m);
  if (static_cast<std::int32_t>(configured + ids.offset) == id) ++ids.offset;
}

// Only TWS's refusal moves the id on: its error 326, or the connection closed after our API start
// and before TWS answered it (as TWS refuses some clients an id in use, without a word). A
// connection that ends before that says nothing about the id, and neither does one its transport
// ended: behind the tunnel, every failure of the tunnel, its TLS or its QUIC looks like TWS
// closing (a refused key or server, a reset or refused stream, a failed handshake, a connection
// lost after TWS's first word), and only the tunnel can tell. Taking the next id on each of those
// would burn ids on every retry, and an id once left behind strands the orders placed under it.
// The code, not the text: a text can carry anything its sender put in it.
bool refuses_client_id(const tws::TwsError& e, const TransportFailed& transport_failed) {
  if (e.code == 326) return true;
  return e.refuses_client_id() && !(transport_failed && transport_failed());
}

// TWS's refusal of a cancel because the order is already on its way out: another cancel of it
// was accepted before, by this program or in TWS.
bool already_being_cancelled(const tws::TwsError& e) {
  return (e.code == 10148 || e.code == 161) && e.message.find("PendingCancel") != std::string::npos;
}

constexpr std::string_view kRejectedHint =
    " \xE2\x80\x94 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
    "TWS is running and API connections are enabled.";
constexpr std::string_view kNotRunningHint = " \xE2\x80\x94 is TWS/Gateway running and accepting API connections?";

CoreError config_error(std::string text) { return CoreError::config(std::move(text)); }

// "10 s", "0.25 s": a wait as the user reads it.
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (auto rest = ms % 1000; rest != 0) {
    std::string frac = std::to_string(rest);
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " s";
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// "+17", "-5", "2147483647": an optional sign and decimal digits within 32 bits; nothing else.
std::optional<std::int32_t> parse_order_id(std::string_view text) {
  auto v = tws::parse_int(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

}  // namespace

std::string connect_failure_text(std::string_view address, std::int32_t client_id, std::string_view error_text) {
  std::string hint;
  if (error_text.find("fill whole buffer") != std::string_view::npos ||
      error_text.find("connection reset") != std::string_view::npos)
    hint = kRejectedHint;
  else if (error_text.find("Connection refused") != std::string_view::npos ||
           error_text.find("No connection") != std::string_view::npos)
    hint = kNotRunningHint;
  return "Failed to connect to TWS/Gateway at " + std::string(address) + " (client_id=" + std::to_string(client_id) +
         "): " + std::string(error_text) + hint;
}

std::int32_t client_id_offset() {
  auto& ids = client_ids();
  std::lock_guard lk(ids.m);
  return static_cast<std::int32_t>(ids.offset);
}

std::string unconfirmed_cancel_text(std::chrono::milliseconds waited) {
  return "Cancel sent to TWS, not confirmed within " + seconds_text(waited) + ": check the orders before sending again";
}

std::expected<ConnectedBroker, CoreError> connect(const Config& config, const TransportFailed& transport_failed) {
  return IbkrBroker::connect(config, {}, transport_failed);
}

IbkrBroker::IbkrBroker(std::shared_ptr<TwsClient> client, std::string active_account, IbkrTimings timings,
                       std::vector<KeyedOrder> known_orders)
    : client_(std::move(client)),
      active_account_(std::move(active_account)),
      timings_(std::move(timings)),
      client_id_(client_ ? client_->client_id() : 0),
      orders_(std::move(known_orders), client_id_) {}

std::optional<BrokerEvent> IbkrBroker::order_update(const tws::OrderUpdate& update) {
  const std::string account = active_account();
  std::lock_guard lk(orders_m_);
  auto changed = orders_.on_update(update);
  if (!changed) return std::nullopt;
  BrokerEvent::Orders event{account, orders_.orders_of(account)};
  event.changed = std::vector<Order>{std::move(*changed)};
  return BrokerEvent{std::move(event)};
}

std::expected<ConnectedBroker, CoreError> IbkrBroker::connect(const Config& config, const IbkrTimings& timings,
                                                              const TransportFailed& transport_failed) {
  const std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
  const auto configured = static_cast<std::uint32_t>(config.broker.client_id.value_or(2001));
  const auto client_id = choose_client_id(configured);
  write_stderr_line("[ibkr] connecting to " + address + " with client_id=" + std::to_string(client_id));

  auto connected = TwsClient::connect(address, client_id, timings.connect);
  if (!connected) {
    if (refuses_client_id(connected.error(), transport_failed)) note_refused(configured, client_id);
    return std::unexpected(config_error(connect_failure_text(address, client_id, connected.error().text())));
  }
  std::shared_ptr<TwsClient> client = std::move(*connected);
  note_client(client_id, client);
  write_stderr_line("[ibkr] connected successfully (server_version=" + std::to_string(client->server_version()) + ")");

  const auto accounts = client->managed_accounts();
  if (accounts.empty()) return std::unexpected(config_error("No managed accounts returned by TWS"));
  std::string chosen = accounts.front();
  if (const auto& wanted = config.account.id; wanted && !wanted->empty()) {
    if (std::find(accounts.begin(), accounts.end(), *wanted) != accounts.end())
      chosen = *wanted;
    else  // trading on another account than the one configured must not go unnoticed
      write_stderr_line("[ibkr] warning: the configured account " + *wanted +
                        " is not among the accounts TWS manages for this login (" + joined(accounts) + "); using " +
                        chosen + " instead");
  }

  std::vector<Account> account_list;
  account_list.reserve(accounts.size());
  for (const auto& id : accounts) account_list.push_back(map_ibkr_account(id));
  AppState state;
  state.apply(BrokerEvent::Accounts{std::move(account_list), map_ibkr_account(chosen)});
  if (!config.account.allow_live && state.current_account && state.current_account->paperMoney != true)
    return std::unexpected(CoreError::live_account_guard(state.current_account->id, state.current_account->paperMoney));

  // A TWS that completed the handshake may still answer nothing more. The first reads share one
  // bounded wait, and without positions and open orders the connection is not shown as live: an
  // empty account would be taken for the real one.
  const auto first_reads_until = Clock::now() + timings.reply_timeout;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(first_reads_until - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  auto unanswered = [&](const char* what) {
    std::string text = "TWS/Gateway at " + address + " accepted the connection but did not answer the request for " +
                       what;
    text += client->is_connected() ? " within " + seconds_text(timings.reply_timeout) : ": " + client->close_reason();
    return std::unexpected(config_error(std::move(text)));
  };
  // Asked for before the open orders: a fill those report may be missing from these.
  const auto positions_asked_at = std::chrono::steady_clock::now();
  auto positions = fetch_ibkr_positions(client, chosen, left());
  if (!positions) return unanswered("positions");
  if (!positions->empty()) state.apply(BrokerEvent::Positions{chosen, std::move(*positions)});
  auto open = fetch_ibkr_open_order_list(client, left());
  if (!open) return unanswered("open orders");
  std::vector<KeyedOrder> known_orders = std::move(*open);
  if (auto orders = orders_of_account(known_orders, chosen); !orders.empty())
    state.apply(BrokerEvent::Orders{chosen, std::move(orders)});
  if (auto metrics = fetch_ibkr_account_summary(client, chosen, left()))
    state.apply(BrokerEvent::AccountMetrics{*metrics, chosen});

  auto updates = client->order_updates();
  if (!updates) return std::unexpected(config_error("Failed to start order update stream: " + updates.error().text()));
  auto pnl = client->pnl(chosen);
  if (!pnl) return std::unexpected(config_error("Failed to start P&L stream: " + pnl.error().text()));

  // The connection is up: the state says so, as every back end's first state does.
  state.connected = true;
  state.status = "Connected";
  auto broker = std::make_shared<IbkrBroker>(std::move(client), chosen, timings, std::move(known_orders));
  EventStartState start{std::move(*updates), std::move(*pnl), broker, broker->shutdown_flag(), chosen};
  ConnectedBroker out;
  out.state = std::move(state);
  out.positions_asked_at = positions_asked_at;
  out.broker = broker;
  out.start_events = [start = std::move(start)]() mutable { return start_ibkr_events(std::move(start)); };
  return out;
}

BrokerResult<std::shared_ptr<TwsClient>> IbkrBroker::lock_ibkr_client() const {
  std::lock_guard lk(client_m_);
  if (!client_) return std::unexpected(config_error("IBKR client disconnected"));
  return client_;
}

std::string IbkrBroker::active_account() const {
  std::shared_lock lk(account_m_);
  return active_account_;
}

BrokerResult<RequestId> IbkrBroker::new_request_id() {
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  const auto id = (*client)->next_order_id();
  if (!id)
    return std::unexpected(config_error(
        "Failed to place order: no order id left on this connection (TWS's next order id is " +
        std::to_string((*client)->peek_order_id()) + "; this program uses ids below " +
        std::to_string(TwsClient::kOrderIdLimit) + "): reset the API order id sequence in TWS"));
  return *RequestId::of(order_chain_id(OrderKey{client_id_, *id, 0}));
}

BrokerResult<std::string> IbkrBroker::place_order(const OrderRequest& request) {
  // What the order asks for is checked before an id of the connection is spent on it.
  if (auto order = tws_order(request); !order) return std::unexpected(std::move(order.error()));
  return Broker::place_order(request);
}

BrokerResult<std::string> IbkrBroker::place_order(const OrderRequest& request, const RequestId& request_id) {
  const tws::Contract contract = to_tws_contract(ibkr_stock_contract(request.symbol()));
  auto checked = tws_order(request);
  if (!checked) return std::unexpected(std::move(checked.error()));
  tws::Order order = std::move(*checked);
  // The order goes on the account it was sized on, or not at all. The account is read and named
  // in the order under one lock, so a switch cannot come between.
  {
    std::shared_lock lk(account_m_);
    if (auto changed = account_change_refusal(request.account(), active_account_))
      return std::unexpected(CoreError::refused(*changed));
    order.account = active_account_;
  }
  return send_order(request_id, contract, order);
}

BrokerResult<tws::Order> IbkrBroker::tws_order(const OrderRequest& request) {
  tws::Order order;
  order.action = std::string(side_text(request.side()));
  order.total_quantity = request.quantity();
  switch (request.type()) {
    case OrderType::Market:
      order.order_type = "MKT";
      break;
    case OrderType::Limit:
      order.order_type = "LMT";
      order.lmt_price = request.limit_price();
      break;
    default:
      return std::unexpected(config_error("Unsupported order type: " + std::string(order_type_text(request.type()))));
  }
  // Each time in force as asked, or none: an order good till the extended hours sent as a day
  // order would not work when it was meant to.
  switch (request.time_in_force()) {
    case TimeInForce::Day: order.tif = "DAY"; break;
    case TimeInForce::Gtc: order.tif = "GTC"; break;
    case TimeInForce::Ioc: order.tif = "IOC"; break;
    default:
      return std::unexpected(
          config_error("Unsupported time in force: " + std::string(time_in_force_text(request.time_in_force()))));
  }
  // Sized on another account than the one orders now go to: not sent (checked again, under the
  // account's lock, as the order is named).
  {
    std::shared_lock lk(account_m_);
    if (auto changed = account_change_refusal(request.account(), active_account_))
      return std::unexpected(CoreError::refused(*changed));
  }
  return order;
}

BrokerResult<std::string> IbkrBroker::send_order(const RequestId& request_id, const tws::Contract& contract,
                                                 const tws::Order& order) {
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  // The id is one this connection handed out (new_request_id): another's names no order of ours.
  const auto key = parse_order_chain_id(request_id.text());
  if (!key || key->client_id != client_id_ || key->order_id <= 0 || key->perm_id != 0)
    return std::unexpected(CoreError::refused("The order's id is not one of this connection's: nothing was sent"));
  const std::int32_t id = key->order_id;
  {
    tws::OpenOrder sent;
    sent.order_id = id;
    sent.client_id = client_id_;
    sent.contract = contract;
    sent.order = order;
    sent.status = "PendingSubmit";
    std::lock_guard lk(orders_m_);
    orders_.on_sent(sent);
  }
  // The listener exists before the order leaves, so TWS's first answer cannot be missed.
  auto updates = (*client)->order_updates();
  if (!updates) return std::unexpected(config_error("Failed to place order: " + updates.error().text()));
  if (auto sent = (*client)->place_order(id, contract, order); !sent)
    return std::unexpected(config_error("Failed to place order: " + sent.error().text()));
  return await_acknowledgement(**client, *updates, id);
}

BrokerResult<std::string> IbkrBroker::await_acknowledgement(TwsClient& client, tws::Stream<tws::OrderUpdate>& updates,
                                                            std::int32_t id) {
  const std::string number = std::to_string(id);
  // TWS lists the open orders of every API client, each numbered by its own client: only the
  // client's id and the order's together name this order in that list.
  const std::string chain = order_chain_id(OrderKey{client_id_, id, 0});
  const auto deadline = Clock::now() + timings_.place_ack_timeout;
  // TWS answered with the order inactive: not working, rejected as a rule, the reason coming in an
  // error of its own, which is awaited (to the same bound) to be told.
  bool inactive = false;
  for (;;) {
    auto update = next_before(updates, deadline);
    if (!update && inactive)
      return std::unexpected(CoreError::rejected("TWS refused the order: it reports it inactive (not working)"));
    if (!update) {
      // The order left; whether TWS took it is not known. Saying so keeps the trader from
      // sending it again blindly.
      if (update.error() == rt::RecvError::Timeout)
        return std::unexpected(CoreError::outcome_unknown("Order sent to TWS, not acknowledged within " +
                                                          seconds_text(timings_.place_ack_timeout) +
                                                          ": check the orders before sending again",
                                                          chain));
      return std::unexpected(CoreError::outcome_unknown("Order sent to TWS, connection lost before TWS acknowledged it (" +
                                                        client.close_reason() + "): check the orders before sending again",
                                                        chain));
    }
    if (auto* open = std::get_if<tws::OpenOrder>(&*update)) {
      if (open->order_id == id && open->client_id == client_id_) {
        if (open->status != "Inactive") break;
        inactive = true;
      }
    } else if (auto* status = std::get_if<tws::OrderStatus>(&*update)) {
      if (status->order_id == id && status->client_id == client_id_) {
        if (status->status != "Inactive") break;
        inactive = true;
      }
    } else if (auto* error = std::get_if<tws::TwsError>(&*update)) {
      if (error->id == id && !error->is_notice())
        return std::unexpected(CoreError::rejected("TWS refused the order: " + error->text()));
    }
  }
  return "Order " + number + " submitted";
}

BrokerResult<std::string> IbkrBroker::cancel_order(std::string_view, std::string_view order_chain_id) {
  // Which order: TWS lets a client cancel only its own orders, by their number, so an order of
  // another client is refused here rather than sent as a number that names this client's order of
  // that number. A bare number names this connection's own order.
  std::int32_t id = 0;
  if (auto key = parse_order_chain_id(order_chain_id)) {
    if (key->order_id == 0)
      return std::unexpected(config_error("This order was entered in TWS and belongs to no API client: cancel it in TWS"));
    if (key->client_id != client_id_)
      return std::unexpected(
          config_error("This order was placed by another program connected to TWS, not by this one: cancel it in TWS"));
    id = key->order_id;
  } else if (auto plain = parse_order_id(order_chain_id)) {
    id = *plain;
  } else {
    return std::unexpected(config_error("Invalid order ID: " + std::string(order_chain_id)));
  }
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  // Each cancel of an order is numbered as it leaves, under one lock, so TWS's answers (which come
  // in the order the cancels arrived) can be told apart when two are under way.
  std::uint64_t my_number = 0;
  std::optional<tws::Stream<tws::CancelReply>> replies;
  {
    std::lock_guard lk(cancels_m_);
    auto opened = (*client)->cancel_order(id, "");
    if (!opened) {
      if (auto it = cancels_.find(id); it != cancels_.end() && it->second.in_flight == 0) cancels_.erase(it);
      return std::unexpected(config_error("Failed to cancel order: " + opened.error().text()));
    }
    replies.emplace(std::move(*opened));
    auto& track = cancels_[id];
    my_number = ++track.sent;
    ++track.in_flight;
  }
  auto result = await_cancel(**client, *replies, id, my_number);
  {
    std::lock_guard lk(cancels_m_);
    if (auto it = cancels_.find(id); it != cancels_.end() && --it->second.in_flight == 0) cancels_.erase(it);
  }
  return result;
}

BrokerResult<std::string> IbkrBroker::await_cancel(TwsClient& client, tws::Stream<tws::CancelReply>& replies,
                                                   std::int32_t id, std::uint64_t my_number) {
  // Only TWS's status says the order is no longer working; until then it may still fill, so
  // anything short of that status is reported as a failure and the order is shown as it was.
  const auto deadline = Clock::now() + timings_.cancel_timeout;
  std::uint64_t pending_refusals = 0;
  for (;;) {
    auto reply = next_before(replies, deadline);
    if (!reply) {
      // The cancel left: whether TWS acted on it is not known, and the order may be gone or
      // still working.
      if (reply.error() == rt::RecvError::Timeout)
        return std::unexpected(CoreError::outcome_unknown(unconfirmed_cancel_text(timings_.cancel_timeout)));
      const std::string why = client.is_connected() ? "TWS ended the answer without a word" : client.close_reason();
      return std::unexpected(CoreError::outcome_unknown("Cancel sent to TWS, connection lost before TWS confirmed it (" + why +
                                                        "): check the orders before sending again"));
    }
    if (auto* status = std::get_if<tws::OrderStatus>(&*reply)) {
      // Another client's order of the same number says nothing about this one.
      if (status->client_id != client_id_) continue;
      if (status->status == "Cancelled" || status->status == "ApiCancelled") break;
      continue;  // PendingCancel and the like: not yet
    }
    // Notices, TWS's "order cancelled" text included, come beside the status that confirms.
    const auto& error = std::get<tws::TwsError>(*reply);
    if (error.is_notice()) continue;
    if (already_being_cancelled(error)) {
      // Such a refusal answers this cancel or one sent after it; refusals beyond the number of
      // later cancels include this one's own.
      std::uint64_t later = 0;
      {
        std::lock_guard lk(cancels_m_);
        if (auto it = cancels_.find(id); it != cancels_.end()) later = it->second.sent - my_number;
      }
      if (++pending_refusals > later) return "The order is already being cancelled";
      continue;
    }
    // TWS refused the cancel (the order is filled, unknown, or past cancelling).
    return std::unexpected(CoreError::rejected("TWS refused the cancel: " + error.text()));
  }
  return "Order " + std::to_string(id) + " cancelled";
}

BrokerResult<std::string> IbkrBroker::close_position(const PositionCloseRequest& close) {
  return std::unexpected(config_error("Use close_symbol_position for " + close.symbol() + " instead"));
}

BrokerResult<std::vector<SymbolMatch>> IbkrBroker::search_symbol(std::string_view query) {
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  auto failed = [](const std::string& why) { return std::unexpected(config_error("Symbol search failed: " + why)); };
  auto answer = (*client)->matching_symbols(query);
  if (!answer) return failed(answer.error().text());
  const tws::SymbolSamples* samples = nullptr;
  std::optional<tws::SymbolSamplesItem> item;
  const auto deadline = Clock::now() + timings_.reply_timeout;
  while (!samples) {
    auto next = next_before(*answer, deadline);
    if (!next) {
      // The answer ended without a word (the connection went): nothing was found.
      if (next.error() == rt::RecvError::Closed) return std::vector<SymbolMatch>{};
      return failed("no answer from TWS within " + std::to_string(timings_.reply_timeout.count()) + " ms");
    }
    item = std::move(*next);
    if (auto* error = std::get_if<tws::TwsError>(&*item)) {
      if (error->is_notice()) continue;  // a warning about the request; its answer still comes
      return failed(error->text());
    }
    samples = &std::get<tws::SymbolSamples>(*item);
  }
  std::vector<SymbolMatch> out;
  for (const auto& d : samples->descriptions) {
    SymbolMatch match;
    match.id = std::to_string(d.contract.con_id);
    match.name = d.contract.symbol;
    if (!d.contract.description.empty()) match.description = d.contract.description;
    match.type = security_type_name(d.contract.sec_type);
    // The answer names only the primary exchange; the contract itself is routed by SMART.
    match.exchange = "SMART";
    out.push_back(std::move(match));
  }
  return out;
}

BrokerResult<Instrument> IbkrBroker::get_instrument(std::string_view symbol) {
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  auto failed = [](const std::string& why) { return std::unexpected(config_error("Contract details failed: " + why)); };
  auto answer = (*client)->contract_details(to_tws_contract(ibkr_stock_contract(symbol)));
  if (!answer) return failed(answer.error().text());
  std::vector<tws::ContractDetails> details;
  const auto deadline = Clock::now() + timings_.reply_timeout;
  for (bool done = false; !done;) {
    auto item = next_before(*answer, deadline);
    if (!item) {
      if (item.error() == rt::RecvError::Timeout)
        return failed("no complete answer from TWS within " + std::to_string(timings_.reply_timeout.count()) + " ms");
      return failed((*client)->is_connected() ? "the answer ended early" : (*client)->close_reason());
    }
    if (auto* error = std::get_if<tws::TwsError>(&*item)) {
      if (error->is_notice()) continue;
      return failed(error->text());
    }
    if (auto* d = std::get_if<tws::ContractDetails>(&*item))
      details.push_back(std::move(*d));
    else
      done = true;
  }
  if (details.empty()) return std::unexpected(config_error("No contract found for " + std::string(symbol)));
  const auto& d = details.front();
  Instrument i;
  i.id = std::to_string(d.contract.con_id);
  i.symbol = d.contract.symbol;
  i.description = d.contract.description.empty() ? d.long_name : d.contract.description;
  i.type = security_type_name(d.contract.sec_type);
  i.currency = d.contract.currency;
  if (!d.trading_hours.empty()) {
    std::string hours;
    for (const auto& h : d.trading_hours) hours += (hours.empty() ? "" : "; ") + h;
    i.tradingHours = hours;
  }
  if (d.min_tick > 0) i.priceIncrement = d.min_tick;
  if (auto m = tws::parse_double(d.contract.multiplier)) i.multiplier = *m;
  return i;
}

// The threads follow: the order stream and the position polling read the account at each update
// and poll; the P&L thread notices the switch and subscribes to the new account's P&L. An account
// TWS does not list for the login is refused: the screen would go on naming the old account while
// showing the (empty) positions and orders of the other.
BrokerResult<void> IbkrBroker::switch_account(std::string_view account_id) {
  if (auto client = lock_ibkr_client()) {
    const auto managed = (*client)->managed_accounts();
    if (std::find(managed.begin(), managed.end(), account_id) == managed.end())
      return std::unexpected(config_error("Account " + std::string(account_id) +
                                          " is not among the accounts TWS manages for this login (" +
                                          joined(managed) + ")"));
  }
  std::unique_lock lk(account_m_);
  active_account_ = std::string(account_id);
  ++switches_;
  return {};
}

std::pair<std::string, std::uint64_t> IbkrBroker::active_account_and_switches() const {
  std::shared_lock lk(account_m_);
  return {active_account_, switches_};
}

BrokerResult<void> IbkrBroker::subscribe_quotes(std::span<const std::string>) { return {}; }
BrokerResult<void> IbkrBroker::subscribe_depth(std::span<const std::string>, std::span<const std::string>) {
  return {};
}
BrokerResult<void> IbkrBroker::subscribe_time_and_sales(std::span<const std::string>, std::span<const std::string>) {
  return {};
}
BrokerResult<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) { return {}; }

BrokerResult<std::vector<Position>> IbkrBroker::get_positions() {
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  auto positions = fetch_ibkr_positions(*client, active_account(), timings_.reply_timeout);
  if (!positions) return std::unexpected(config_error("Failed to fetch positions: " + positions.error()));
  return std::move(*positions);
}

// The session's orders of the active account, open and finished, the same list the order stream's
// events carry, brought up to date by a fresh download of the open orders.
BrokerResult<std::vector<Order>> IbkrBroker::get_orders() {
  auto client = lock_ibkr_client();
  if (!client) return std::unexpected(client.error());
  std::uint64_t since = 0;
  {
    std::lock_guard lk(orders_m_);
    since = orders_.mark();
  }
  auto list = fetch_ibkr_open_order_list(*client, timings_.reply_timeout);
  if (!list) return std::unexpected(config_error("Failed to fetch open orders: " + list.error()));
  const std::string account = active_account();
  std::lock_guard lk(orders_m_);
  (void)orders_.on_download(*list, since);
  return orders_.orders_of(account);
}

BrokerResult<void> IbkrBroker::request_short_locate(std::string_view, std::int64_t, std::string_view) {
  return std::unexpected(CoreError::http("Short locate not supported"));
}
BrokerResult<void> IbkrBroker::accept_short_locate(std::string_view) {
  return std::unexpected(CoreError::http("Short locate not supported"));
}
BrokerResult<void> IbkrBroker::decline_short_locate(std::string_view) {
  return std::unexpected(CoreError::http("Short locate not supported"));
}

void IbkrBroker::disconnect() {
  write_stderr_line("[ibkr] disconnect: setting shutdown flag");
  shutdown_->store(true);
  std::shared_ptr<TwsClient> gone;
  {
    std::lock_guard lk(client_m_);
    gone = std::move(client_);
    client_.reset();
  }
  const bool had_client = gone != nullptr;
  // Closed now, not when the last call under way lets go of it: a reconnect meanwhile would find
  // the client id still held and take the next one for good, leaving the orders placed under this
  // one to another client. The calls under way end as on a lost connection.
  if (gone) gone->close();
  gone.reset();
  if (had_client)
    write_stderr_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  else
    write_stderr_line("[ibkr] disconnect: client already gone");
}

}  // namespace corvex::ibkr
