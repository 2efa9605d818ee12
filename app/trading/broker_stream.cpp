#include "app/trading/broker_stream.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <ranges>
#include <thread>
#include <utility>

#include "app/events/emit.h"
#include "app/l2/broker_source.h"
#include "app/trading/order_gate.h"
#include "app/trading/publish.h"
#include "app/trading/snapshot.h"
#include "core/broker/released_threads.h"
#include "core/text/ny_time.h"
#include "core/diag/debug_format.h"
#include "core/diag/logger.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/market_screen.h"

namespace corvex {

namespace {

constexpr std::chrono::milliseconds kStopLookEvery{50};
// How long events already waiting are taken in before the state is shown again.
constexpr std::chrono::milliseconds kStateBatchLimit{20};

std::shared_ptr<spdlog::logger> stream_log() { return target_logger("corvex2::trading_cmds"); }

// The best `depth` levels of a side, best first as the broker gives them.
std::vector<AggregatedLevel> to_levels(const std::vector<DepthLevel>& levels, std::size_t depth) {
  std::vector<AggregatedLevel> out;
  const auto kept = levels.begin() + static_cast<std::ptrdiff_t>(std::min(levels.size(), depth));
  out.reserve(static_cast<std::size_t>(kept - levels.begin()));
  for (const auto& l : std::ranges::subrange(levels.begin(), kept)) {
    AggregatedLevel a{l.price, l.size, {}};
    a.exchanges.reserve(l.exchanges.size());
    for (const auto& e : l.exchanges) a.exchanges.emplace_back(e.exchange, e.size);
    out.push_back(std::move(a));
  }
  return out;
}

// What the broker sends while a session runs on its stream passes the screen of the session's
// symbol, made afresh when the symbol changes. The screen itself drops another symbol's book and
// prints, counted and told as every source's screen tells its drops.
class BrokerScreen {
 public:
  // The screen of the active symbol when the session runs on the broker's stream; none otherwise
  // (data of the broker's while the session runs on a feed of its own, or runs not at all, is none
  // of the session's business). Every path of the stream's market data to the windows starts here.
  MarketScreen* of_session(const CommandContext& ctx) {
    std::optional<std::string> symbol = *ctx.state->active_symbol.lock_blocking();
    if (!symbol || !broker_is_session_source_blocking(ctx)) return nullptr;
    if (!screen_ || screen_->symbol() != *symbol)
      screen_ = std::make_unique<MarketScreen>(std::move(*symbol), stream_log());
    return screen_.get();
  }

 private:
  std::unique_ptr<MarketScreen> screen_;
};

void on_depth(const CommandContext& ctx, BrokerEvent::Depth event, MarketScreen& screen, const std::atomic<bool>& stop) {
  const auto ladder = screen.ladder(std::move(event));
  if (!ladder) return;
  if (!broker_depth_arrived_blocking(ctx, *ladder, stop)) return;
  const BrokerLadder& depth = **ladder;
  // The page shows the session's depth from every source: a broker may send its whole book, and
  // the figures below are taken over the levels shown.
  const auto shown = static_cast<std::size_t>(clamp_depth(*ctx.state->current_depth.lock_blocking()));
  DepthUpdatePayload p;
  p.bids = to_levels(depth.bids, shown);
  p.asks = to_levels(depth.asks, shown);
  if (!depth.bids.empty()) p.best_bid = depth.bids.front().price;
  if (!depth.asks.empty()) p.best_ask = depth.asks.front().price;
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  DepthStats stats;
  {
    auto metrics = ctx.state->depth_metrics.lock_blocking();
    stats = update_depth_metrics(*metrics, p.bids, p.asks, p.best_bid);
  }
  set_depth_stats(p, stats);
  p.total_volume = *ctx.state->session_volume.lock_blocking();
  p.vwap = *ctx.state->session_vwap.lock_blocking();
  (void)emit_depth_update(ctx.app, p);
}

void on_trade(const CommandContext& ctx, BrokerEvent::Trade event, MarketScreen& screen, const std::atomic<bool>& stop) {
  const auto screened = screen.print(std::move(event));
  if (!screened || !broker_quote_arrived_blocking(ctx, stop)) return;
  const BrokerEvent::Trade& trade = **screened;
  {
    auto notional = ctx.state->trade_notional.lock_blocking();
    auto volume = ctx.state->trade_volume.lock_blocking();
    *notional += trade.price * trade.size;
    *volume += trade.size;
    if (*volume > 0) *ctx.state->session_vwap.lock_blocking() = *notional / *volume;
  }
  (void)emit_trade_update(ctx.app, TradeUpdatePayload{format_new_york_time(trade.time), trade.price, trade.size,
                                                      trade.exchange});
}

// What an Orders event hands the order log: the orders that changed (all of the list when the back
// end does not name them), each under the account it belongs to, and only as far as they differ
// from what the log last got for them from any path.
void log_orders(OrderLogSender& tx, OrderLogMemory& memory, const BrokerEvent::Orders& event) {
  send_changed_orders(tx, memory, event.account_id, event.changed ? *event.changed : event.orders);
}

void hand_to_log(const CommandContext& ctx, const BrokerEvent::Orders& orders) {
  auto log = ctx.state->order_log_tx.lock_blocking();
  if (!*log) return;
  auto memory = ctx.state->order_log_memory.lock_blocking();
  log_orders((*log)->tx, *memory, orders);
}

// The kind-specific step, before the event is applied to the trading state. (Order updates have
// gone to the order log already, at the tap.)
void before_apply(const CommandContext& ctx, const BrokerEvent& event, BrokerScreen& screens,
                  const std::atomic<bool>& stop) {
  if (const auto* price = std::get_if<BrokerEvent::PriceUpdate>(&event.value)) {
    const PriceQuote& q = price->quote;
    MarketScreen* screen = screens.of_session(ctx);
    // The broker quotes other symbols for the trading state (the positions' and orders'): those
    // quotes are its, not drops of the session's.
    if (!screen || !screen->is_symbol(q.symbol)) return;
    // A quote of the session's symbol is its data as much as a print: a top-of-book session is
    // live on the first with a bid or an ask a screen would show, or a sound day volume.
    std::optional<Screened<RtVolumeUpdate>> volume;
    if (q.volume) volume = screen->volume(RtVolumeUpdate{static_cast<double>(*q.volume), 0.0});
    const bool quoted = (q.bid && sane_price(*q.bid)) || (q.ask && sane_price(*q.ask));
    if ((volume || quoted) && broker_quote_arrived_blocking(ctx, stop) && volume)
      *ctx.state->session_volume.lock_blocking() = (*volume)->total_volume;
  } else if (const auto* dests = std::get_if<BrokerEvent::ShortLocateDestinations>(&event.value)) {
    stream_log()->info("[stream] ShortLocateDestinations: {}", diag::list(dests->destinations));
  } else if (const auto* update = std::get_if<BrokerEvent::ShortLocateUpdate>(&event.value)) {
    const auto& r = update->request;
    stream_log()->info("[stream] ShortLocateUpdate: id={} symbol={} status={}", r.id, r.symbol, log_name(r.status));
  } else if (const auto* depth = std::get_if<BrokerEvent::Depth>(&event.value)) {
    if (MarketScreen* screen = screens.of_session(ctx)) on_depth(ctx, *depth, *screen, stop);
  } else if (const auto* trade = std::get_if<BrokerEvent::Trade>(&event.value)) {
    if (MarketScreen* screen = screens.of_session(ctx)) on_trade(ctx, *trade, *screen, stop);
  }
}

// The events the windows hear of one by one and the trading state holds too. They are told once
// the state holds them: a window that asks for the list after the event finds the event in it.
std::optional<BrokerEvent> told_once_applied(const BrokerEvent& event) {
  if (std::holds_alternative<BrokerEvent::ShortLocateDestinations>(event.value) ||
      std::holds_alternative<BrokerEvent::ShortLocateUpdate>(event.value))
    return event;
  return std::nullopt;
}

void tell_windows(const CommandContext& ctx, const BrokerEvent& event) {
  if (const auto* dests = std::get_if<BrokerEvent::ShortLocateDestinations>(&event.value))
    (void)emit_short_locate_destinations(ctx.app, dests->destinations);
  else if (const auto* update = std::get_if<BrokerEvent::ShortLocateUpdate>(&event.value))
    (void)emit_short_locate_update(ctx.app, update->request);
}

// The common step. The stop flag is checked while the state is locked: a disconnect sets the flag
// before the next connection replaces the state, so a late event of an old stream never lands in
// the new connection's state. True when the state changed.
bool apply_event(const CommandContext& ctx, BrokerEvent event, const std::atomic<bool>& stop) {
  const auto* update = std::get_if<BrokerEvent::Orders>(&event.value);
  const bool orders = update != nullptr;
  // An update of some orders is noted as it stands (the rest of the list did not change); a whole
  // list, as the state took it.
  std::optional<std::vector<Order>> changed;
  if (update && update->changes_only) changed = update->orders;
  // Orders of another account that changed, reported beside the current account's list (a back
  // end that reports every account's orders on one stream). The gate hears of their fills as they
  // come: positions of that account asked for later, when it is shown again, show them.
  std::vector<Order> elsewhere;
  if (update && update->changed)
    for (const auto& o : *update->changed)
      if (o.account && !o.account->empty() && *o.account != update->account_id) elsewhere.push_back(o);
  std::optional<std::optional<std::chrono::steady_clock::time_point>> positions_asked;
  if (const auto* p = std::get_if<BrokerEvent::Positions>(&event.value)) positions_asked = p->asked_at;
  auto ts = ctx.state->trading_state.lock_blocking();
  if (stop.load() || !*ts) return false;
  if (!elsewhere.empty()) {
    auto gate = order_gate_of(ctx.state);
    for (const auto& o : elsewhere) gate->note_orders(*o.account, {o});
  }
  const auto account_before = (*ts)->current_account_id();
  // Orders that come while the broker answers a request for its list are mostly that list.
  const bool listing = (*ts)->order_listing.has_value();
  const bool applied = (*ts)->apply(std::move(event));
  if (!applied) return false;
  // The gate keeps what every share already leaving a position leaves of it, and learns from the
  // account's position figures which fills the screen shows now.
  if (positions_asked || orders) {
    auto gate = order_gate_of(ctx.state);
    const std::string account = (*ts)->current_account_id().value_or("");
    if (positions_asked) gate->note_positions(account, *positions_asked);
    if (orders)
      gate->note_orders(account, changed ? *changed : (*ts)->orders,
                        listing ? OrderGate::Source::Listing : OrderGate::Source::News);
  }
  // The broker moved the session to another account by itself: what is sent next goes to the
  // account the screen shows.
  if (const auto now = (*ts)->current_account_id(); now && now != account_before) {
    auto session = ctx.state->broker_session.lock_blocking();
    if (*session) (*session)->follow_account(*now);
  }
  return true;
}

// Hands the current state to the windows unless the stream was stopped (its end shows it then, see
// StateShown::show_last). True when it did.
bool publish_current(const CommandContext& ctx, const std::atomic<bool>& stop) {
  auto ts = ctx.state->trading_state.lock_blocking();
  if (stop.load()) return false;
  publish_trading_state(ctx, ts);
  return true;
}

// The windows are shown the state as often as the state push sends it, and no more: the state is
// copied only when the push is about to go out (a copy of thousands of orders handed over sooner
// would be replaced unsent), so a burst of updates costs one copy per push, not one per batch.
class StateShown {
 public:
  explicit StateShown(const CommandContext& ctx) : ctx_(ctx), push_(state_push_of(ctx)) {}

  void changed() { dirty_ = true; }

  // Hands the state over when it changed and the push is due.
  void show_if_due(const std::atomic<bool>& stop) {
    if (!dirty_ || push_->holds_state() || std::chrono::steady_clock::now() < push_->next_push_at()) return;
    if (publish_current(ctx_, stop)) dirty_ = false;
  }

  // Hands the state over now when it changed: the stream ends, and its last state must go out
  // before the news of the end.
  void show_now(const std::atomic<bool>& stop) {
    if (dirty_ && publish_current(ctx_, stop)) dirty_ = false;
  }

  // The stream was stopped (a disconnect, a new connection, the exit): the state it applied last
  // goes out if it has not yet, while the state is still this connection's. A new connection takes
  // the state and the stop flag's slot together, under the state's lock; a disconnect leaves both
  // as they are, and waits for this before it tells the windows the connection is gone.
  void show_last(const std::shared_ptr<std::atomic<bool>>& stop) {
    if (!dirty_) return;
    dirty_ = false;
    auto ts = ctx_.state->trading_state.lock_blocking();
    if (*ctx_.state->broker_stream_stop.lock_blocking() != stop) return;
    publish_trading_state(ctx_, ts);
  }

  // How long the stream may wait for its next event before it looks again.
  std::chrono::milliseconds wait(std::chrono::milliseconds longest) {
    if (!dirty_) return longest;
    const auto until = push_->next_push_at() - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until);
    return std::clamp(ms, std::chrono::milliseconds(1), longest);
  }

 private:
  const CommandContext& ctx_;
  std::shared_ptr<StatePush> push_;
  bool dirty_ = false;
};

// The back end went away by itself: the session is over, and the windows must not show it as live.
void end_of_stream(const CommandContext& ctx, const std::shared_ptr<std::atomic<bool>>& stop) {
  {
    auto current = ctx.state->broker_stream_stop.lock_blocking();
    if (*current != stop || stop->load()) return;  // disconnected on purpose, or replaced meanwhile
    stop->store(true);
  }
  *ctx.state->broker_connected.lock_blocking() = false;
  {
    auto ts = ctx.state->trading_state.lock_blocking();
    if (*ts) {
      (*ts)->connected = false;
      (*ts)->status = "Disconnected";
    }
  }
  stream_log()->warn("[stream] broker connection ended");
  // Marked as lost, which a disconnect the trader asked for is not: a window whose page starts
  // over (and never saw the connection go) still shows the loss.
  BrokerConnectionPayload ended{false, std::nullopt, "Disconnected"};
  ended.lost = true;
  publish_broker_connection(ctx, ended);
  broker_market_data_lost_blocking(ctx);
  if (ctx.state->order_outcomes.connection_lost("The connection was lost before the broker answered"))
    emit_current_state_blocking(ctx);
}

// The back end's threads end when they are asked to or when their next send fails, so the
// receiver goes first and the threads are let go without waiting for them here.
void release(EventStream& stream) {
  { auto drop = std::move(stream.events); }
  let_go_of_stream_threads(std::move(stream.threads));
}

// The connection is being closed (a disconnect, a reconnect or the exit): the trading state takes
// nothing more, but every order update the broker already sent reaches the order log, also those
// the back end pushes while it is being stopped.
void drain_to_log(const CommandContext& ctx, EventStream& stream, const std::shared_ptr<BrokerStreamEnd>& end) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + kBrokerStreamDrainLimit;
  std::size_t handed = 0;
  for (;;) {
    const bool closing = end == nullptr || end->closing.load();
    auto next = closing ? stream.events.try_recv() : stream.events.recv_for(kSlice);
    if (next) {
      if (const auto* orders = std::get_if<BrokerEvent::Orders>(&next->value)) {
        hand_to_log(ctx, *orders);
        ++handed;
      }
      continue;
    }
    if (next.error() == rt::RecvError::Closed || closing) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      stream_log()->warn("[stream] the back end was not closed within {} ms; order updates it sends later are not logged",
                         kBrokerStreamDrainLimit.count());
      break;
    }
  }
  if (handed > 0) stream_log()->info("[stream] {} order updates handed to the order log after the stop", handed);
}

// Everything the back end sends passes here first, on a thread of its own: order updates go to
// the order log the moment they arrive, and every event then goes on to be applied to the trading
// state. Applying (behind the state's lock) and telling the windows (whose pages may fall behind)
// never hold up the log. Once stopped, the trading state takes nothing more, but every order update
// the broker sent still reaches the log (drain_to_log). Ends by letting the back end's channel go.
void tap_events(const CommandContext& ctx, EventStream& stream, const std::atomic<bool>& stop,
                const std::shared_ptr<BrokerStreamEnd>& end, rt::Sender<BrokerEvent> to_state) {
  for (;;) {
    if (stop.load()) {
      drain_to_log(ctx, stream, end);
      break;
    }
    // The stop flag is looked at every few milliseconds even when the broker is quiet: a
    // disconnect or the exit waits for this stream to hand over what it holds.
    auto next = stream.events.recv_for(kStopLookEvery);
    if (!next) {
      if (next.error() == rt::RecvError::Closed) break;
      continue;
    }
    if (const auto* orders = std::get_if<BrokerEvent::Orders>(&next->value)) hand_to_log(ctx, *orders);
    if (!stop.load()) (void)to_state.send(std::move(*next));
  }
  { auto drop = std::move(to_state); }
  release(stream);
}

}  // namespace

void run_broker_stream(CommandContext ctx, std::move_only_function<EventStream()> start_events,
                       std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds wait,
                       std::shared_ptr<BrokerStreamEnd> end) {
  EventStream stream;
  try {
    stream = start_events();
  } catch (const std::exception& e) {
    stream_log()->error("[stream] the broker's event stream could not start: {}", e.what());
    if (end) end->finished.set_value();
    end_of_stream(ctx, stop);
    return;
  }
  auto [to_state, events] = rt::unbounded_channel<BrokerEvent>();
  std::thread tap([&ctx, &stream, &stop, &end, to_state = std::move(to_state)]() mutable {
    tap_events(ctx, stream, *stop, end, std::move(to_state));
  });
  {
    // The tap uses this function's locals: it is joined on every way out. Should applying an event
    // throw, the stream stops as a disconnect stops it (the tap still hands the log what is left).
    // Once it is joined, and the state applied last is shown, the stream has handed over all it had:
    // `end->done` says so to a disconnect and to the exit.
    struct JoinTap {
      std::thread& tap;
      std::atomic<bool>& stop;
      BrokerStreamEnd* end;
      ~JoinTap() {
        if (std::uncaught_exceptions() > 0) stop.store(true);
        if (tap.joinable()) tap.join();
        if (end) end->finished.set_value();
      }
    } join_tap{tap, *stop, end.get()};
    StateShown shown(ctx);
    BrokerScreen screens;
    for (;;) {
      if (stop->load()) break;
      auto next = events.recv_for(shown.wait(std::min(wait, kStopLookEvery)));
      if (!next) {
        if (next.error() == rt::RecvError::Closed) {
          shown.show_now(*stop);
          break;
        }
        shown.show_if_due(*stop);
        continue;
      }
      if (stop->load()) break;
      // Events that are already waiting are applied together: a burst of a few thousand order
      // updates is shown as one state. The batch is bounded so that a broker that never pauses
      // still gets its state shown.
      const auto batch_until = std::chrono::steady_clock::now() + kStateBatchLimit;
      for (;;) {
        before_apply(ctx, *next, screens, *stop);
        const auto told = told_once_applied(*next);
        if (apply_event(ctx, std::move(*next), *stop)) shown.changed();
        if (told && !stop->load()) tell_windows(ctx, *told);
        if (stop->load() || std::chrono::steady_clock::now() >= batch_until) break;
        next = events.try_recv();
        if (!next) break;
      }
      shown.show_if_due(*stop);
    }
    if (stop->load()) shown.show_last(stop);
  }
  // A stream stopped on purpose has nothing more to say; one whose back end went away marks the
  // session over (end_of_stream tells them apart), once the tap has let the channel go.
  end_of_stream(ctx, stop);
}

}  // namespace corvex
