#include "app/l2/broker_source.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/events/emit.h"
#include "app/l2/tasks.h"
#include "app/trading/market_data_subscriptions.h"
#include "core/text/peer_text.h"
#include "runtime/blocking_pool.h"

namespace corvex {

using boost::asio::awaitable;

bool is_broker_source(std::string_view market_data_source) { return market_data_source == "broker"; }

awaitable<bool> broker_is_source(SharedAppState& state) {
  auto cfg = co_await state.config.lock();
  co_return is_broker_source(cfg->l2.market_data_source);
}

awaitable<std::shared_ptr<Broker>> connected_broker(SharedAppState& state) {
  {
    auto connected = co_await state.broker_connected.lock();
    if (!*connected) co_return nullptr;
  }
  auto broker = co_await state.broker_session.lock();
  co_return *broker;
}

awaitable<BrokerResult<void>> run_broker_subscription(std::shared_ptr<Broker> broker, std::string symbol,
                                                      BrokerSubscriptionCall call) {
  if (!broker) co_return BrokerResult<void>{};
  auto job = [broker = std::move(broker), symbol = std::move(symbol), call]() -> BrokerResult<void> {
    try {
      return call(*broker, symbol);
    } catch (...) {
      // A back end that throws is treated like one that refused.
      return std::unexpected(CoreError::unavailable("the broker failed the request"));
    }
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

namespace {

// Tells the windows how the session stands, with the reason when it is not live, and a refusal of
// its time and sales whether it is live or not.
void tell(SharedAppState& state, const shell::AppHandle& app, const BrokerMarketData& md, const std::string& why) {
  L2ConnectionStatusPayload status = md.session;
  status.connected = md.live;
  (void)emit_l2_connection_status(state, app, status);
  std::string text = md.live ? std::string() : why;
  if (md.prints_refusal) text += (text.empty() ? "" : "; ") + *md.prints_refusal;
  emit_depth_status(state, app, text);
}

std::string refusal_text(const BrokerMarketData& md) { return md.depth_refusal.value_or(""); }

// What the session shows for a subscription that failed: the broker's refusal in its words, or
// that it never answered (nobody refused anything then, and the transport's account of it is not
// the broker's).
std::string failed_text(const CoreError& error, const char* refused, const char* no_answer) {
  if (error.kind() == CoreError::Kind::OutcomeUnknown) return no_answer;
  return std::string(refused) + ": " + text::clean_peer_text(error.message());
}

std::string failed_depth_text(const CoreError& error) {
  return failed_text(error, kBrokerDepthRefusedText, kBrokerDepthNoAnswerText);
}

// Whether the session waits for depth: a top-of-book session, or one whose depth is off, waits for
// its first print or quote instead.
bool wants_depth(const BrokerMarketData& md) { return !md.top_of_book && md.depth_on; }

// What begins a new wait on the broker: an ask, whose answer and depth come from here on; depth
// switched back on, which the session is not live without; or a new connection, on which nothing
// seen before counts.
enum class NewWait { Ask, DepthOn, Connection };

void begin_wait(BrokerMarketData& md, NewWait why) {
  md.taken = false;
  md.depth_came = false;
  if (why == NewWait::Ask) return;
  md.live = false;
  if (why == NewWait::Connection) md.quote_came = false;
}

// The connection is gone: nothing it said counts on the next one, neither its taking of the
// subscription (nor an answer to its ask still on the way) nor its data. The next connection's
// stream may bring a book before that connection has been asked for the symbol: the session is
// live only once the new connection took the subscription and its depth came.
void mark_lost(SharedAppState& state, const shell::AppHandle& app, std::optional<BrokerMarketData>& md) {
  if (!md) return;
  begin_wait(*md, NewWait::Connection);
  md->ask = 0;  // no ask of the next connection's yet
  tell(state, app, *md, kBrokerLostText);
}

// Makes the session live once what it waits for has come: the broker's taking of the subscription
// and its depth, or for a session without depth its first print or quote. True when it became live.
bool settle(SharedAppState& state, const shell::AppHandle& app, BrokerMarketData& md) {
  if (md.live) return false;
  const bool ready = wants_depth(md) ? md.taken && md.depth_came : md.quote_came || md.depth_came;
  if (!ready) return false;
  md.live = true;
  tell(state, app, md, "");
  return true;
}

// Within a failed depth subscription's pause for the symbol nothing asks the broker for it again,
// whatever the trader presses and whichever session the refusal came in: the session takes the
// refusal on (it shows it, and its asking task asks once the pause is over). True then.
bool held_by_refusal(SharedAppState& state, BrokerMarketData& md, const std::string& symbol) {
  auto refusal = state.broker_depth_refusals.in_pause(symbol);
  if (!refusal) return false;
  md.depth_refusal = std::move(refusal->text);
  md.depth_asked_at = refusal->at;
  return true;
}

// Why a session on the broker's stream is not live before its first depth: no broker, a broker
// whose connection streams no depth (its wait would never end), the broker's refusal, or the wait.
// A refusal of depth says nothing of a session whose depth is off: it waits for a print or quote.
std::string not_live_yet(const Broker* broker, const BrokerMarketData& md) {
  if (!broker) return kBrokerNotConnectedText;
  if (!broker_serves_depth(*broker)) return kBrokerNoDepthText;
  return md.depth_refusal && wants_depth(md) ? refusal_text(md) : std::string(kBrokerWaitingText);
}

// Asks the broker for the symbol's time and sales (and quotes), keeping to a refusal's pause as the
// depth does: within it, the session shows the refusal and nothing is asked (the quotes are).
awaitable<void> ask_broker_prints(CommandContext ctx, std::shared_ptr<Broker> broker, std::string symbol) {
  std::optional<std::uint64_t> asking;
  {
    auto md = co_await ctx.state->broker_market_data.lock();
    if (!*md) co_return;
    if (auto refusal = ctx.state->broker_prints_refusals.in_pause(symbol)) {
      const bool changed = (*md)->prints_refusal != refusal->text;
      (*md)->prints_refusal = std::move(refusal->text);
      (*md)->prints_asked_at = refusal->at;
      if (changed) tell(*ctx.state, ctx.app, **md, not_live_yet(broker.get(), **md));
    } else {
      (*md)->prints_asked_at = std::chrono::steady_clock::now();
      asking = (*md)->ask;
    }
  }
  if (!asking) {
    (void)co_await run_broker_subscription(std::move(broker), std::move(symbol), subscribe_symbol_quotes_blocking);
    co_return;
  }
  const Broker* asked = broker.get();
  auto answer = co_await run_broker_subscription(std::move(broker), symbol, subscribe_prints_and_quotes_blocking);
  auto md = co_await ctx.state->broker_market_data.lock();
  if (!*md || (*md)->ask != *asking) co_return;
  BrokerMarketData& m = **md;
  std::optional<std::string> refusal;
  if (answer) {
    ctx.state->broker_prints_refusals.taken(symbol);
  } else {
    refusal = failed_text(answer.error(), kBrokerPrintsRefusedText, kBrokerPrintsNoAnswerText);
    // The pause runs from the refusal, as the depth's does.
    m.prints_asked_at = std::chrono::steady_clock::now();
    ctx.state->broker_prints_refusals.refused(symbol, *refusal, m.prints_asked_at);
  }
  if (refusal == m.prints_refusal) co_return;
  m.prints_refusal = std::move(refusal);
  tell(*ctx.state, ctx.app, m, not_live_yet(asked, m));
}

}  // namespace

bool broker_serves_depth(const Broker& broker) { return broker.broker_name() != "ibkr"; }

awaitable<void> await_broker_market_data(CommandContext ctx, const std::shared_ptr<Broker>& broker) {
  auto md = co_await ctx.state->broker_market_data.lock();
  // The first depth may have come already and made the session live.
  if (!*md || (*md)->live) co_return;
  tell(*ctx.state, ctx.app, **md, not_live_yet(broker.get(), **md));
}

awaitable<void> ask_broker_market_data(CommandContext ctx, std::shared_ptr<Broker> broker, std::string symbol,
                                       BrokerAsk what) {
  if (!broker) co_return;
  // A broker that streams no depth has none to refuse: its session says so, and is not asked again.
  const bool serves_depth = broker_serves_depth(*broker);
  static std::atomic<std::uint64_t> next_ask{0};
  std::uint64_t asking = 0;
  bool held = false;
  {
    auto md = co_await ctx.state->broker_market_data.lock();
    if (!*md) co_return;  // the session no longer runs on the broker's stream
    held = serves_depth && held_by_refusal(*ctx.state, **md, symbol);
    if (held) {
      tell(*ctx.state, ctx.app, **md, not_live_yet(broker.get(), **md));
    } else {
      (*md)->ask = asking = next_ask.fetch_add(1) + 1;
      (*md)->depth_asked_at = std::chrono::steady_clock::now();
      // What comes from here on answers this ask; the depth may come before the broker's answer.
      begin_wait(**md, NewWait::Ask);
    }
  }
  if (held) {
    // The refusal was of the depth: the session's prints and quotes are asked for all the same.
    if (what == BrokerAsk::MarketData) co_await ask_broker_prints(ctx, std::move(broker), std::move(symbol));
    co_return;
  }
  auto answer = co_await run_broker_subscription(broker, symbol, subscribe_depth_blocking);
  // The time and sales and quotes follow the depth, whatever its answer.
  if (what == BrokerAsk::MarketData) co_await ask_broker_prints(ctx, broker, symbol);
  auto md = co_await ctx.state->broker_market_data.lock();
  if (!*md || (*md)->ask != asking) co_return;
  BrokerMarketData& m = **md;
  if (answer || !serves_depth) {
    // Taken after a refusal: the refusal shown no longer says why the session is not live.
    const bool was_refused = m.depth_refusal.has_value();
    m.depth_refusal.reset();
    ctx.state->broker_depth_refusals.taken(symbol);
    m.taken = true;
    if (!settle(*ctx.state, ctx.app, m) && was_refused && !m.live) tell(*ctx.state, ctx.app, m, kBrokerWaitingText);
    co_return;
  }
  m.depth_refusal = failed_depth_text(answer.error());
  // The pause runs from the refusal: the platform had the ask by then, so it never sees two asks
  // closer than the pause, however long the first took to reach it.
  m.depth_asked_at = std::chrono::steady_clock::now();
  ctx.state->broker_depth_refusals.refused(symbol, *m.depth_refusal, m.depth_asked_at);
  // Depth that came meanwhile was the broker's before it refused: a session that waits for depth
  // is not live on it.
  if (wants_depth(m)) m.live = false;
  if (!m.live) tell(*ctx.state, ctx.app, m, refusal_text(m));
}

awaitable<void> ask_again_for_refused_depth(CommandContext ctx, std::string symbol, std::chrono::milliseconds retry) {
  // The task does not keep the application's state alive: between its looks it holds none of it.
  const std::weak_ptr<SharedAppState> weak = ctx.state;
  const shell::AppHandle app = ctx.app;  // the windows, not the state
  ctx.state.reset();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::chrono::steady_clock::time_point due;
    bool ask = false;
    bool ask_prints = false;
    {
      auto state = weak.lock();
      if (!state) co_return;
      auto md = co_await state->broker_market_data.lock();
      if (!*md) co_return;  // the session no longer runs on the broker's stream
      const auto now = std::chrono::steady_clock::now();
      due = (*md)->depth_asked_at + retry;
      ask = !(*md)->live && (*md)->depth_refusal && wants_depth(**md) && now >= due;
      if (!ask) due = std::max(due, now + retry / 10);
      // Refused time and sales are asked for again by the same rule, live or not (an ask of the
      // depth asks for them too).
      if ((*md)->prints_refusal && !ask) {
        const auto prints_due = (*md)->prints_asked_at + retry;
        ask_prints = now >= prints_due;
        due = std::min(due, std::max(prints_due, now + retry / 10));
      }
    }
    if (ask || ask_prints) {
      auto state = weak.lock();
      if (!state) co_return;
      if (auto broker = co_await connected_broker(*state)) {
        // Named before it is awaited on: g++ 12 can destroy a temporary of a co_await expression
        // twice.
        const CommandContext asking{state, app};
        if (ask) {
          auto asked = ask_broker_market_data(asking, std::move(broker), symbol);
          co_await std::move(asked);
        } else {
          auto asked = ask_broker_prints(asking, std::move(broker), symbol);
          co_await std::move(asked);
        }
        continue;
      }
      // The next broker connection subscribes the symbol itself; until then, look again later.
      due = std::chrono::steady_clock::now() + retry;
    }
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

bool broker_depth_arrived_blocking(const CommandContext& ctx, const Screened<BrokerLadder>& depth,
                                   const std::atomic<bool>& stop) {
  auto md = ctx.state->broker_market_data.lock_blocking();
  // Checked under the slot's lock: a disconnect raises the flag before it marks the session lost,
  // so a stopped stream's last depth can never make the session live after that.
  if (stop.load()) return false;
  // Depth still on its way after the session's depth was switched off, or after the session moved
  // to a feed of its own, is not the session's.
  if (!*md || !(*md)->depth_on) return false;
  if (depth->data) {
    (*md)->depth_came = true;
    settle(*ctx.state, ctx.app, **md);
  }
  return true;
}

bool broker_quote_arrived_blocking(const CommandContext& ctx, const std::atomic<bool>& stop) {
  auto md = ctx.state->broker_market_data.lock_blocking();
  if (stop.load() || !*md) return false;
  (*md)->quote_came = true;
  settle(*ctx.state, ctx.app, **md);
  return true;
}

bool broker_is_session_source_blocking(const CommandContext& ctx) {
  return ctx.state->broker_market_data.lock_blocking()->has_value();
}

void broker_market_data_lost_blocking(const CommandContext& ctx) {
  auto md = ctx.state->broker_market_data.lock_blocking();
  mark_lost(*ctx.state, ctx.app, *md);
}

awaitable<void> broker_market_data_lost(CommandContext ctx) {
  auto md = co_await ctx.state->broker_market_data.lock();
  mark_lost(*ctx.state, ctx.app, *md);
}

awaitable<void> resubscribe_broker_market_data(CommandContext ctx) {
  // Held across the subscription, as a session's stop holds it across the unsubscription: a
  // session that stops meanwhile never leaves its symbol subscribed.
  auto active = co_await ctx.state->active_symbol.lock();
  if (!*active) co_return;
  auto broker = co_await connected_broker(*ctx.state);
  {
    auto md = co_await ctx.state->broker_market_data.lock();
    if (!*md) co_return;  // the session runs on a feed of its own
    BrokerMarketData& m = **md;
    begin_wait(m, NewWait::Connection);
    // A refusal's pause outlives the connection it came on: the ask below keeps to it, and says so.
    // One whose pause is over was the last connection's.
    if (!ctx.state->broker_prints_refusals.in_pause(**active)) m.prints_refusal.reset();
    if (!ctx.state->broker_depth_refusals.in_pause(**active)) {
      m.depth_refusal.reset();
      tell(*ctx.state, ctx.app, m, not_live_yet(broker.get(), m));
    }
  }
  co_await ask_broker_market_data(ctx, std::move(broker), **active);
}

awaitable<void> broker_depth_switched(CommandContext ctx, bool on) {
  auto broker = co_await connected_broker(*ctx.state);
  auto md = co_await ctx.state->broker_market_data.lock();
  if (!*md) co_return;
  BrokerMarketData& m = **md;
  m.depth_on = on;
  // Told with the level it now has: the windows take their depth level from the session's status.
  m.session.level = on ? "l2" : "l1";
  // Either way the session goes on saying why it is not live: no broker, a broker without depth of
  // its own, a refusal still in its pause (kept while depth is off, so the key cannot ask sooner).
  if (on) {
    // Live again once the broker took the new depth subscription and its depth came.
    begin_wait(m, NewWait::DepthOn);
    tell(*ctx.state, ctx.app, m, not_live_yet(broker.get(), m));
  } else {
    if (!settle(*ctx.state, ctx.app, m) && !m.live) tell(*ctx.state, ctx.app, m, not_live_yet(broker.get(), m));
  }
}

}  // namespace corvex
