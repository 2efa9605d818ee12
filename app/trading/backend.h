#pragma once
// Connecting the configured broker back end, and the broker-side helpers every trading command
// shares.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command.h"
#include "core/broker/broker.h"
#include "core/config/core_config.h"

namespace corvex {

// Whether the tunnel a connect started ended the back end's connection by a failure of its own
// since the connect began (always false without a tunnel). A TWS client behind the tunnel sees
// only its connection closed, whoever closed it.
using TransportFailed = std::function<bool()>;

// Blocking: connects the back end the record names. Tests install their own connector.
using BackendConnector =
    std::function<BrokerResult<ConnectedBroker>(const Config& config, const TransportFailed& transport_failed)>;
BrokerResult<ConnectedBroker> connect_broker_backend(const Config& config, const TransportFailed& transport_failed);
void install_backend_connector(BackendConnector connector);  // empty: back to the real back ends

// How long connect_broker waits for the back end's whole connect before it gives up (45 s; tests
// shorten it). A back end that answers later has its connection closed unused.
std::chrono::milliseconds connect_bound();
void set_connect_bound_for_tests(std::chrono::milliseconds bound);  // zero: back to 45 s

// "IBKR" or "dxTrade".
std::string broker_display_name(BrokerType type);

// The connected broker, or nothing.
boost::asio::awaitable<std::shared_ptr<Broker>> current_broker(const CommandContext& ctx);

// The broker a trading command may send to: nothing once the connection was reported lost (the
// back end may still hold an HTTP client or a socket, but nothing sent over a lost session is
// seen through to its answer on screen), until a new connect publishes a live one.
boost::asio::awaitable<std::shared_ptr<Broker>> trading_broker(const CommandContext& ctx);

}  // namespace corvex
