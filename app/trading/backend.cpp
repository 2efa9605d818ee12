#include "app/trading/backend.h"

#include <mutex>

#include "core/dxtrade/connect.h"
#include "core/ibkr/ibkr_broker.h"

namespace corvex {

namespace {

std::mutex g_connector_mutex;
BackendConnector g_connector;

BrokerResult<ConnectedBroker> connect_real_backend(const Config& config) {
  if (config.broker.broker_type == BrokerType::Ibkr) return ibkr::connect(config);
  return dxtrade::connect(config);
}

}  // namespace

BrokerResult<ConnectedBroker> connect_broker_backend(const Config& config) {
  BackendConnector connector;
  {
    std::lock_guard lock(g_connector_mutex);
    connector = g_connector;
  }
  return connector ? connector(config) : connect_real_backend(config);
}

void install_backend_connector(BackendConnector connector) {
  std::lock_guard lock(g_connector_mutex);
  g_connector = std::move(connector);
}

std::string broker_display_name(BrokerType type) { return type == BrokerType::Ibkr ? "IBKR" : "dxTrade"; }

boost::asio::awaitable<std::shared_ptr<Broker>> current_broker(const CommandContext& ctx) {
  auto session = co_await ctx.state->broker_session.lock();
  co_return *session;
}

}  // namespace corvex
