#include "app/order_log/order_changes.h"

#include <algorithm>

namespace corvex {

std::vector<std::pair<std::string, std::vector<Order>>> OrderLogMemory::changes(std::string_view account_id,
                                                                                std::span<const Order> orders) {
  std::vector<std::pair<std::string, std::vector<Order>>> by_account;
  for (const auto& order : orders) {
    const std::string account =
        order.account && !order.account->empty() ? *order.account : std::string(account_id);
    if (order.orderChainId || order.orderId) {
      // The account is part of the key: the same order must never be taken for logged because it
      // was logged under another account. Both ids: a chain may hold several orders.
      const std::string key =
          account + '\n' + order.orderChainId.value_or("") + '\n' + order.orderId.value_or("");
      auto [it, fresh] = last_.try_emplace(key, order);
      if (!fresh) {
        if (it->second == order) continue;
        it->second = order;
      }
    }
    auto group = std::find_if(by_account.begin(), by_account.end(), [&](const auto& g) { return g.first == account; });
    if (group == by_account.end()) group = by_account.insert(by_account.end(), {account, {}});
    group->second.push_back(order);
  }
  return by_account;
}

void send_changed_orders(OrderLogSender& tx, OrderLogMemory& memory, std::string_view account_id,
                         std::span<const Order> orders) {
  for (const auto& [account, changed] : memory.changes(account_id, orders)) send_orders_to_log(tx, account, changed);
}

}  // namespace corvex
