#pragma once
// Checked requests for tests that drive a broker directly: the request a test means to send, or
// an exception naming why it would have been refused (a test that builds a refused request by
// mistake fails loudly instead of sending nothing).
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/broker/order_request.h"

namespace corvex::testing_orders {

inline OrderRequest checked(OrderFields fields) {
  auto r = OrderRequest::check(std::move(fields));
  if (!r) throw std::invalid_argument("refused: " + r.error());
  return std::move(*r);
}

inline OrderRequest order(std::string symbol, std::string side, std::string type, double quantity,
                          std::optional<double> limit = std::nullopt, std::optional<double> stop = std::nullopt,
                          std::string tif = "DAY", std::optional<std::string> effect = std::nullopt,
                          std::optional<std::string> instrument_id = std::nullopt,
                          std::optional<std::string> account = std::nullopt) {
  return checked(OrderFields{std::move(account), std::move(symbol), std::move(side), std::move(type), quantity, limit,
                             stop, std::move(tif), std::move(effect), std::move(instrument_id), std::nullopt});
}

inline PositionCloseRequest position_close(std::string code, std::string symbol,
                                           std::optional<std::string> account = std::nullopt) {
  auto r = PositionCloseRequest::check(std::move(account), std::move(code), std::move(symbol));
  if (!r) throw std::invalid_argument("refused: " + r.error());
  return std::move(*r);
}

}  // namespace corvex::testing_orders
