#pragma once
// The broker's own market data for one symbol: the blocking calls that ask the connected back end
// to start or stop sending quotes, market depth and time and sales. Each runs as one job on the
// blocking pool; the data itself then arrives on the broker's event stream.
//
// Every list passed to the broker holds the one symbol or nothing, and the symbol goes to the
// broker exactly as given. A refused depth subscription must not keep time and sales or quotes from
// being asked for: each call returns one answer (a session shows a refusal and asks again).
#include <string>

#include "core/broker/broker.h"

namespace corvex {

BrokerResult<void> subscribe_symbol_quotes_blocking(Broker& broker, const std::string& symbol);
BrokerResult<void> subscribe_depth_blocking(Broker& broker, const std::string& symbol);
BrokerResult<void> unsubscribe_depth_blocking(Broker& broker, const std::string& symbol);
// Time and sales, then quotes, without depth; the time and sales' answer (the back ends answer
// every quote subscription alike).
BrokerResult<void> subscribe_prints_and_quotes_blocking(Broker& broker, const std::string& symbol);
// Depth, then time and sales. Quotes stay subscribed: the back ends have no quote unsubscription.
BrokerResult<void> unsubscribe_market_data_blocking(Broker& broker, const std::string& symbol);

}  // namespace corvex
