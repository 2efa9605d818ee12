#include "app/l2/session.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "app/events/emit.h"
#include "app/l2/broker_source.h"
#include "app/l2/feed_starters.h"
#include "app/l2/tasks.h"
#include "app/text/normalize.h"
#include "app/trading/market_data_subscriptions.h"
#include "core/credentials/broker_credentials.h"
#include "core/diag/logger.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/order_book.h"
#include "depthfeed/tunnel_client.h"
#include "runtime/blocking_pool.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace corvex {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("corvex2::l2_cmds"); }

enum class Level { L1, L2 };

std::string_view prefix(Level level) { return level == Level::L2 ? "L2" : "L1"; }

SessionResult fail(std::string text) { return std::unexpected(std::move(text)); }

// The market-data settings a feed session starts from, copied once per start.
struct FeedSettings {
  std::string market_data_source;
  std::string remote;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  std::optional<std::string> api_key;
};

// The API key is read afresh for every start, with the configuration held: a settings save may
// have changed it.
awaitable<FeedSettings> read_feed_settings(SharedAppState& state) {
  FeedSettings s;
  auto cfg = co_await state.config.lock();
  const L2Config& l2 = cfg->l2;
  s.market_data_source = l2.market_data_source;
  s.remote = l2.remote;
  s.protocol = l2.protocol;
  s.quic_url = l2.quic_url;
  s.tunnel_quic_url = l2.tunnel_quic_url;
  s.tunnel_ibkr_host = l2.tunnel_ibkr_host;
  // The credential store may wait on its service: keep that off the runtime's threads.
  auto read_key = []() -> std::optional<std::string> {
    try {
      return read_l2_api_key();
    } catch (...) {
      return std::nullopt;
    }
  };
  s.api_key = co_await rt::spawn_blocking(std::move(read_key));
  co_return s;
}

awaitable<bool> read_luld_enabled(SharedAppState& state) {
  auto cfg = co_await state.config.lock();
  co_return cfg->l2.luld_enabled;
}

// Values are passed in named, never built inside the co_await: g++ 12 can destroy a temporary
// made there twice.
template <class T>
awaitable<void> store(rt::AsyncMutex<T>& slot, T value) {
  auto g = co_await slot.lock();
  *g = std::move(value);
}

// Back to the value the slot has at application start: empty, false or 0.0.
template <class T>
awaitable<void> reset_slot(rt::AsyncMutex<T>& slot) {
  auto g = co_await slot.lock();
  *g = T{};
}

using TaskSlot = rt::AsyncMutex<std::optional<rt::TaskHandle>>;

awaitable<void> store_task(TaskSlot& slot, rt::TaskHandle task) {
  auto g = co_await slot.lock();
  *g = std::move(task);  // a handle already there is let go without stopping its task
}

// Aborts the slot's task and waits for its end, holding the slot meanwhile. No task of a session
// ever locks a task slot, so the wait cannot come back to this lock.
awaitable<void> stop_task(TaskSlot& slot) {
  auto g = co_await slot.lock();
  if (!*g) co_return;
  rt::TaskHandle task = std::move(**g);
  g->reset();
  task.abort();
  co_await task.join();
}

awaitable<void> signal_and_drop(rt::AsyncMutex<std::optional<rt::WatchSender<bool>>>& slot) {
  std::optional<rt::WatchSender<bool>> sender;
  {
    auto g = co_await slot.lock();
    sender = std::move(*g);
    g->reset();
  }
  // True before the sender goes: a holder never sees it gone with the value still false.
  if (sender) sender->send(true);
}

// The start's hold on the session while it publishes one step (a flag, an announcement, a task):
// nothing when a teardown has come since the start's own. Holding it keeps a teardown that comes
// during the step waiting until the step is done, so the teardown undoes it.
using Claim = rt::AsyncMutex<std::uint64_t>::Guard;

awaitable<std::optional<Claim>> claim(SharedAppState& state, std::uint64_t generation) {
  auto g = co_await state.session_generation.lock();
  if (*g != generation) co_return std::nullopt;
  co_return std::optional<Claim>(std::move(g));
}

// Stores the value unless a teardown came since the start's own; false then.
template <class T>
awaitable<bool> publish(SharedAppState& state, std::uint64_t generation, rt::AsyncMutex<T>& slot, T value) {
  auto held = co_await claim(state, generation);
  if (!held) co_return false;
  co_await store(slot, std::move(value));
  co_return true;
}

SessionResult stopped() { return fail(kStoppedWhileStarting); }

// The steps every start shares before it looks at the source, with the session lock held by the
// caller: the teardown, the per-session reset and the teardown count the start goes by from then on.
awaitable<std::uint64_t> begin_session(const CommandContext& ctx, const std::string& symbol) {
  SharedAppState& state = *ctx.state;
  co_await stop_depth_session(ctx.state);
  state.depth_dirty.store(false);
  {
    auto book = co_await state.order_book.lock();
    *book = new_order_book(symbol);
  }
  {
    auto metrics = co_await state.depth_metrics.lock();
    reset_depth_metrics(*metrics);
  }
  {
    auto active = co_await state.active_symbol.lock();
    *active = symbol;
  }
  {
    auto info = co_await state.company_info.lock();
    info->reset();
  }
  std::uint64_t generation = 0;
  {
    auto g = co_await state.session_generation.lock();
    generation = *g;
  }
  co_return generation;
}

L2ConnectionStatusPayload connected_status(const std::string& symbol, std::string protocol, const char* level) {
  L2ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = symbol;
  status.protocol = std::move(protocol);
  status.level = level;
  return status;
}

awaitable<bool> spawn_into(const CommandContext& ctx, std::uint64_t generation, TaskSlot& slot, awaitable<void> body);

// Depth and time and sales come through the broker's event stream; the session subscribes the
// symbol and is live once the broker's depth has come (broker_source.h). Without a broker it says
// so, and the next broker connection subscribes the symbol.
awaitable<SessionResult> start_on_broker(const CommandContext& ctx, const std::string& symbol, Level level,
                                         std::uint64_t generation) {
  log()->info("{}: using broker depth + T&S for {}", prefix(level), symbol);
  if (!co_await publish(*ctx.state, generation, ctx.state->l2_connected, true)) co_return stopped();
  // A top-of-book session is told as one, and takes none of the broker's book.
  const bool top_of_book = level == Level::L1;
  std::optional<BrokerMarketData> md(BrokerMarketData{.session = connected_status(symbol, "broker", top_of_book ? "l1" : "l2"),
                                                      .live = false,
                                                      .depth_refusal = std::nullopt,
                                                      .depth_asked_at = {},
                                                      .top_of_book = top_of_book,
                                                      .depth_on = !top_of_book});
  if (!co_await publish(*ctx.state, generation, ctx.state->broker_market_data, std::move(md))) co_return stopped();
  auto broker = co_await connected_broker(*ctx.state);
  co_await ask_broker_market_data(ctx, broker, symbol);
  // Named before it is awaited on (see spawn_stream_tasks). It asks only a broker that refused.
  auto ask_again = ask_again_for_refused_depth(ctx, symbol);
  if (!co_await spawn_into(ctx, generation, ctx.state->depth_status_task, std::move(ask_again))) co_return stopped();
  auto held = co_await claim(*ctx.state, generation);
  if (!held) co_return stopped();
  co_await await_broker_market_data(ctx, broker);
  co_return SessionResult{};
}

std::string format_address(const boost::asio::ip::tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

awaitable<SessionResult> launch(const CommandContext& ctx, const std::string& symbol, const std::string& protocol,
                                Level level, ShutdownSignal shutdown, rt::Receiver<Screened<DepthChange>> depth,
                                StreamReceivers streams, std::uint64_t generation) {
  if (level == Level::L2)
    co_return co_await launch_l2_tasks(symbol, protocol, ctx, std::move(shutdown), std::move(depth),
                                       std::move(streams), generation);
  co_return co_await launch_l1_tasks(symbol, protocol, ctx, std::move(shutdown), std::move(streams), generation);
}

// TWS market data reached through a local tunnel listener. Its feed has no depth-status or LULD
// messages: those two tasks get closed channels and end at once.
awaitable<SessionResult> start_through_tunnel(const CommandContext& ctx, const std::string& symbol,
                                              const FeedSettings& s, ShutdownSignal shutdown, Level level,
                                              const FeedStarters& starters, std::uint64_t generation) {
  const std::string key = s.api_key.value_or("");
  if (key.empty()) co_return fail("API key is required for quic-tunnel mode");
  if (s.tunnel_ibkr_host.empty()) co_return fail("Tunnel IBKR Host is required for quic-tunnel mode");

  auto tunnel_start = starters.start_tunnel(s.tunnel_quic_url, key, "ibkr", shutdown);
  auto listener = co_await std::move(tunnel_start);
  if (!listener) co_return fail("Failed to start tunnel: " + listener.error());
  // The host is only named here: the tunnel server knows where its "ibkr" service is.
  log()->info("{}: tunnel started on {} -> {} -> {}", prefix(level), format_address(listener->address),
              s.tunnel_quic_url, s.tunnel_ibkr_host);

  TwsFeedRequest request;
  request.host = listener->address.address().to_string();
  request.port = listener->address.port();
  request.tunnel_refusal = listener->refusal;
  request.symbol = symbol;
  request.l1_only = level == Level::L1;
  if (level == Level::L2) {
    std::uint64_t depth = 0;
    {
      auto d = co_await ctx.state->current_depth.lock();
      depth = *d;
    }
    // Saturated rather than wrapped: a huge depth must not turn into a small one.
    request.depth_rows =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
  }
  auto feed_start = starters.start_ibkr_feed(std::move(request), shutdown);
  auto feed = co_await std::move(feed_start);
  // When the tunnel refused its server, TWS only saw its connection closed: the refusal is the
  // reason worth showing.
  if (!feed)
    co_return fail((level == Level::L2 ? "IBKR connect via tunnel failed: " : "IBKR L1 connect via tunnel failed: ") +
                   listener->refusal_text().value_or(feed.error()));
  if (!co_await publish(*ctx.state, generation, ctx.state->direct_ibkr_client, feed->connection)) co_return stopped();

  StreamReceivers streams;
  streams.trades = std::move(feed->trade_rx);
  streams.rt_volume = std::move(feed->rt_volume_rx);
  streams.contract_info = std::move(feed->contract_info_rx);
  streams.link = std::move(feed->link);
  // streams.depth_status and streams.luld stay empty receivers, which read as closed.
  co_return co_await launch(ctx, symbol, s.protocol, level, std::move(shutdown), std::move(feed->depth_rx),
                            std::move(streams), generation);
}

// The feed sources: the session's shutdown signal is created first, so that whatever the start
// leaves running, even after a failure, stops at the next teardown.
awaitable<SessionResult> start_on_feed(const CommandContext& ctx, const std::string& symbol, const FeedSettings& s,
                                       Level level, std::uint64_t generation) {
  auto signal = rt::watch(false);
  ShutdownSignal shutdown = std::move(signal.rx);
  std::optional<rt::WatchSender<bool>> sender(std::move(signal.tx));
  if (!co_await publish(*ctx.state, generation, ctx.state->shutdown_tx, std::move(sender))) co_return stopped();
  const bool luld_enabled = co_await read_luld_enabled(*ctx.state);
  auto starters = feed_starters();

  if (s.protocol == "quic-tunnel")
    co_return co_await start_through_tunnel(ctx, symbol, s, std::move(shutdown), level, *starters, generation);

  FeedRequest request;
  request.transport = s.protocol == "quic" ? FeedTransport::Quic : FeedTransport::WebSocket;
  request.url = request.transport == FeedTransport::Quic ? s.quic_url : s.remote;
  request.symbol = symbol;
  request.api_key = s.api_key;
  request.luld_enabled = luld_enabled;
  request.l1_mode = level == Level::L1;
  log()->info("{}: connecting via {} to {} for {}", prefix(level),
              request.transport == FeedTransport::Quic ? "QUIC" : "WS", request.url, symbol);
  auto ex = co_await boost::asio::this_coro::executor;
  auto feed = starters->start_feed(ex, std::move(request), shutdown);
  if (!feed) co_return fail(feed.error());

  // Only a depth session keeps the command channel; a top-of-book session lets it go, which the
  // feed reads as "no more depth changes".
  if (level == Level::L2) {
    std::optional<rt::Sender<DepthCommand>> commands(std::move(feed->command_tx));
    if (!co_await publish(*ctx.state, generation, ctx.state->depth_cmd_tx, std::move(commands))) co_return stopped();
  }
  StreamReceivers streams;
  streams.trades = std::move(feed->trade_rx);
  streams.rt_volume = std::move(feed->rt_volume_rx);
  streams.contract_info = std::move(feed->contract_info_rx);
  streams.depth_status = std::move(feed->depth_status_rx);
  streams.luld = std::move(feed->luld_rx);
  streams.link = std::move(feed->link);
  co_return co_await launch(ctx, symbol, s.protocol, level, std::move(shutdown), std::move(feed->depth_rx),
                            std::move(streams), generation);
}

// Spawns the task and keeps its handle, unless a teardown came since the start's own.
awaitable<bool> spawn_into(const CommandContext& ctx, std::uint64_t generation, TaskSlot& slot, awaitable<void> body) {
  auto held = co_await claim(*ctx.state, generation);
  if (!held) co_return false;
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskHandle task = rt::spawn(ex, std::move(body));
  co_await store_task(slot, std::move(task));
  co_return true;
}

// Marks the session running and announces it, unless a teardown came since the start's own. A
// feed that reports its link has made no connection yet: the session is announced not connected,
// and the link task says when the feed has subscribed.
awaitable<bool> announce(const CommandContext& ctx, std::uint64_t generation, L2ConnectionStatusPayload status,
                         bool feed_reports_link) {
  auto held = co_await claim(*ctx.state, generation);
  if (!held) co_return false;
  co_await store(ctx.state->l2_connected, true);
  if (feed_reports_link) status.connected = false;
  (void)emit_l2_connection_status(*ctx.state, ctx.app, status);
  co_return true;
}

// The trades, RT-volume, company-info, depth-status, LULD and link tasks, in that order; the LULD
// task watches a signal of its own, made here after the others are running. Each body is named
// before it is awaited on: g++ 12 can destroy a temporary of a co_await expression twice.
awaitable<SessionResult> spawn_stream_tasks(const L2ConnectionStatusPayload& session, const CommandContext& ctx,
                                            const ShutdownSignal& shutdown, StreamReceivers streams,
                                            std::uint64_t generation) {
  SharedAppState& state = *ctx.state;
  auto trades = run_trades_task(ctx.app, std::move(streams.trades), shutdown);
  if (!co_await spawn_into(ctx, generation, state.trades_task, std::move(trades))) co_return stopped();
  auto volume = run_rt_volume_task(ctx.state, std::move(streams.rt_volume), shutdown);
  if (!co_await spawn_into(ctx, generation, state.rt_volume_task, std::move(volume))) co_return stopped();
  auto info = run_company_info_task(ctx.app, ctx.state, std::move(streams.contract_info), shutdown);
  if (!co_await spawn_into(ctx, generation, state.company_info_task, std::move(info))) co_return stopped();
  auto status = run_depth_status_task(ctx.app, ctx.state, std::move(streams.depth_status), shutdown);
  if (!co_await spawn_into(ctx, generation, state.depth_status_task, std::move(status))) co_return stopped();
  auto luld_signal = rt::watch(false);
  std::optional<rt::WatchSender<bool>> luld_sender(std::move(luld_signal.tx));
  if (!co_await publish(state, generation, state.luld_shutdown_tx, std::move(luld_sender))) co_return stopped();
  auto luld = run_luld_task(ctx.app, ctx.state, *session.symbol, std::move(streams.luld), std::move(luld_signal.rx));
  if (!co_await spawn_into(ctx, generation, state.luld_task, std::move(luld))) co_return stopped();
  if (streams.link) {
    auto link = run_link_task(ctx.app, ctx.state, session, std::move(*streams.link), shutdown);
    if (!co_await spawn_into(ctx, generation, state.link_task, std::move(link))) co_return stopped();
  }
  co_return SessionResult{};
}

awaitable<SessionResult> start_on_source(const CommandContext& ctx, const std::string& symbol, Level level,
                                         std::uint64_t generation) {
  if (level == Level::L2) {
    const FeedSettings s = co_await read_feed_settings(*ctx.state);
    if (is_broker_source(s.market_data_source)) co_return co_await start_on_broker(ctx, symbol, level, generation);
    co_return co_await start_on_feed(ctx, symbol, s, level, generation);
  }
  // A top-of-book start reads the feed settings, and the key, only when it needs them.
  if (co_await broker_is_source(*ctx.state)) co_return co_await start_on_broker(ctx, symbol, level, generation);
  const FeedSettings s = co_await read_feed_settings(*ctx.state);
  co_return co_await start_on_feed(ctx, symbol, s, level, generation);
}

// Every start that fails ends here, the session lock still held, so that what it tells comes
// before anything a later start or restart tells. The start stopped the running session first: a
// window that last saw that one live would go on showing its book, and pricing from it, and the
// trader who typed the symbol would see a dead book and no reason. So the windows learn that no
// session runs for the symbol, then why, cut and cleaned as every status text (a window waiting
// for the symbol it was given takes the first as that symbol's answer, and the reason after it as
// its own). The reason stays until a later session, or a settings change that starts the symbol
// again, says otherwise. A teardown since the start's own has said what became of the session:
// nothing more then.
awaitable<void> tell_start_failed(const CommandContext& ctx, const std::string& symbol, const std::string& reason,
                                  std::uint64_t generation) {
  auto held = co_await claim(*ctx.state, generation);
  if (!held) co_return;
  co_await store(ctx.state->l2_connected, false);
  co_await store(ctx.state->start_failed, true);
  (void)emit_l2_start_failed(*ctx.state, ctx.app, symbol);
  emit_depth_status(*ctx.state, ctx.app, reason);
}

// A start with the session lock held by the caller, for its whole run.
awaitable<SessionResult> start_held(const CommandContext& ctx, const std::string& symbol, Level level) {
  const std::uint64_t generation = co_await begin_session(ctx, symbol);
  SessionResult started = co_await start_on_source(ctx, symbol, level, generation);
  if (!started) co_await tell_start_failed(ctx, symbol, started.error(), generation);
  co_return started;
}

awaitable<SessionResult> start_session(CommandContext ctx, std::string symbol, Level level) {
  auto lock = co_await ctx.state->session_lock.lock();
  co_return co_await start_held(ctx, symbol, level);
}

}  // namespace

awaitable<SessionResult> start_l2_session(CommandContext ctx, std::string symbol) {
  co_return co_await start_session(std::move(ctx), std::move(symbol), Level::L2);
}

awaitable<SessionResult> restart_l2_session(CommandContext ctx, std::function<void(const std::string&)> starting) {
  SharedAppState& state = *ctx.state;
  // Taken before anything is read: a start under way (a symbol just typed, its tunnel still coming
  // up) ends first, and what became of it decides. Read while it ran, the session would look down,
  // and the settings just saved would never reach it.
  auto lock = co_await state.session_lock.lock();
  std::optional<std::string> active;
  {
    auto g = co_await state.active_symbol.lock();
    active = *g;
  }
  if (!active) co_return SessionResult{};
  bool running = false;
  {
    auto g = co_await state.l2_connected.lock();
    running = *g;
  }
  bool failed = false;
  {
    auto g = co_await state.start_failed.lock();
    failed = *g;
  }
  // A session that was disconnected, or whose depth stream ended, stays down.
  if (!running && !failed) co_return SessionResult{};
  std::string symbol = normalize_symbol(*active);
  if (symbol.empty()) co_return fail("Symbol cannot be empty");
  {
    // Read and bounded in one hold, so a depth another command stores meanwhile is not lost.
    auto depth = co_await state.current_depth.lock();
    *depth = session_depth(*depth);
  }
  if (starting) starting(symbol);
  // What the session on the old settings said of its depth, or why it could not start, is no
  // longer so; the new one says its own.
  emit_depth_status(*ctx.state, ctx.app, "");
  co_return co_await start_held(ctx, symbol, Level::L2);
}

awaitable<SessionResult> start_l1_session(CommandContext ctx, std::string symbol) {
  co_return co_await start_session(std::move(ctx), std::move(symbol), Level::L1);
}

awaitable<SessionResult> launch_l2_tasks(std::string symbol, std::string protocol, CommandContext ctx,
                                         ShutdownSignal shutdown, rt::Receiver<Screened<DepthChange>> depth,
                                         StreamReceivers streams, std::uint64_t generation) {
  const L2ConnectionStatusPayload session = connected_status(symbol, std::move(protocol), "l2");
  if (!co_await announce(ctx, generation, session, streams.link.has_value())) co_return stopped();
  auto depth_task = run_depth_task(ctx.app, ctx.state, std::move(depth), shutdown);
  if (!co_await spawn_into(ctx, generation, ctx.state->depth_task, std::move(depth_task))) co_return stopped();
  co_return co_await spawn_stream_tasks(session, ctx, shutdown, std::move(streams), generation);
}

awaitable<SessionResult> launch_l1_tasks(std::string symbol, std::string protocol, CommandContext ctx,
                                         ShutdownSignal shutdown, StreamReceivers streams, std::uint64_t generation) {
  const L2ConnectionStatusPayload session = connected_status(symbol, std::move(protocol), "l1");
  if (!co_await announce(ctx, generation, session, streams.link.has_value())) co_return stopped();
  co_return co_await spawn_stream_tasks(session, ctx, shutdown, std::move(streams), generation);
}

awaitable<void> stop_depth_session(std::shared_ptr<SharedAppState> state) {
  {
    auto g = co_await state->session_generation.lock();
    ++*g;
  }
  {
    // The broker's depth makes nothing live any more. A refusal's pause outlives the session: it is
    // kept by symbol (broker_depth_refusals).
    auto md = co_await state->broker_market_data.lock();
    md->reset();
  }
  {
    // Held across the unsubscription: a start cannot make another symbol active meanwhile.
    auto active = co_await state->active_symbol.lock();
    if (*active) {
      auto broker = co_await connected_broker(*state);
      (void)co_await run_broker_subscription(std::move(broker), **active, unsubscribe_market_data_blocking);
    }
  }
  co_await reset_slot(state->depth_cmd_tx);
  // The feed clients see the signal before their readers are aborted.
  co_await signal_and_drop(state->shutdown_tx);
  co_await stop_task(state->depth_task);
  co_await stop_task(state->trades_task);
  co_await stop_task(state->rt_volume_task);
  co_await stop_task(state->company_info_task);
  co_await stop_task(state->depth_status_task);
  co_await stop_task(state->link_task);
  co_await signal_and_drop(state->luld_shutdown_tx);
  co_await stop_task(state->luld_task);
  co_await reset_slot(state->luld_connected);
  co_await reset_slot(state->direct_ibkr_client);  // the session's share of the TWS client
  co_await reset_slot(state->l2_connected);
  co_await reset_slot(state->start_failed);
  co_await reset_slot(state->session_volume);
  co_await reset_slot(state->session_vwap);
  co_await reset_slot(state->trade_notional);
  co_await reset_slot(state->trade_volume);
}

}  // namespace corvex
