/*
 * Reads an ORDERS body with the shared record-list reader, then completes each order from the
 * envelope account and from fields the server sends under other names. Every completion step first
 * checks that its target is still absent, so a value the server sent is never replaced.
 */
#include "core/dxtrade/order_wire.h"

#include <string>

#include "core/model/records_json.h"

namespace corvex::dxtrade {

json::ReadResult<std::vector<Order>> read_dxtrade_orders(const nlohmann::json& body) {
  return json::read_record_list<Order>(body);
}

void complete_dxtrade_order(Order& order, std::string_view account_id) {
  // An empty envelope account leaves the account absent; it is not set to empty text.
  if (!order.account && !account_id.empty()) order.account = std::string(account_id);
  // The object's keys are held in byte order, so the first one is the smallest.
  if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty())
    order.instrument = order.instruments->items().begin().key();
  // The comparison is true for zero and for negative zero, so only a strictly negative quantity
  // gives SELL.
  if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
  if (!order.tif && order.timeInForce) order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) order.issueTime = format_epoch_ms_utc(*order.createdTime);
  // lastFillTime wins over modifiedTime when both are set. With neither of them, the transaction
  // time stays absent.
  if (!order.transactionTime) {
    if (order.lastFillTime)
      order.transactionTime = format_epoch_ms_utc(*order.lastFillTime);
    else if (order.modifiedTime)
      order.transactionTime = format_epoch_ms_utc(*order.modifiedTime);
  }
}

}  // namespace corvex::dxtrade
