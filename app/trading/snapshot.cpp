#include "app/trading/snapshot.h"

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/bodies.h"
#include "app/events/emit.h"
#include "app/trading/backend.h"
#include "app/trading/order_gate.h"
#include "app/trading/publish.h"
#include "core/text/ny_time.h"
#include "core/diag/diag.h"

namespace corvex {

namespace {

std::int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
std::optional<T> take_list(BrokerResult<T> result, const char* what, std::vector<std::string>& failures) {
  if (result) return std::move(*result);
  if (result.error().kind() != CoreError::Kind::Unavailable) {
    write_stderr_line(std::string("[refresh] ") + what + " failed: " + result.error().display());
    failures.push_back(result.error().display());
  }
  return std::nullopt;
}

// The broker's answer to the history request comes on its stream, mostly before or with the
// request's reply. The listing is ended no sooner than kOrderListingSettle after the reply; a list
// that comes later is waited for up to kOrderListingWait, and taken kOrderListingTail after it
// came (the rest of a list given in parts). No list within the wait: nothing is marked.
constexpr std::chrono::milliseconds kOrderListingSettle{1500};
constexpr std::chrono::milliseconds kOrderListingWait{15000};
constexpr std::chrono::milliseconds kOrderListingTail{500};
constexpr std::chrono::milliseconds kOrderListingLook{100};

// Once the broker's order list came: the orders it no longer lists are shown with an unknown
// outcome, and the order log gets them as now shown. Nothing happens when the connection or the
// account changed meanwhile (the listing went with it).
boost::asio::awaitable<void> end_order_listing_later(CommandContext ctx, std::shared_ptr<Broker> broker,
                                                     std::uint64_t listing, OrderGate::Clock::time_point asked_at) {
  const auto replied = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kOrderListingSettle);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // When the list was first seen after the settle: it is taken kOrderListingTail later.
  std::optional<std::chrono::steady_clock::time_point> heard_at;
  for (bool settled_now = true;; settled_now = false) {
    const auto now = std::chrono::steady_clock::now();
    {
      // A connection that ended, stopped or was replaced took the listing with it, as the exit does.
      if (ctx.state->exiting.load()) co_return;
      {
        auto session = co_await ctx.state->broker_session.lock();
        if (*session != broker) co_return;
      }
      if (!*co_await ctx.state->broker_connected.lock()) co_return;
      {
        auto stop = co_await ctx.state->broker_stream_stop.lock();
        if (!*stop || (*stop)->load()) co_return;
      }
      auto ts = co_await ctx.state->trading_state.lock();
      if (!*ts || !(*ts)->order_listing || (*ts)->order_listing->id != listing) co_return;
      const bool heard = (*ts)->order_listing->heard;
      if (heard && (settled_now || (heard_at && now - *heard_at >= kOrderListingTail))) break;
      if (heard && !heard_at) heard_at = now;
      if (now - replied >= kOrderListingWait) break;
    }
    timer.expires_after(kOrderListingLook);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  {
    auto ts = co_await ctx.state->trading_state.lock();
    {
      auto session = co_await ctx.state->broker_session.lock();
      if (!*ts || *session != broker) co_return;
    }
    const bool heard = (*ts)->order_listing && (*ts)->order_listing->id == listing && (*ts)->order_listing->heard;
    const auto gone = (*ts)->end_order_listing(listing);
    // The whole list came: a request the broker took before it was asked for, and that it has not
    // listed, never reached it.
    if (heard) order_gate_of(ctx.state)->note_whole_listing((*ts)->current_account_id().value_or(""), asked_at);
    if (gone.empty()) co_return;
    auto log = co_await ctx.state->order_log_tx.lock();
    if (*log) {
      auto memory = co_await ctx.state->order_log_memory.lock();
      send_changed_orders((*log)->tx, *memory, (*ts)->current_account_id().value_or(""), gone);
    }
  }
  co_await emit_current_state(ctx);
}

}  // namespace

BrokerSnapshot fetch_broker_snapshot(Broker& broker, std::int64_t now_ms) {
  BrokerSnapshot snap;
  snap.positions_asked_at = std::chrono::steady_clock::now();
  snap.positions = take_list(broker.get_positions(), "get_positions", snap.failures);
  snap.orders = take_list(broker.get_orders(), "get_orders", snap.failures);
  auto history = broker.request_order_history(new_york_midnight_ms(now_ms), now_ms);
  if (!history) {
    write_stderr_line("[refresh] request_order_history failed: " + history.error().display());
    snap.failures.push_back(history.error().display());
  }
  snap.history_asked = history.has_value();
  return snap;
}

void emit_current_state_blocking(const CommandContext& ctx) {
  auto ts = ctx.state->trading_state.lock_blocking();
  publish_trading_state(ctx, ts);
}

boost::asio::awaitable<void> emit_current_state(CommandContext ctx) {
  auto ts = co_await ctx.state->trading_state.lock();
  publish_trading_state(ctx, ts);
}

boost::asio::awaitable<std::vector<std::string>> emit_state_update(CommandContext ctx) {
  auto turn = co_await ctx.state->account_turn.lock();
  co_return co_await emit_state_update_in_turn(ctx);
}

boost::asio::awaitable<std::vector<std::string>> emit_state_update_in_turn(CommandContext ctx) {
  // A lost connection is not asked: what it would answer is no longer the broker's state.
  auto broker = co_await trading_broker(ctx);
  if (!broker) co_return std::vector<std::string>{std::string(kNotConnected)};
  std::optional<std::string> account;
  std::optional<std::uint64_t> listing;
  auto gate = order_gate_of(ctx.state);
  const auto asked_at = gate->time();
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      account = (*ts)->current_account_id().value_or("");
      // Begun before the request leaves: an order the broker reports from now on, in its answer or
      // beside it (placed while the answer was made), is listed.
      listing = (*ts)->begin_order_listing();
    }
  }
  auto fetch = [broker] { return fetch_broker_snapshot(*broker, now_epoch_ms()); };
  auto snap = co_await commands::run_blocking(std::move(fetch));
  if (listing) {
    auto ts = co_await ctx.state->trading_state.lock();
    const bool answered_on_stream = snap && !snap->orders && snap->history_asked;
    if (!answered_on_stream && *ts) (*ts)->drop_order_listing(*listing);
    if (answered_on_stream)
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, end_order_listing_later(ctx, broker, *listing, asked_at),
                            boost::asio::detached);
  }
  if (!snap) {
    write_stderr_line("[refresh] task join error: " + snap.error());
    co_return std::vector<std::string>{"The refresh failed: the broker's back end stopped before it answered"};
  }
  if (account && (snap->positions || snap->orders)) {
    auto ts = co_await ctx.state->trading_state.lock();
    // The connection and the account the snapshot was asked for must still be the current ones.
    bool same_connection = false;
    {
      auto session = co_await ctx.state->broker_session.lock();
      same_connection = *session == broker;
    }
    const std::string now = *ts ? (*ts)->current_account_id().value_or("") : std::string();
    if (!*ts || !same_connection || now != *account) {
      write_stderr_line("[refresh] snapshot of " + (account->empty() ? std::string("no account") : *account) +
                        " discarded: " + (same_connection ? "the current account is now " + now
                                                          : std::string("the connection changed")));
    } else {
      if (snap->positions) {
        (*ts)->apply(BrokerEvent::Positions{*account, std::move(*snap->positions), snap->positions_asked_at});
        gate->note_positions(*account, snap->positions_asked_at);
      }
      if (snap->orders) {
        gate->note_orders(*account, *snap->orders, OrderGate::Source::Listing);
        gate->note_whole_listing(*account, asked_at);
        {
          auto log = co_await ctx.state->order_log_tx.lock();
          if (*log) {
            auto memory = co_await ctx.state->order_log_memory.lock();
            send_changed_orders((*log)->tx, *memory, *account, *snap->orders);
          }
        }
        (*ts)->apply(BrokerEvent::Orders{*account, std::move(*snap->orders)});
      }
    }
  }
  co_await emit_current_state(ctx);
  co_return std::move(snap->failures);
}

}  // namespace corvex
