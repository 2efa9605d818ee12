#pragma once
// The broker's own market data for one symbol: the blocking calls that ask the connected back end
// to start or stop sending quotes, market depth and time and sales. Each runs as one job on the
// blocking pool; the data itself then arrives on the broker's event stream.
//
// Every list passed to the broker holds the one symbol or nothing, and the symbol goes to the
// broker exactly as given. Apart from the quote subscription, the outcome of each call is dropped:
// a refused depth subscription must not keep time and sales or quotes from being asked for, and the
// callers have nothing to do with a failure beyond going on.
#include <string>

#include "core/broker/broker.h"

namespace corvex {

BrokerResult<void> subscribe_symbol_quotes_blocking(Broker& broker, const std::string& symbol);
void subscribe_depth_blocking(Broker& broker, const std::string& symbol);
void unsubscribe_depth_blocking(Broker& broker, const std::string& symbol);
// Depth, then time and sales, then quotes.
void subscribe_market_data_blocking(Broker& broker, const std::string& symbol);
// Depth, then time and sales. Quotes stay subscribed: the back ends have no quote unsubscription.
void unsubscribe_market_data_blocking(Broker& broker, const std::string& symbol);

}  // namespace corvex
