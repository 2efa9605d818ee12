#include "app/l2/broker_source.h"

#include <utility>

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

}  // namespace corvex
