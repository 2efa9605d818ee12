#pragma once
// What the order log last got for each order. A refresh, an account switch and a connect bring the
// whole list of orders, mostly unchanged; the log is to hold one row per change, so every path
// that hands orders to the log hands only those that differ from what it last got for them.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/order_log/order_log.h"
#include "core/model/records.h"

namespace corvex {

class OrderLogMemory {
 public:
  // The orders of the list that differ from what the log last got for them, grouped by the account
  // each belongs to (its own account, or `account_id` for an order that names none), in list order;
  // remembered as handed. An order with no id cannot be compared and is always among them.
  std::vector<std::pair<std::string, std::vector<Order>>> changes(std::string_view account_id,
                                                                  std::span<const Order> orders);

 private:
  std::map<std::string, Order> last_;  // by account, chain id and order id
};

// Hands the changes of the list to the writer, each group under its own account.
void send_changed_orders(OrderLogSender& tx, OrderLogMemory& memory, std::string_view account_id,
                         std::span<const Order> orders);

}  // namespace corvex
