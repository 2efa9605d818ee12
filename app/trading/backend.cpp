/*
 * Picks the connector for a broker connect: an installed one first, otherwise IBKR or dxTrade by
 * the configured broker type. Also holds the connect bound, which tests can override, and
 * coroutines that read the session's broker under its async locks.
 */
#include "app/trading/backend.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/dxtrade/connect.h"
#include "core/ibkr/ibkr_broker.h"

namespace corvex {

namespace {

std::mutex g_connector_mutex;
BackendConnector g_connector;

BrokerResult<ConnectedBroker> connect_real_backend(const Config& config, const TransportFailed& transport_failed) {
  if (config.broker.broker_type == BrokerType::Ibkr) return ibkr::connect(config, transport_failed);
  // Every broker type other than Ibkr goes to dxTrade.
  return dxtrade::connect(config);
}

}  // namespace

BrokerResult<ConnectedBroker> connect_broker_backend(const Config& config, const TransportFailed& transport_failed) {
  BackendConnector connector;
  {
    std::lock_guard lock(g_connector_mutex);
    // The connector is copied under the mutex and called after it is released, so a blocking
    // connect never holds the mutex.
    connector = g_connector;
  }
  return connector ? connector(config, transport_failed) : connect_real_backend(config, transport_failed);
}

void install_backend_connector(BackendConnector connector) {
  std::lock_guard lock(g_connector_mutex);
  g_connector = std::move(connector);
}

namespace {
constexpr std::chrono::milliseconds kConnectBound{45000};
std::atomic<std::int64_t> g_connect_bound_ms{0};
}  // namespace

std::chrono::milliseconds connect_bound() {
  const auto ms = g_connect_bound_ms.load();
  // A stored value of zero or less falls back to the 45 s default.
  return ms > 0 ? std::chrono::milliseconds(ms) : kConnectBound;
}

void set_connect_bound_for_tests(std::chrono::milliseconds bound) { g_connect_bound_ms.store(bound.count()); }

std::string broker_display_name(BrokerType type) { return type == BrokerType::Ibkr ? "IBKR" : "dxTrade"; }

boost::asio::awaitable<std::shared_ptr<Broker>> current_broker(const CommandContext& ctx) {
  auto session = co_await ctx.state->broker_session.lock();
  co_return *session;
}

boost::asio::awaitable<std::shared_ptr<Broker>> trading_broker(const CommandContext& ctx) {
  {
    auto connected = co_await ctx.state->broker_connected.lock();
    // The flag's lock is released before the session lock is taken.
    if (!*connected) co_return nullptr;
  }
  co_return co_await current_broker(ctx);
}

}  // namespace corvex
