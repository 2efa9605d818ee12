#include "app/l2/broker_source.h"

#include <utility>

#include "runtime/blocking_pool.h"

namespace corvex {

using boost::asio::awaitable;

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
