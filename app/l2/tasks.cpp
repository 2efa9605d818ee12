#include "app/l2/tasks.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "app/events/emit.h"
#include "core/diag/logger.h"
#include "core/json/json_out.h"
#include "core/text/peer_text.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/order_book.h"
#include "runtime/interval.h"
#include "runtime/select.h"

namespace corvex {

using boost::asio::awaitable;

namespace {

// A task's view of its stop signal. The session always stores true before it lets the sender go;
// should a sender ever vanish with the value still false, nothing can stop the task through the
// signal any more, and watching it would report the same loss on every turn (a busy loop). The
// task then stops watching and runs on until its channel closes or its handle aborts it.
class StopSignal {
 public:
  explicit StopSignal(ShutdownSignal rx) : rx_(std::move(rx)) {}

  // After the signal was picked: true when the task must end.
  bool stop_requested() {
    // Closure first: once the sender is gone the value read next is final.
    const bool closed = rx_.is_closed();
    if (rx_.borrow_and_update()) return true;
    if (closed) watching_ = false;
    return false;
  }

  // The first ready input, the signal first: 0 is the signal, 1 and on the sources in order.
  template <class... S>
  awaitable<std::size_t> next(S&&... sources) {
    if (watching_) co_return co_await rt::select_biased(rx_, std::forward<S>(sources)...);
    co_return 1 + co_await rt::select_biased(std::forward<S>(sources)...);
  }

 private:
  ShutdownSignal rx_;
  bool watching_ = true;
};

// The channel's next value, or nothing once the task is to end: the signal read true or the
// channel closed.
template <class T>
awaitable<std::optional<T>> next_value(StopSignal& stop, rt::Receiver<T>& rx) {
  for (;;) {
    if (co_await stop.next(rx) == 0) {
      if (stop.stop_requested()) co_return std::nullopt;
      continue;
    }
    auto v = rx.try_recv();
    if (v) co_return std::optional<T>(std::move(*v));
    if (v.error() == rt::RecvError::Closed) co_return std::nullopt;
  }
}

// One "depth-update" from the book as it stands. One slot lock at a time, the book read under one
// lock so that lists, best prices, spread and count describe the same moment.
awaitable<DepthUpdatePayload> build_depth_update(SharedAppState& state) {
  std::size_t depth = 0;
  {
    auto d = co_await state.current_depth.lock();
    depth = static_cast<std::size_t>(*d);
  }
  DepthUpdatePayload p;
  {
    auto book = co_await state.order_book.lock();
    p = book_depth_payload(*book, depth);
  }
  DepthStats stats;
  {
    auto metrics = co_await state.depth_metrics.lock();
    stats = update_depth_metrics(*metrics, p.bids, p.asks, p.best_bid);
  }
  set_depth_stats(p, stats);
  {
    auto v = co_await state.session_volume.lock();
    p.total_volume = *v;
  }
  {
    auto v = co_await state.session_vwap.lock();
    p.vwap = *v;
  }
  co_return p;
}

awaitable<void> report_depth_stream_end(const shell::AppHandle& app, SharedAppState& state) {
  target_logger("corvex2::l2_tasks")->info("L2 depth stream ended");
  {
    auto connected = co_await state.l2_connected.lock();
    *connected = false;
  }
  L2ConnectionStatusPayload status;
  {
    auto active = co_await state.active_symbol.lock();
    status.symbol = *active;
  }
  (void)emit_l2_connection_status(state, app, status);
}

// Takes every change waiting and applies them under one hold of the book, in their order, with one
// clock read; the depth figures start afresh when one of them emptied the book. The book is held
// before anything is taken, so a task aborted at this wait has taken nothing. False once the
// channel is closed and drained.
awaitable<bool> apply_waiting_changes(SharedAppState& state, rt::Receiver<Screened<DepthChange>>& rows,
                                      std::vector<Screened<DepthChange>>& batch, bool& rows_arrived) {
  if (!rows.ready()) co_return true;
  auto book = co_await state.order_book.lock();
  const auto taken = rows.try_recv_all(batch);
  if (!taken) co_return false;
  if (batch.empty()) co_return true;
  const bool emptied = apply_depth_changes(*book, batch, std::chrono::steady_clock::now());
  batch.clear();  // keeps its storage for the next batch
  rows_arrived = true;
  if (emptied) {
    auto metrics = co_await state.depth_metrics.lock();
    reset_depth_metrics(*metrics);
  }
  co_return true;
}

// Applies what is waiting and, on a tick, sends the book out when rows came or it was marked
// dirty. Rows taken here are in the update sent here before the link task can say the feed is
// up: see depth_publication. False once the channel is closed and drained.
awaitable<bool> take_and_publish(const shell::AppHandle& app, SharedAppState& state, rt::Receiver<Screened<DepthChange>>& rows,
                                 std::vector<Screened<DepthChange>>& batch, bool& rows_arrived, bool on_tick) {
  auto publishing = co_await state.depth_publication.lock();
  if (!co_await apply_waiting_changes(state, rows, batch, rows_arrived)) co_return false;
  if (!on_tick) co_return true;
  // Swapped on every tick, so a flag set while rows were flowing does not force a second event.
  const bool dirty = state.depth_dirty.exchange(false);
  if (!dirty && !rows_arrived) co_return true;
  const DepthUpdatePayload payload = co_await build_depth_update(state);
  (void)emit_depth_update(app, payload);
  rows_arrived = false;
  co_return true;
}

}  // namespace

DepthUpdatePayload book_depth_payload(const OrderBook& book, std::size_t depth) {
  DepthUpdatePayload p;
  p.bids = aggregate_levels(book.bids, depth, true);
  p.best_bid = book_best_bid(book);
  p.best_ask = book_best_ask(book);
  // A feed can leave stale asks at or below the best bid; showing them would draw a crossed
  // ladder. The best prices and the spread still describe the whole book.
  p.asks = aggregate_levels(book.asks, kNoLevelLimit, false);
  const double floor = p.best_bid.value_or(0.0);
  if (floor > 0.0) std::erase_if(p.asks, [floor](const AggregatedLevel& l) { return !(l.price > floor); });
  if (p.asks.size() > depth) p.asks.resize(depth);
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  p.update_count = book.update_count;
  return p;
}

awaitable<void> run_depth_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                               rt::Receiver<Screened<DepthChange>> rows, ShutdownSignal shutdown,
                               std::chrono::steady_clock::duration tick) {
  StopSignal stop(std::move(shutdown));
  rt::Interval interval(co_await boost::asio::this_coro::executor, tick);
  std::vector<Screened<DepthChange>> batch;
  bool rows_arrived = false;
  for (;;) {
    // Rows wake the task only in numbers (or when their channel closes); the tick takes whatever
    // is waiting before it builds the update, so each update shows every row received by then.
    const std::size_t ready = co_await stop.next(rt::at_least(rows, kDepthWakeRows), interval);
    if (ready == 0) {
      if (stop.stop_requested()) {
        target_logger("corvex2::l2_tasks")->info("L2 depth background task shutting down");
        co_return;
      }
      continue;
    }
    if (ready == 2) co_await interval.tick();
    const bool open = co_await take_and_publish(app, *state, rows, batch, rows_arrived, ready == 2);
    if (!open) {
      co_await report_depth_stream_end(app, *state);
      co_return;
    }
  }
}

awaitable<void> run_trades_task(shell::AppHandle app, rt::Receiver<Screened<TradePrint>> trades, ShutdownSignal shutdown,
                                std::chrono::steady_clock::duration tick) {
  StopSignal stop(std::move(shutdown));
  std::vector<TradeUpdatePayload> batch;
  batch.reserve(64);
  std::vector<Screened<TradePrint>> prints;
  rt::Interval interval(co_await boost::asio::this_coro::executor, tick);
  for (;;) {
    // Woken when the prints waiting would fill the batch, so a full batch goes out as its last
    // print arrives; the tick takes whatever is waiting first.
    const std::size_t ready = co_await stop.next(rt::at_least(trades, kTradesBatchLimit - batch.size()), interval);
    if (ready == 0) {
      if (stop.stop_requested()) co_return;
      continue;
    }
    if (ready == 2) co_await interval.tick();
    for (;;) {
      const auto taken = trades.try_recv_all(prints, kTradesBatchLimit - batch.size());
      if (!taken) co_return;  // closed: what the batch holds is dropped
      for (Screened<TradePrint>& screened : prints) {
        TradePrint print = std::move(screened).take();
        batch.push_back(TradeUpdatePayload{.time = std::move(print.time),
                                           .price = print.price,
                                           .size = static_cast<double>(print.size),
                                           .exchange = std::move(print.exchange)});
      }
      prints.clear();
      if (batch.size() >= kTradesBatchLimit) {
        (void)emit_trades_batch(app, batch);
        batch.clear();  // keeps its storage for the next batch
        continue;
      }
      break;
    }
    if (ready == 2 && !batch.empty()) {
      (void)emit_trades_batch(app, batch);
      batch.clear();
    }
  }
}

awaitable<void> run_rt_volume_task(std::shared_ptr<SharedAppState> state, rt::Receiver<Screened<RtVolumeUpdate>> updates,
                                   ShutdownSignal shutdown) {
  StopSignal stop(std::move(shutdown));
  while (auto update = co_await next_value(stop, updates)) {
    // Zero, negative and NaN mean "not known": the last good figure stays.
    if ((*update)->total_volume > 0.0) {
      auto v = co_await state->session_volume.lock();
      *v = (*update)->total_volume;
    }
    if ((*update)->vwap > 0.0) {
      auto v = co_await state->session_vwap.lock();
      *v = (*update)->vwap;
    }
  }
}

awaitable<void> run_luld_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state, std::string symbol,
                              rt::Receiver<Screened<LuldBands>> bands, ShutdownSignal luld_shutdown) {
  bool enabled = false;
  {
    auto cfg = co_await state->config.lock();
    enabled = cfg->l2.luld_enabled;
  }
  if (enabled) {
    {
      auto connected = co_await state->luld_connected.lock();
      *connected = true;
    }
    (void)emit_luld_connection_status(app, true);
  }
  StopSignal stop(std::move(luld_shutdown));
  while (auto band = co_await next_value(stop, bands)) {
    const LuldUpdatePayload payload{
        .symbol = symbol, .limit_up = (*band)->limit_up, .limit_down = (*band)->limit_down, .indicator = std::nullopt};
    (void)app.emit_all("luld-update", serialize_luld_update(payload));
  }
  {
    auto connected = co_await state->luld_connected.lock();
    *connected = false;
  }
  (void)emit_luld_connection_status(app, false);
}

awaitable<void> run_company_info_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                      rt::Receiver<std::optional<ContractInfo>> infos, ShutdownSignal shutdown) {
  StopSignal stop(std::move(shutdown));
  while (auto info = co_await next_value(stop, infos)) {
    if (!*info) co_return;
    const CompanyInfoData data{
        .long_name = (*info)->long_name, .industry = (*info)->industry, .category = (*info)->category};
    {
      auto slot = co_await state->company_info.lock();
      *slot = data;
    }
    (void)app.emit_all("company-info", serialize_company_info(data));
  }
}

awaitable<void> run_depth_status_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                      rt::Receiver<std::string> texts, ShutdownSignal shutdown) {
  StopSignal stop(std::move(shutdown));
  while (auto text = co_await next_value(stop, texts)) emit_depth_status(*state, app, *text);
}

awaitable<void> run_link_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                              L2ConnectionStatusPayload session, rt::WatchReceiver<FeedLink> link,
                              ShutdownSignal shutdown) {
  StopSignal stop(std::move(shutdown));
  // What the user was last told: nothing yet (the start said "not connected"), Up or Lost, and the
  // status line.
  std::optional<FeedLink::State> told;
  std::string line;
  bool was_up = false;  // data came since the last report
  std::uint64_t losses = 0;  // the feed's count of losses at the last report
  bool figures_lost = false;  // a loss was told and the session's figures are still the lost connection's
  auto announce = [&](bool connected) {
    L2ConnectionStatusPayload status = session;
    status.connected = connected;
    (void)emit_l2_connection_status(*state, app, status);
  };
  // Tells a loss at once; true when the feed has come up and that is to be told.
  auto report = [&](const FeedLink& now) -> bool {
    // Only the latest state is read: a loss that began and ended since the last read is seen in
    // the count alone. The book was not live meanwhile (it may have been reset or resynchronised),
    // so the windows hear of the loss before they hear of the return.
    const bool missed_loss = now.losses > losses && told == FeedLink::Up && now != FeedLink::Lost;
    losses = now.losses;
    if (missed_loss) {
      target_logger("corvex2::l2_tasks")->warn("Market data feed for {} was briefly not live", session.symbol.value_or(""));
      told = FeedLink::Lost;
      was_up = false;
      figures_lost = true;
      announce(false);
    }
    if (now == FeedLink::Lost) {
      if (told != FeedLink::Lost) {
        if (now.reason.empty())
          target_logger("corvex2::l2_tasks")->warn("Market data feed for {} lost, reconnecting", session.symbol.value_or(""));
        else
          target_logger("corvex2::l2_tasks")->warn("Market data feed for {} not live: {}", session.symbol.value_or(""), now.reason);
        told = FeedLink::Lost;
        figures_lost = true;
        announce(false);
      }
      // The feed's own reason when it gives one; else the lost line, once data had been coming or
      // another reason was showing. A feed that never got through says why on its own status
      // channel (a refused server, say).
      std::string text = now.reason;
      if (text.empty() && (was_up || !line.empty())) text = kFeedLostText;
      was_up = false;
      if (!text.empty() && text != line) {
        line = text;
        emit_depth_status(*state, app, line);
      }
    } else if (now == FeedLink::Up && told != FeedLink::Up) {
      return true;
    }
    return false;
  };
  // The feed may have got through before this task watched it: the first look waits for nothing.
  for (bool first = true;; first = false) {
    if (!first) {
      const std::size_t ready = co_await stop.next(link);
      if (ready == 0) {
        if (stop.stop_requested()) co_return;
        continue;
      }
    }
    // A gone sender means the feed has ended: there is nothing more to tell.
    const bool closed = link.is_closed();
    const bool came_up = report(link.borrow_and_update());
    // The volume and VWAP a lost connection gave are not the next one's: trading went on
    // meanwhile. None is shown until the next connection gives its own.
    if (std::exchange(figures_lost, false)) {
      *co_await state->session_volume.lock() = 0.0;
      *co_await state->session_vwap.lock() = 0.0;
    }
    if (came_up) {
      const bool after_trouble = told.has_value();
      if (after_trouble) target_logger("corvex2::l2_tasks")->info("Market data feed for {} back", session.symbol.value_or(""));
      told = FeedLink::Up;
      was_up = true;
      {
        // Told between two of the depth task's updates (see depth_publication).
        auto between_updates = co_await state->depth_publication.lock();
        announce(true);
      }
      if (after_trouble) {
        line.clear();
        emit_depth_status(*state, app, "");
      }
    }
    if (closed) co_return;
  }
}

namespace {

// Every status text reaches the windows here; those built around a peer's words were cut on the
// way, and this cut holds whatever a path forgot.
void send_depth_status(const shell::AppHandle& app, const std::string& text) {
  std::string payload;
  json::JsonOut(payload).value(text::clean_peer_text(text, text::kShownTextLimit));
  (void)app.emit_all("depth-status", std::move(payload));
}

}  // namespace

void emit_depth_status(SharedAppState& state, const shell::AppHandle& app, const std::string& text) {
  std::lock_guard lock(state.depth_status_shown.mutex);
  state.depth_status_shown.session_said = text;
  state.depth_status_shown.refusal_over = false;
  send_depth_status(app, text);
}

void emit_depth_change_refused(SharedAppState& state, const shell::AppHandle& app, const std::string& reason) {
  std::lock_guard lock(state.depth_status_shown.mutex);
  state.depth_status_shown.refusal_over = true;
  send_depth_status(app, reason);
}

void depth_change_taken(SharedAppState& state, const shell::AppHandle& app) {
  std::lock_guard lock(state.depth_status_shown.mutex);
  if (!state.depth_status_shown.refusal_over) return;
  state.depth_status_shown.refusal_over = false;
  send_depth_status(app, state.depth_status_shown.session_said);
}

}  // namespace corvex
