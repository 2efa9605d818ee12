#include "app/trading/publish.h"

#include <map>
#include <mutex>
#include <utility>

#include "app/events/emit.h"
#include "app/state/app_runtime.h"
#include "app/trading/connection_notice.h"

namespace corvex {

std::shared_ptr<StatePush> state_push_of(const CommandContext& ctx) {
  // Keyed by the state's ownership, not its address: a state made later at the same address is
  // another application and gets a push of its own.
  static std::mutex mutex;
  static std::map<std::weak_ptr<SharedAppState>, std::shared_ptr<StatePush>, std::owner_less<>> pushes;
  std::lock_guard lock(mutex);
  std::erase_if(pushes, [](const auto& entry) { return entry.first.expired(); });
  auto& push = pushes[ctx.state];
  // Written out on the blocking pool: a state of thousands of orders takes tens of milliseconds,
  // which the runtime's one thread owes to the commands and the market data.
  if (!push) {
    push = StatePush::create(ctx.app, app_runtime().executor(), kStatePushInterval,
                             [](std::function<void()> job) { app_runtime().blocking_pool().submit(std::move(job)); });
  }
  return push;
}

void publish_trading_state(const CommandContext& ctx, const HeldTradingState& held) {
  if (!*held) return;
  state_push_of(ctx)->publish(ctx.state->order_outcomes.shown(**held));
}

void publish_broker_connection(const CommandContext& ctx, const BrokerConnectionPayload& payload) {
  state_push_of(ctx)->flush();
  show_broker_connection(*ctx.state, ctx.app, payload);
}

}  // namespace corvex
