#pragma once
// Orders as the DXtrade stream reports them (ORDERS messages), and the completion step that fills
// the fields the server leaves out or sends under other names.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/model/records.h"

namespace corvex::dxtrade {

// The body must be an array of orders; the first order that does not read fails the whole body.
json::ReadResult<std::vector<Order>> read_dxtrade_orders(const nlohmann::json& body);

// Fills, only where absent: the account from the envelope's account text (when not empty), the
// instrument from the smallest key of an `instruments` object, the side from the quantity's sign,
// the time in force from `timeInForce`, and the issue and transaction times from the epoch times.
void complete_dxtrade_order(Order& order, std::string_view account_id);

}  // namespace corvex::dxtrade
