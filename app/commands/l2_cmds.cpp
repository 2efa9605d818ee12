// The market-depth commands: open and close the session of a symbol, change the number of depth
// levels, and switch the depth book of a running session off and on.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "app/commands/bodies.h"
#include "app/config/config_file.h"
#include "app/events/emit.h"
#include "app/l2/broker_source.h"
#include "app/l2/feed_starters.h"
#include "app/l2/session.h"
#include "app/l2/tasks.h"
#include "app/text/normalize.h"
#include "app/trading/market_data_subscriptions.h"
#include "core/diag/debug_format.h"
#include "core/diag/logger.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/order_book.h"
#include "runtime/blocking_pool.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace corvex::commands {

using boost::asio::awaitable;

namespace {

constexpr std::uint64_t kMaxDepth = kMaxBookDepth;
constexpr const char* kMaxDepthText = "Maximum depth is 30 levels";
// The market-data server's feed gives depth only to a session that asked for it when it began.
constexpr std::string_view kDepthCannotComeBack =
    "Depth cannot be switched back on for this feed: enter the symbol again";

std::shared_ptr<spdlog::logger> log() { return target_logger("corvex2::l2_cmds"); }

CommandOutcome outcome(const SessionResult& r) { return r ? null_result() : failure(r.error()); }

template <class T>
awaitable<T> read_slot(rt::AsyncMutex<T>& slot) {
  auto g = co_await slot.lock();
  co_return *g;
}

// An empty book for the symbol and fresh metrics, with depth_dirty set so the depth task shows the
// change at its next tick. Without a symbol the old book stays.
awaitable<void> clear_book(SharedAppState& state, const std::optional<std::string>& symbol) {
  if (symbol) {
    OrderBook fresh = new_order_book(*symbol);
    auto book = co_await state.order_book.lock();
    *book = std::move(fresh);
  }
  {
    auto metrics = co_await state.depth_metrics.lock();
    reset_depth_metrics(*metrics);
  }
  state.depth_dirty.store(true);
}

// A feed reads its commands only while it is connected, so a full channel can stay full for as
// long as the server is out of reach. The wait for room is bounded: the slot stays locked while it
// lasts, and the session's teardown has to lock the slot before it can signal the feed to stop.
constexpr auto kDepthCommandWait = std::chrono::seconds(1);
constexpr auto kDepthCommandRetry = std::chrono::milliseconds(10);

// Empty when sent; otherwise why not.
awaitable<std::string_view> send_depth_command(rt::Sender<DepthCommand>& tx, DepthCommand command) {
  const auto deadline = std::chrono::steady_clock::now() + kDepthCommandWait;
  for (;;) {
    auto sent = tx.try_send(command);
    if (sent) co_return std::string_view();
    if (sent.error().first == rt::TrySendError::Closed) co_return "channel closed";
    if (std::chrono::steady_clock::now() >= deadline) co_return "channel full";
    co_await rt::select_biased(kDepthCommandRetry);
  }
}

}  // namespace

awaitable<CommandOutcome> connect_l1(CommandContext ctx, CommandArgs args) {
  auto raw = args.text("symbol");
  if (!raw) co_return failure(raw.error());
  std::string symbol = normalize_symbol(*raw);
  if (symbol.empty()) co_return failure("Symbol cannot be empty");
  const SessionResult started = co_await start_l1_session(std::move(ctx), std::move(symbol));
  co_return outcome(started);
}

awaitable<CommandOutcome> connect_l2(CommandContext ctx, CommandArgs args) {
  auto raw = args.text("symbol");
  if (!raw) co_return failure(raw.error());
  auto depth = args.unsigned_integer("depth");
  if (!depth) co_return failure(depth.error());
  std::string symbol = normalize_symbol(*raw);
  if (symbol.empty()) co_return failure("Symbol cannot be empty");
  {
    // Stored even when the start below fails: it is the depth the user asked for, within bounds.
    auto current = co_await ctx.state->current_depth.lock();
    *current = session_depth(*depth);
  }
  const SessionResult started = co_await start_l2_session(std::move(ctx), std::move(symbol));
  co_return outcome(started);
}

awaitable<CommandOutcome> disconnect_l2(CommandContext ctx, CommandArgs) {
  co_await stop_depth_session(ctx.state);
  L2ConnectionStatusPayload status;
  status.symbol = co_await read_slot(ctx.state->active_symbol);
  (void)emit_l2_connection_status(*ctx.state, ctx.app, status);
  co_return null_result();
}

awaitable<CommandOutcome> set_l2_depth(CommandContext ctx, CommandArgs args) {
  auto requested = args.unsigned_integer("depth");
  if (!requested) co_return failure(requested.error());
  if (*requested > kMaxDepth) {
    emit_depth_change_refused(*ctx.state, ctx.app, kMaxDepthText);
    co_return failure(kMaxDepthText);
  }
  const std::uint64_t depth = session_depth(*requested);
  {
    auto current = co_await ctx.state->current_depth.lock();
    *current = depth;
  }
  // Taken: a refusal of an earlier change no longer says anything, whichever way the depth goes.
  depth_change_taken(*ctx.state, ctx.app);
  ctx.state->depth_dirty.store(true);

  bool had_channel = false;
  {
    // Held through the send: a teardown clearing the slot waits for a send already under way.
    auto commands = co_await ctx.state->depth_cmd_tx.lock();
    if (*commands) {
      had_channel = true;
      const DepthCommand command{static_cast<std::int32_t>(depth)};
      const std::string_view failed = co_await send_depth_command(**commands, command);
      if (!failed.empty()) log()->info("Failed to send depth command (not connected?): {}", failed);
    }
  }
  {
    // The new default is saved whatever becomes of the session; a failed write changes nothing
    // for the command, which has already done what the user sees.
    auto cfg = co_await ctx.state->config.lock();
    cfg->l2.depth = depth;
    Corvex2Config copy = *cfg;
    auto save = [copy = std::move(copy), app = ctx.app] {
      try {
        return save_config_telling(app, copy).has_value();
      } catch (...) {
        return false;
      }
    };
    (void)co_await rt::spawn_blocking(std::move(save));
  }
  if (had_channel) co_return null_result();

  // No feed to tell: the session is brought to the new depth by starting it again, when the
  // restart finds one to start (a start under way is waited for).
  auto starting = [depth](const std::string& symbol) {
    log()->info("Reconnecting L2 for {} with new depth {}", symbol, depth);
  };
  const SessionResult restarted = co_await restart_l2_session(std::move(ctx), std::move(starting));
  co_return outcome(restarted);
}

awaitable<CommandOutcome> toggle_depth_off(CommandContext ctx, CommandArgs) {
  SharedAppState& state = *ctx.state;
  const std::optional<std::string> active = co_await read_slot(state.active_symbol);
  const bool on_broker = co_await broker_is_source(state);
  if (on_broker && active) {
    // Rows still on their way are dropped from here on.
    co_await broker_depth_switched(ctx, false);
    auto broker = co_await connected_broker(state);
    (void)co_await run_broker_subscription(std::move(broker), *active, unsubscribe_depth_blocking);
  }
  {
    // Held while the task winds down; the depth task never locks a task slot.
    auto slot = co_await state.depth_task.lock();
    if (*slot) {
      rt::TaskHandle task = std::move(**slot);
      slot->reset();
      task.abort();
      co_await task.join();
    }
  }
  co_await clear_book(state, active);
  log()->info("Depth toggled OFF for {}", diag::opt(active));
  (void)emit_depth_toggle(*ctx.state, ctx.app, "l1");
  co_return null_result();
}

awaitable<CommandOutcome> toggle_depth_on(CommandContext ctx, CommandArgs) {
  SharedAppState& state = *ctx.state;
  const std::optional<std::string> active = co_await read_slot(state.active_symbol);
  if (!active) co_return failure("No active symbol");
  const std::string& symbol = *active;
  if (co_await broker_is_source(state)) {
    // The broker's event stream carries the depth; no depth task is needed. The session is live
    // again once the broker took the depth and its depth came; a refusal is shown and asked again.
    co_await broker_depth_switched(ctx, true);
    co_await clear_book(state, active);
    auto broker = co_await connected_broker(state);
    co_await ask_broker_market_data(ctx, std::move(broker), symbol, BrokerAsk::DepthAlone);
  } else {
    // Held to the end: a second call meanwhile waits, then finds the depth task this one started.
    auto slot = co_await state.depth_task.lock();
    if (*slot && !(*slot)->is_finished()) {
      // Depth is on already: a second subscription would feed the one book twice.
      log()->info("Depth already ON for {}", symbol);
      (void)emit_depth_toggle(*ctx.state, ctx.app, "l2");
      co_return null_result();
    }
    // Only TWS market data keeps a client to subscribe depth on again; the market-data server's
    // feed cannot be asked for depth once the session dropped it.
    std::shared_ptr<IbkrLink> link = co_await read_slot(state.direct_ibkr_client);
    if (!link) co_return failure(std::string(kDepthCannotComeBack));
    const std::uint64_t depth = co_await read_slot(state.current_depth);
    std::optional<ShutdownSignal> shutdown;
    {
      auto sender = co_await state.shutdown_tx.lock();
      if (*sender) shutdown = (*sender)->subscribe();
    }
    if (!shutdown) co_return failure("No active shutdown channel");
    // Emptied before the new subscription's first row can reach it.
    co_await clear_book(state, active);
    rt::Receiver<Screened<DepthChange>> depth_rx = feed_starters()->subscribe_ibkr_depth(std::move(link), symbol, clamp_depth(depth));
    auto ex = co_await boost::asio::this_coro::executor;
    *slot = rt::spawn(ex, run_depth_task(ctx.app, ctx.state, std::move(depth_rx), std::move(*shutdown)));
  }
  log()->info("Depth toggled ON for {}", symbol);
  (void)emit_depth_toggle(*ctx.state, ctx.app, "l2");
  co_return null_result();
}

}  // namespace corvex::commands
