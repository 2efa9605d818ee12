/*
 * Reads the account state from TWS: each fetch opens one request stream and hands it to collect
 * with a callback that returns true to end the read at the end marker, and false to keep reading,
 * all within the given limit. Summary rows become a map of numbers per tag and then metrics.
 * Positions are kept for one account when not zero. Open-order records and statuses are merged by
 * order key. Failed position and order reads return an error text; a failed summary returns
 * nothing.
 */
#include "core/ibkr/fetch.h"

#include <algorithm>
#include <map>

#include "core/diag/diag.h"
#include "core/ibkr/answers.h"
#include "core/ibkr/mappings.h"
#include "tws/wire.h"

namespace corvex::ibkr {

namespace {

// For a 2500 ms limit this reads "no complete answer from TWS within 2500 ms"; it is only used
// while the client is still connected.
std::string incomplete(std::chrono::milliseconds limit) {
  return "no complete answer from TWS within " + std::to_string(limit.count()) + " ms";
}

}  // namespace

// A comma goes before every tag but the first, so the list starts "AccountType,NetLiquidation,…"
// and has no trailing comma.
std::string account_summary_tag_list() {
  std::string out;
  for (auto tag : ACCOUNT_SUMMARY_TAGS) {
    if (!out.empty()) out += ',';
    out += tag;
  }
  return out;
}

std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values) {
  // An empty map gives nothing rather than metrics with every field absent.
  if (values.empty()) return std::nullopt;
  // A tag missing from the map leaves its field empty instead of zero.
  auto get = [&](const char* tag) -> std::optional<double> {
    auto it = values.find(tag);
    return it == values.end() ? std::nullopt : std::optional<double>(it->second);
  };
  AccountMetrics m;
  m.availableFunds = get("AvailableFunds");
  m.openPl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initialMargin = get("InitMarginReq");
  m.maintenanceMargin = get("MaintMarginReq");
  m.netLiquidation = get("NetLiquidation");
  m.cashWithoutLoan = get("TotalCashValue");
  m.stockBuyingPower = get("BuyingPower");
  m.dayClosedPl = get("RealizedPnL");
  return m;
}

std::optional<AccountMetrics> fetch_ibkr_account_summary(const std::shared_ptr<TwsClient>& client,
                                                         std::string_view account_id, std::chrono::milliseconds limit) {
  // The request covers every account ("All"), so rows of other accounts are dropped in the
  // callback; a request that cannot be sent gives nothing, just as an answer with no numbers does.
  auto stream = client->account_summary("All", account_summary_tag_list());
  if (!stream) return std::nullopt;
  std::map<std::string, double> values;
  collect(*stream, limit, [&](const tws::AccountSummaryItem& item) {
    if (auto* row = std::get_if<tws::AccountSummaryRow>(&item)) {
      if (row->account != account_id) return false;
      // A later row of the same tag overwrites the earlier one, and a value that does not parse as
      // a number is skipped.
      if (auto v = tws::parse_double(row->value)) values[row->tag] = *v;
      return false;
    }
    return true;  // the end marker, or TWS dropped the request
  });
  // Letting go of the stream cancels the subscription: TWS allows only two at a time.
  return metrics_from_summary(values);
}

std::expected<std::vector<Position>, std::string> fetch_ibkr_positions(const std::shared_ptr<TwsClient>& client,
                                                                       std::string_view account_id,
                                                                       std::chrono::milliseconds limit) {
  auto stream = client->positions(limit);
  if (!stream) {
    write_stderr_line("[ibkr] failed to fetch positions: " + stream.error().text());
    return std::unexpected(stream.error().text());
  }
  std::vector<Position> out;
  // Any item that is not a position row ends the read.
  const bool complete = collect(*stream, limit, [&](const tws::PositionsItem& item) {
    auto* row = std::get_if<tws::PositionData>(&item);
    if (!row) return true;
    // Zero positions are left out, so a closed position does not show as a row of 0.
    if (row->account == account_id && row->position != 0) out.push_back(map_ibkr_position(*row));
    return false;
  });
  // While still connected the cause is taken to be the time limit; otherwise the client's close
  // reason is given.
  if (!complete) return std::unexpected(client->is_connected() ? incomplete(limit) : client->close_reason());
  return out;
}

void put_order(std::vector<KeyedOrder>& list, const OrderKey& key, Order order) {
  // A linear scan that keeps each key once in the list.
  auto known = std::find_if(list.begin(), list.end(), [&](const KeyedOrder& k) { return k.key == key; });
  if (known != list.end())
    known->order = std::move(order);
  else
    list.push_back({key, std::move(order)});
}

std::expected<std::vector<KeyedOrder>, std::string> fetch_ibkr_open_order_list(const std::shared_ptr<TwsClient>& client,
                                                                               std::chrono::milliseconds limit) {
  auto stream = client->all_open_orders(limit);
  if (!stream) {
    write_stderr_line("[ibkr] failed to fetch open orders: " + stream.error().text());
    return std::unexpected(stream.error().text());
  }
  // Statuses are kept by key, the last one winning, so a status that comes before its open-order
  // record can still be attached when that record arrives.
  std::map<OrderKey, tws::OrderStatus> statuses;
  std::vector<KeyedOrder> out;
  auto entry_of = [&](const OrderKey& key) {
    return std::find_if(out.begin(), out.end(), [&](const KeyedOrder& k) { return k.key == key; });
  };
  const bool complete = collect(*stream, limit, [&](const tws::OpenOrdersItem& item) {
    if (auto* status = std::get_if<tws::OrderStatus>(&item)) {
      const OrderKey key = order_key(*status);
      statuses[key] = *status;
      // TWS usually sends an order's status right behind its open-order record.
      if (auto entry = entry_of(key); entry != out.end() && entry->open) {
        // The order is rebuilt only once its open-order record has been seen, since a status alone
        // cannot make the order.
        entry->order = map_ibkr_order(*entry->open, *status);
        entry->status = *status;
      }
    } else if (auto* open = std::get_if<tws::OpenOrder>(&item)) {
      const OrderKey key = order_key(*open);
      auto it = statuses.find(key);
      const auto last_status = it == statuses.end() ? std::nullopt : std::optional(it->second);
      // TWS may repeat an order within one download: the order is listed once, in its latest form.
      put_order(out, key, map_ibkr_order(*open, last_status));
      // This cannot miss, because put_order has just stored this key.
      auto entry = entry_of(key);
      // The record is kept so that a status arriving later can rebuild the order from it.
      entry->open = *open;
      entry->status = last_status;
    } else if (std::holds_alternative<tws::OpenOrderEnd>(item)) {
      return true;
    }
    return false;  // notices
  });
  if (!complete) return std::unexpected(client->is_connected() ? incomplete(limit) : client->close_reason());
  return out;
}

bool belongs_to_account(const Order& order, std::string_view account_id) {
  // An absent or empty account counts as belonging to every account.
  return !order.account || order.account->empty() || *order.account == account_id;
}

std::vector<Order> orders_of_account(const std::vector<KeyedOrder>& list, std::string_view account_id) {
  std::vector<Order> out;
  for (const auto& entry : list)
    if (belongs_to_account(entry.order, account_id)) out.push_back(entry.order);
  return out;
}

std::expected<std::vector<Order>, std::string> fetch_ibkr_open_orders(const std::shared_ptr<TwsClient>& client,
                                                                      std::string_view account_id,
                                                                      std::chrono::milliseconds limit) {
  auto list = fetch_ibkr_open_order_list(client, limit);
  // The error text is passed on unchanged.
  if (!list) return std::unexpected(list.error());
  return orders_of_account(*list, account_id);
}

}  // namespace corvex::ibkr
