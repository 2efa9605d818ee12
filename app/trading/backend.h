#pragma once
// Connecting the configured broker back end, and the broker-side helpers every trading command
// shares.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command.h"
#include "core/broker/broker.h"
#include "core/config/core_config.h"

namespace corvex {

// Blocking: connects the back end the record names. Tests install their own connector.
using BackendConnector = std::function<BrokerResult<ConnectedBroker>(const Config& config)>;
BrokerResult<ConnectedBroker> connect_broker_backend(const Config& config);
void install_backend_connector(BackendConnector connector);  // empty: back to the real back ends

// "IBKR" or "dxTrade".
std::string broker_display_name(BrokerType type);

// The connected broker, or nothing.
boost::asio::awaitable<std::shared_ptr<Broker>> current_broker(const CommandContext& ctx);

}  // namespace corvex
