// The trading commands that talk to the connected broker: orders, closes, account switch, symbol
// search, quotes, refresh, the trading state and short locates.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cctype>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/bodies.h"
#include "app/events/emit.h"
#include "app/text/normalize.h"
#include "app/trading/backend.h"
#include "app/trading/publish.h"
#include "app/trading/order_gate.h"
#include "app/trading/snapshot.h"
#include "core/diag/debug_format.h"
#include "core/diag/diag.h"
#include "core/diag/logger.h"

namespace corvex::commands {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> trading_log() { return target_logger("corvex2::trading_cmds"); }

// A broker call's result as the command's answer: the broker's text (or null), its error text, or
// the failed-task text.
template <class Result>
CommandOutcome broker_outcome(const Result& result) {
  if (!result) return failure(result.error());
  if (!*result) return failure(result->error().display());
  using Value = typename std::remove_cvref_t<decltype(**result)>;
  if constexpr (std::is_void_v<Value>) {
    return null_result();
  } else {
    std::string text;
    json::append_string(text, **result);
    return text;
  }
}

// Runs a broker call on the blocking pool and maps it to the command's answer.
template <class Call>
awaitable<CommandOutcome> broker_call(std::shared_ptr<Broker> broker, Call call) {
  auto job = [broker, call = std::move(call)]() mutable { return call(*broker); };
  co_return broker_outcome(co_await run_blocking(std::move(job)));
}

// The answer to a request that may have reached the broker and got no answer from it: as the
// orders list shows such a request, its outcome unknown.
std::string unknown_outcome_answer(const std::string& what) {
  return "The broker may have received the " + what + " and its answer is lost: check the orders before sending again";
}

// How often a request waiting for its listing looks whether it is still waiting.
constexpr std::chrono::milliseconds kListingLook{100};

// An order or close the broker took and has not listed within the gate's bound: its listing may be
// lost or late, and it counts against the position until the broker's orders show what became of
// it. The broker is asked for them, again after each bound while the request stays unlisted and a
// broker is connected. That may be a new connection: one made while the request was on its way
// listed its orders before the request was taken, and says nothing of it.
awaitable<void> ask_orders_while_unlisted(CommandContext ctx, std::shared_ptr<OrderGate> gate, std::uint64_t id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kListingLook);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (ctx.state->exiting.load() || !gate->awaiting_listing(id)) co_return;
    if (!co_await trading_broker(ctx)) co_return;
    if (std::chrono::steady_clock::now() - since < gate->unseen_bound()) continue;
    {
      // A listing under way is let finish: asking again would start another in its place.
      auto ts = co_await ctx.state->trading_state.lock();
      if (*ts && (*ts)->order_listing) continue;
    }
    co_await emit_state_update(ctx);
    since = std::chrono::steady_clock::now();
  }
}

// An order, cancel or close. It is noted while under way, so that a lost connection or a request
// the broker could not answer leaves it on screen with its outcome unknown instead of dropping it;
// an unanswered one also asks the broker for its orders again, which shows what became of it.
// `pass` is the gate's pass for the request: every request to trade passes the gate, and one the
// broker took, or that may have reached it, keeps counting as on its way.
// `row` is what was asked as an orders row, `what` names a cancel or a close ("" for an order).
// `placement`: an order's id, made before it leaves; absent for a cancel or a close of a position.
template <class Call>
awaitable<CommandOutcome> intent_call(CommandContext ctx, Order row, std::string what,
                                      std::optional<RequestId> placement, std::shared_ptr<Broker> broker, Call call,
                                      GatePass& pass) {
  auto& outcomes = ctx.state->order_outcomes;
  std::string what_asked = what.empty() ? std::string("order") : what;
  what_asked[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what_asked[0])));
  const auto id = placement ? outcomes.begin(OrderOutcomes::Placement{std::move(row), std::move(what), *placement})
                            : outcomes.begin(std::move(row), std::move(what));
  auto job = [broker, call = std::move(call)]() mutable { return call(*broker); };
  auto result = co_await run_blocking(std::move(job));
  const bool unanswered = result && !*result && result->error().kind() == CoreError::Kind::OutcomeUnknown;
  const bool unknown = !result || unanswered;
  if (!result) trading_log()->warn("the back end failed after the {} left: {}", what_asked, result.error());
  const std::string reason =
      !result ? unknown_outcome_answer(what_asked) : unanswered ? result->error().display() : std::string();
  // The answer is noted before the gate lets the request go: the same order is held by one or the
  // other at every moment, never by neither.
  const std::string request_id = unanswered ? result->error().request_id() : std::string();
  const bool rows_changed = outcomes.finish(id, unknown, reason, request_id);
  if (unknown || (result && *result)) {
    const auto at_gate = pass.id();
    pass.accepted();
    auto gate = order_gate_of(ctx.state);
    if (gate->awaiting_listing(at_gate))
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            ask_orders_while_unlisted(ctx, std::move(gate), at_gate), boost::asio::detached);
  }
  // The windows list it at once; the orders asked for again follow, however slowly they come.
  if (rows_changed) co_await emit_current_state(ctx);
  if (unanswered) co_await emit_state_update(ctx);
  // A back end that failed once the request had left gives no answer of the broker's: the request
  // is listed as of unknown outcome, and the trader reads the same, never that it was not sent.
  if (!result) co_return failure(reason);
  co_return broker_outcome(result);
}

// An order or a close by order leaves, under an id of its own: never one a request of unknown
// outcome carries, so that the broker's list of orders names one request by each id.
awaitable<CommandOutcome> place(CommandContext ctx, std::shared_ptr<Broker> broker, OrderRequest request, Order row,
                                std::string what, GatePass& pass) {
  auto request_id = ctx.state->order_outcomes.fresh_request_id([&] { return broker->new_request_id(); });
  if (!request_id) co_return failure(request_id.error().display());
  auto call = [r = std::move(request), id = *request_id](Broker& b) { return b.place_order(r, id); };
  co_return co_await intent_call(ctx, std::move(row), std::move(what), *request_id, broker, std::move(call), pass);
}

// An order as the orders list shows it before the broker has numbered it.
Order asked_row(std::optional<std::string> account, std::string symbol, std::string side, std::string type,
                double quantity, std::optional<double> price, std::string tif) {
  Order row;
  row.account = std::move(account);
  row.instrument = std::move(symbol);
  row.side = std::move(side);
  row.type = std::move(type);
  row.quantity = quantity;
  row.limitPrice = price;
  row.tif = std::move(tif);
  return row;
}

const Instrument* instrument_named(const AppState& state, const std::string& symbol) {
  for (const auto& i : state.instruments)
    if (i.symbol && *i.symbol == symbol) return &i;
  return nullptr;
}

std::optional<std::string> instrument_id_for(const AppState& state, const std::string& symbol) {
  const Instrument* i = instrument_named(state, symbol);
  return i ? i->id : std::nullopt;
}

// The unit an order of the symbol must be a whole number of, as the broker describes the
// instrument: its quantity increment, or whole shares for an instrument without decimals.
std::optional<double> quantity_step_for(const AppState& state, const std::string& symbol) {
  const Instrument* i = instrument_named(state, symbol);
  if (!i) return std::nullopt;
  if (i->quantityIncrement && std::isfinite(*i->quantityIncrement) && *i->quantityIncrement > 0)
    return *i->quantityIncrement;
  if (i->quantityPrecision == 0) return 1.0;
  return std::nullopt;
}

nlohmann::json borrow_status(const std::optional<TextMap>& fields) {
  if (!fields) return nullptr;
  for (const auto& [key, value] : *fields)
    if (key.find("EASY_TO_BORROW") != std::string::npos) return value == "true" ? "ETB" : "HTB";
  return nullptr;
}

CommandOutcome search_result(const std::optional<std::string>& symbol, const std::optional<std::string>& description,
                             nlohmann::json borrow) {
  nlohmann::json out = nlohmann::json::object();
  out["symbol"] = symbol.value_or("");
  out["description"] = description.value_or("");
  out["borrow_status"] = std::move(borrow);
  return value_result(out);
}

}  // namespace

awaitable<CommandOutcome> get_trading_state(CommandContext ctx, CommandArgs) {
  bool connected = false;
  {
    auto c = co_await ctx.state->broker_connected.lock();
    connected = *c;
  }
  nlohmann::json result = nlohmann::json::object();
  result["connected"] = connected;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      auto id = (*ts)->current_account_id();
      result["account"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
      result["state"] = trading_state_to_value(ctx.state->order_outcomes.shown(**ts));
    } else {
      result["account"] = nullptr;
      result["state"] = nullptr;
    }
  }
  // The market-data session as the windows were last told of it: a window opened later knows the
  // symbol on screen from the start, and prices nothing from a quote the screen does not show.
  result["market_data"] =
      nlohmann::json::parse(serialize_l2_connection_status(shown_l2_connection_status(*ctx.state)));
  co_return value_result(result);
}

awaitable<CommandOutcome> refresh(CommandContext ctx, CommandArgs) {
  // What the broker refused (or what failed) is the refresh's answer: the lists on screen are not
  // fresh then, and the trader reads why.
  const auto failures = co_await emit_state_update(ctx);
  if (failures.empty()) co_return null_result();
  if (failures.size() == 1 && failures.front() == kNotConnected) co_return failure(std::string(kNotConnected));
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
  co_return failure("Refresh incomplete: " + text);
}

awaitable<CommandOutcome> place_order(CommandContext ctx, CommandArgs args) {
  auto symbol = args.text("symbol");
  if (!symbol) co_return failure(symbol.error());
  auto side = args.text("side");
  if (!side) co_return failure(side.error());
  auto type = args.text("orderType");
  if (!type) co_return failure(type.error());
  auto quantity = args.number("quantity");
  if (!quantity) co_return failure(quantity.error());
  auto price = args.optional_number("price");
  if (!price) co_return failure(price.error());
  auto stop = args.optional_number("stopPrice");
  if (!stop) co_return failure(stop.error());
  auto tif = args.text("tif");
  if (!tif) co_return failure(tif.error());
  if (debug_enabled())
    write_stderr_line("[order] place_order: symbol=" + *symbol + " side=" + *side + " type=" + *type +
                      " qty=" + diag::number(*quantity) + " price=" + diag::opt(*price) + " stop=" + diag::opt(*stop) +
                      " tif=" + *tif);
  const std::string upper = to_upper_unicode(*symbol);
  OrderFields fields{std::nullopt, *symbol, *side, *type, *quantity, *price, *stop, *tif,
                     std::nullopt, std::nullopt, std::nullopt};
  std::vector<Order> listed;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      listed = (*ts)->orders;
      fields.account = (*ts)->current_account_id();
      fields.instrument_id = instrument_id_for(**ts, upper);
      fields.quantity_step = quantity_step_for(**ts, upper);
      for (const auto& p : (*ts)->positions) {
        if (!p.symbol || *p.symbol != upper) continue;
        // Only the first position of the symbol counts: an order against it reduces the position.
        if (p.quantity && ((*p.quantity > 0 && *side == "SELL") || (*p.quantity < 0 && *side == "BUY")))
          fields.position_effect = "CLOSING";
        break;
      }
    }
  }
  auto request = OrderRequest::check(std::move(fields));
  if (!request) co_return failure(request.error());
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  // Held for the whole command: the pass below refers to it.
  auto gate = order_gate_of(ctx.state);
  const std::string account = request->account().value_or("");
  auto pass = gate->admit_order(*request, account, ctx.state->order_outcomes.unknown_placements(listed));
  if (!pass) co_return failure(pass.error());
  const Order row = asked_row(request->account(), upper, *side, *type, request->quantity(), request->limit_price(), *tif);
  co_return co_await place(ctx, broker, *request, row, "", *pass);
}

awaitable<CommandOutcome> cancel_order(CommandContext ctx, CommandArgs args) {
  auto chain = args.text("orderChainId");
  if (!chain) co_return failure(chain.error());
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  std::optional<std::string> account;
  // The order being cancelled, as the list shows it: a cancel of unknown outcome is listed beside it.
  Order target;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      account = (*ts)->current_account_id();
      for (const auto& o : (*ts)->orders)
        if (o.orderChainId == *chain) target = o;
    }
  }
  if (!account) co_return failure("No account ID available");
  target.account = account;
  // Under way until the broker reports the order finished, not only until the cancel is answered:
  // a second Cancel meanwhile is refused.
  auto gate = order_gate_of(ctx.state);
  auto pass = gate->admit_cancel(*account, *chain, target);
  if (!pass) co_return failure(pass.error());
  auto call = [a = *account, c = *chain](Broker& b) { return b.cancel_order(a, c); };
  co_return co_await intent_call(ctx, std::move(target), "Cancel of " + order_words(target), std::nullopt, broker,
                                 std::move(call), *pass);
}

namespace {

// The first position whose code is `code` or whose symbol is `symbol`.
const Position* position_named(const AppState& state, std::string_view code, std::string_view symbol) {
  for (const auto& p : state.positions)
    if ((p.symbol && *p.symbol == symbol) || (p.positionKey && p.positionKey->positionCode == code)) return &p;
  return nullptr;
}

// The position whose code is `code`.
const Position* position_coded(const AppState& state, std::string_view code) {
  for (const auto& p : state.positions)
    if (p.positionKey && p.positionKey->positionCode == code) return &p;
  return nullptr;
}

}  // namespace

awaitable<CommandOutcome> close_position(CommandContext ctx, CommandArgs args) {
  auto code = args.text("positionCode");
  if (!code) co_return failure(code.error());
  auto symbol = args.text("symbol");
  if (!symbol) co_return failure(symbol.error());
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  const std::string upper = to_upper_unicode(*symbol);
  double position_qty = 0.0;
  std::optional<std::string> account;
  std::vector<Order> orders;
  std::optional<PositionCloseRequest> request;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (!*ts) co_return failure(std::string(kNotConnected));
    account = (*ts)->current_account_id();
    auto checked = PositionCloseRequest::check(account, *code, *symbol);
    if (!checked) co_return failure(checked.error());
    request = std::move(*checked);
    // The platform closes the position the code names, whatever the symbol says: it is sized and
    // counted as that position, and a symbol that names another one is a request to refuse.
    // Counted under the other symbol, the close would leave its own position looking untouched.
    const Position* found = position_coded(**ts, *code);
    if (found == nullptr) {
      if (position_named(**ts, upper, upper) != nullptr)
        co_return failure("No position " + *code + " found for " + *symbol + ": nothing was sent");
      co_return failure("No position found for " + *symbol);
    }
    if (found->symbol && *found->symbol != upper)
      co_return failure("Position " + *code + " is " + *found->symbol + ", not " + *symbol + ": nothing was sent");
    position_qty = found->quantity.value_or(0.0);
    orders = (*ts)->orders;
  }
  if (position_qty == 0.0) co_return failure("No position found for " + *symbol);
  // The platform closes the whole position, so this close goes through the same gate as a close
  // by symbol: not while another close of it is on its way, and not while part of it is already
  // leaving, which would close more than is held.
  auto gate = order_gate_of(ctx.state);
  auto admitted = gate->admit_close(account.value_or(""), upper, position_qty, *CloseFraction::check(1.0), orders);
  if (!admitted) co_return failure(admitted.error());
  const double held = std::abs(position_qty);
  if (admitted->quantity < held) {
    co_return failure("Close of the " + upper + " position not sent: " + amount_text(held - admitted->quantity) +
                      " shares of " + upper + " already being closed");
  }
  auto call = [r = *request](Broker& b) { return b.close_position(r); };
  Order row;
  row.account = account;
  row.instrument = upper;
  co_return co_await intent_call(ctx, std::move(row), "Close of the " + upper + " position", std::nullopt, broker,
                                 std::move(call), admitted->pass);
}

awaitable<CommandOutcome> close_symbol_position(CommandContext ctx, CommandArgs args) {
  auto symbol = args.text("symbol");
  if (!symbol) co_return failure(symbol.error());
  auto fraction_arg = args.number("fraction");
  if (!fraction_arg) co_return failure(fraction_arg.error());
  auto price = args.optional_number("price");
  if (!price) co_return failure(price.error());
  auto fraction = CloseFraction::check(*fraction_arg);
  if (!fraction) co_return failure(fraction.error());
  const std::string upper = to_upper_unicode(*symbol);
  // A lost connection answers first: its positions are no longer what the broker holds.
  if (!co_await trading_broker(ctx)) co_return failure(std::string(kNotConnected));
  double position_qty = 0.0;
  std::optional<std::string> account;
  std::vector<Order> orders;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (!*ts) co_return failure(std::string(kNotConnected));
    const Position* found = position_named(**ts, upper, upper);
    if (found == nullptr) co_return failure("No position found for " + *symbol);
    position_qty = found->quantity.value_or(0.0);
    if (position_qty == 0.0) co_return failure("Position for " + *symbol + " has zero quantity");
    account = (*ts)->current_account_id();
    orders = (*ts)->orders;
  }
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  std::optional<std::string> instrument_id;
  std::optional<double> step;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      instrument_id = instrument_id_for(**ts, upper);
      step = quantity_step_for(**ts, upper);
    }
  }
  // Sized from what every share already leaving the position leaves of it, and counted as leaving
  // itself until the positions show it.
  auto gate = order_gate_of(ctx.state);
  auto admitted = gate->admit_close(account.value_or(""), upper, position_qty, *fraction, orders);
  if (!admitted) co_return failure(admitted.error());
  const std::string side = position_qty > 0 ? "SELL" : "BUY";
  const std::string type = *price ? "LIMIT" : "MARKET";
  auto request = OrderRequest::check(OrderFields{account, upper, side, type, admitted->quantity, *price, std::nullopt,
                                                 "DAY", std::string("CLOSING"), instrument_id, step});
  if (!request) co_return failure(request.error());
  const Order row = asked_row(account, upper, side, type, request->quantity(), request->limit_price(), "DAY");
  co_return co_await place(ctx, broker, *request, row, "Close", admitted->pass);
}

awaitable<CommandOutcome> switch_account(CommandContext ctx, CommandArgs args) {
  auto account = args.text("accountId");
  if (!account) co_return failure(account.error());
  {
    auto cfg = co_await ctx.state->config.lock();
    if (!cfg->account.allow_live) {
      bool paper = false;
      auto ts = co_await ctx.state->trading_state.lock();
      if (*ts) {
        for (const auto& a : (*ts)->accounts) {
          if (a.id == *account) {
            paper = a.paperMoney == true;
            break;
          }
        }
      }
      if (!paper) co_return failure("Blocked: " + *account + " is a live account (enable Allow Live Accounts in config)");
    }
  }
  // One switch or refresh at a time: a snapshot fetched for one account must not arrive while
  // another becomes the current one, and two switches must not interleave their steps.
  auto turn = co_await ctx.state->account_turn.lock();
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  auto job = [broker, id = *account] { return broker->switch_account(id); };
  auto switched = co_await run_blocking(std::move(job));
  if (!switched) co_return failure(switched.error());
  if (!*switched) {
    // The platform's refusal reads as its own words; anything else as a failure.
    const CoreError& error = switched->error();
    co_return failure(error.kind() == CoreError::Kind::Rejected ? error.display() : "Switch failed: " + error.display());
  }
  // The state follows at once, before the refresh: the refresh files what it fetches under the
  // state's current account, and events of the old account must stop landing in the state.
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) (*ts)->apply(BrokerEvent::AccountSwitched{*account});
  }
  BrokerType type;
  {
    auto cfg = co_await ctx.state->config.lock();
    type = cfg->broker.broker_type;
  }
  publish_broker_connection(ctx, BrokerConnectionPayload{true, *account, broker_display_name(type) + ": Connected"});
  co_await emit_state_update_in_turn(ctx);
  co_return null_result();
}

awaitable<CommandOutcome> search_symbol(CommandContext ctx, CommandArgs args) {
  auto query = args.text("query");
  if (!query) co_return failure(query.error());
  const std::string upper = to_upper_unicode(*query);
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      const auto& list = (*ts)->instruments;
      const Instrument* found = nullptr;
      for (const auto& i : list)
        if (i.symbol && *i.symbol == upper) {
          found = &i;
          break;
        }
      if (found == nullptr)
        for (const auto& i : list)
          if (i.symbol && to_upper_unicode(*i.symbol).starts_with(upper)) {
            found = &i;
            break;
          }
      if (found != nullptr) co_return search_result(found->symbol, found->description, borrow_status(found->additionalFields));
    }
  }
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  auto search = [broker, upper] { return broker->search_symbol(upper); };
  auto matches = co_await run_blocking(std::move(search));
  if (!matches) co_return failure(matches.error());
  if (*matches && !(*matches)->empty()) {
    const auto& list = **matches;
    const SymbolMatch* best = &list.front();
    for (const auto& m : list)
      if (m.name && *m.name == upper) {
        best = &m;
        break;
      }
    co_return search_result(best->name, best->description, nullptr);
  }
  auto lookup = [broker, upper] { return broker->get_instrument(upper); };
  auto instrument = co_await run_blocking(std::move(lookup));
  if (!instrument) co_return failure(instrument.error());
  if (!*instrument) co_return null_result();
  const Instrument& i = **instrument;
  co_return search_result(i.symbol, i.description, borrow_status(i.additionalFields));
}

awaitable<CommandOutcome> subscribe_quotes(CommandContext ctx, CommandArgs args) {
  auto symbols = args.text_list("symbols");
  if (!symbols) co_return failure(symbols.error());
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  auto job = [broker, list = *symbols] { return broker->subscribe_quotes(list); };
  auto result = co_await run_blocking(std::move(job));
  if (!result) co_return failure(result.error());
  if (!*result) co_return failure("Subscribe failed: " + result->error().display());
  co_return null_result();
}

awaitable<CommandOutcome> get_short_locate_destinations(CommandContext ctx, CommandArgs) {
  trading_log()->info("[cmd] get_short_locate_destinations ENTER");
  std::vector<std::string> list;
  auto ts = co_await ctx.state->trading_state.lock();
  if (*ts) list = (*ts)->short_locate_destinations;
  trading_log()->info("[cmd] get_short_locate_destinations -> {} items: {}", list.size(), diag::list(list));
  (void)emit_short_locate_destinations(ctx.app, list);
  co_return serialize_short_locate_destinations(list);
}

awaitable<CommandOutcome> get_short_locate_requests(CommandContext ctx, CommandArgs) {
  trading_log()->info("[cmd] get_short_locate_requests ENTER");
  std::vector<ShortLocateRequest> list;
  auto ts = co_await ctx.state->trading_state.lock();
  if (*ts) list = (*ts)->short_locate_requests;
  trading_log()->info("[cmd] get_short_locate_requests -> {} items", list.size());
  for (const auto& r : list) (void)emit_short_locate_update(ctx.app, r);
  std::string text;
  json::JsonOut out(text);
  json::detail::write_member(out, list);
  co_return text;
}

awaitable<CommandOutcome> request_short_locate(CommandContext ctx, CommandArgs args) {
  auto symbol = args.text("symbol");
  if (!symbol) co_return failure(symbol.error());
  auto quantity = args.integer("quantity");
  if (!quantity) co_return failure(quantity.error());
  auto destination = args.text("destination");
  if (!destination) co_return failure(destination.error());
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  auto call = [s = to_upper_unicode(*symbol), q = *quantity, d = *destination](Broker& b) {
    return b.request_short_locate(s, q, d);
  };
  co_return co_await broker_call(broker, std::move(call));
}

namespace {

// Accepting and declining a quoted locate are the same step with another broker operation.
awaitable<CommandOutcome> locate_step(CommandContext ctx, CommandArgs args,
                                      BrokerResult<void> (Broker::*step)(std::string_view)) {
  auto id = args.text("locateId");
  if (!id) co_return failure(id.error());
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return failure(std::string(kNotConnected));
  auto call = [i = *id, step](Broker& b) { return (b.*step)(i); };
  co_return co_await broker_call(broker, std::move(call));
}

}  // namespace

awaitable<CommandOutcome> accept_short_locate(CommandContext ctx, CommandArgs args) {
  return locate_step(std::move(ctx), std::move(args), &Broker::accept_short_locate);
}

awaitable<CommandOutcome> decline_short_locate(CommandContext ctx, CommandArgs args) {
  return locate_step(std::move(ctx), std::move(args), &Broker::decline_short_locate);
}

}  // namespace corvex::commands
