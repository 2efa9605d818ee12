#pragma once
// The broker's own market data as a session source: finding the connected back end and running
// one of its blocking subscription calls without holding up the runtime.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/state/shared_app_state.h"
#include "core/broker/broker.h"

namespace corvex {

// The settings choose the broker's own stream for market data: exactly the text "broker".
bool is_broker_source(std::string_view market_data_source);
boost::asio::awaitable<bool> broker_is_source(SharedAppState& state);

// The back end when a broker is connected and its handle is there; null otherwise.
boost::asio::awaitable<std::shared_ptr<Broker>> connected_broker(SharedAppState& state);

using BrokerSubscriptionCall = void (*)(Broker& broker, const std::string& symbol);

// Runs the call on the blocking pool and waits for it. Whatever becomes of it, a refusal or a
// throw, is dropped: the session goes on either way.
boost::asio::awaitable<void> run_broker_subscription(std::shared_ptr<Broker> broker, std::string symbol,
                                                     BrokerSubscriptionCall call);

}  // namespace corvex
