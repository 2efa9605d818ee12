/*
 * Each function wraps one symbol in a one-element span and hands it to a broker subscribe call. An
 * unsubscribe is the same call with an empty list in the subscribe slot.
 */
#include "app/trading/market_data_subscriptions.h"

#include <span>

namespace corvex {

namespace {
// The span points at the caller's string, so it stays valid only while that string lives. That
// holds here because each broker call finishes within the same statement.
std::span<const std::string> one(const std::string& symbol) { return {&symbol, 1}; }
constexpr std::span<const std::string> kNone{};
}  // namespace

BrokerResult<void> subscribe_symbol_quotes_blocking(Broker& broker, const std::string& symbol) {
  return broker.subscribe_quotes(one(symbol));
}

BrokerResult<void> subscribe_depth_blocking(Broker& broker, const std::string& symbol) {
  return broker.subscribe_depth(one(symbol), kNone);
}

BrokerResult<void> unsubscribe_depth_blocking(Broker& broker, const std::string& symbol) {
  // The first list is what to add and the second is what to remove, so the symbol in second place
  // stops depth.
  return broker.subscribe_depth(kNone, one(symbol));
}

BrokerResult<void> subscribe_prints_and_quotes_blocking(Broker& broker, const std::string& symbol) {
  // The quotes call goes out whatever this answer is.
  auto prints = broker.subscribe_time_and_sales(one(symbol), kNone);
  (void)broker.subscribe_quotes(one(symbol));
  return prints;
}

BrokerResult<void> unsubscribe_market_data_blocking(Broker& broker, const std::string& symbol) {
  auto depth = broker.subscribe_depth(kNone, one(symbol));
  (void)broker.subscribe_time_and_sales(kNone, one(symbol));
  // The time and sales answer is dropped.
  return depth;
}

}  // namespace corvex
