#include "app/l2/broker_source.h"

#include <utility>

#include "app/events/emit.h"
#include "app/l2/tasks.h"
#include "app/trading/market_data_subscriptions.h"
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

awaitable<void> run_broker_subscription(std::shared_ptr<Broker> broker, std::string symbol,
                                        BrokerSubscriptionCall call) {
  if (!broker) co_return;
  auto job = [broker = std::move(broker), symbol = std::move(symbol), call] {
    try {
      call(*broker, symbol);
    } catch (...) {
      // A back end that throws is treated like one that refused.
    }
  };
  co_await rt::spawn_blocking(std::move(job));
}

namespace {

// Tells the windows how the session stands, with the reason when it is not live.
void tell(const shell::AppHandle& app, const BrokerMarketData& md, const char* why) {
  L2ConnectionStatusPayload status = md.session;
  status.connected = md.live;
  (void)emit_l2_connection_status(app, status);
  emit_depth_status(app, md.live ? "" : why);
}

void mark_lost(const shell::AppHandle& app, std::optional<BrokerMarketData>& md) {
  if (!md) return;
  md->live = false;
  tell(app, *md, kBrokerLostText);
}

}  // namespace

awaitable<void> await_broker_market_data(CommandContext ctx, bool have_broker, bool serves_depth) {
  auto md = co_await ctx.state->broker_market_data.lock();
  // The first depth may have come already and made the session live.
  const char* why = !have_broker ? kBrokerNotConnectedText : serves_depth ? kBrokerWaitingText : kBrokerNoDepthText;
  if (*md && !(*md)->live) tell(ctx.app, **md, why);
}

bool broker_depth_arrived_blocking(const CommandContext& ctx, const std::atomic<bool>& stop) {
  auto md = ctx.state->broker_market_data.lock_blocking();
  // Checked under the slot's lock: a disconnect raises the flag before it marks the session lost,
  // so a stopped stream's last depth can never make the session live after that.
  if (stop.load()) return false;
  if (*md && !(*md)->live) {
    (*md)->live = true;
    tell(ctx.app, **md, "");
  }
  return true;
}

void broker_market_data_lost_blocking(const CommandContext& ctx) {
  auto md = ctx.state->broker_market_data.lock_blocking();
  mark_lost(ctx.app, *md);
}

awaitable<void> broker_market_data_lost(CommandContext ctx) {
  auto md = co_await ctx.state->broker_market_data.lock();
  mark_lost(ctx.app, *md);
}

awaitable<void> resubscribe_broker_market_data(CommandContext ctx) {
  // Held across the subscription, as a session's stop holds it across the unsubscription: a
  // session that stops meanwhile never leaves its symbol subscribed.
  auto active = co_await ctx.state->active_symbol.lock();
  if (!*active) co_return;
  {
    auto md = co_await ctx.state->broker_market_data.lock();
    if (!*md) co_return;  // the session runs on a feed of its own
    (*md)->live = false;
    tell(ctx.app, **md, kBrokerWaitingText);
  }
  auto broker = co_await connected_broker(*ctx.state);
  co_await run_broker_subscription(std::move(broker), **active, subscribe_market_data_blocking);
}

}  // namespace corvex
