#pragma once
// The three reads of the account state: account summary, positions and open orders, each one
// request whose answers are collected until the request's end marker. Every wait is bounded.
//
// A fetch that did not complete (the request could not be sent, the connection ended, no end
// marker within the limit) is reported as such, so that callers keep what they hold instead of
// showing an empty account.
#include <array>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ibkr/mappings.h"
#include "core/model/records.h"
#include "tws/client.h"

namespace corvex::ibkr {

// The account-summary tags, in request order. "$LEDGER:ALL" also brings the ledger values
// (UnrealizedPnL and RealizedPnL among them).
inline constexpr std::array<std::string_view, 30> ACCOUNT_SUMMARY_TAGS = {"AccountType",
                                                                          "NetLiquidation",
                                                                          "TotalCashValue",
                                                                          "SettledCash",
                                                                          "AccruedCash",
                                                                          "BuyingPower",
                                                                          "EquityWithLoanValue",
                                                                          "PreviousEquityWithLoanValue",
                                                                          "GrossPositionValue",
                                                                          "RegTEquity",
                                                                          "RegTMargin",
                                                                          "SMA",
                                                                          "InitMarginReq",
                                                                          "MaintMarginReq",
                                                                          "AvailableFunds",
                                                                          "ExcessLiquidity",
                                                                          "Cushion",
                                                                          "FullInitMarginReq",
                                                                          "FullMaintMarginReq",
                                                                          "FullAvailableFunds",
                                                                          "FullExcessLiquidity",
                                                                          "LookAheadNextChange",
                                                                          "LookAheadInitMarginReq",
                                                                          "LookAheadMaintMarginReq",
                                                                          "LookAheadAvailableFunds",
                                                                          "LookAheadExcessLiquidity",
                                                                          "HighestSeverity",
                                                                          "DayTradesRemaining",
                                                                          "Leverage",
                                                                          "$LEDGER:ALL"};

// The tags joined with "," as the request carries them.
std::string account_summary_tag_list();

// The metrics from the numbers read per tag; nothing when no tag had a number.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& values);

// The summary rows of one account, the last row of a tag winning; rows that are not numbers are
// left out. Nothing when no row had a number, and also when the request failed or timed out.
std::optional<AccountMetrics> fetch_ibkr_account_summary(const std::shared_ptr<TwsClient>& client,
                                                         std::string_view account_id, std::chrono::milliseconds limit);

// The positions of one account that are not 0, in arrival order. An error (after writing
// "[ibkr] failed to fetch positions: {}" when the request could not be sent) when no complete
// answer came.
std::expected<std::vector<Position>, std::string> fetch_ibkr_positions(const std::shared_ptr<TwsClient>& client,
                                                                       std::string_view account_id,
                                                                       std::chrono::milliseconds limit);

// One open order with the key its TWS records share, and the records it was built from (absent
// for an order not read from TWS's records).
struct KeyedOrder {
  OrderKey key;
  Order order;
  std::optional<tws::OpenOrder> open = std::nullopt;
  std::optional<tws::OrderStatus> status = std::nullopt;
};

// Replaces the order of that key in the list, or appends it.
void put_order(std::vector<KeyedOrder>& list, const OrderKey& key, Order order);

// True for an order of that account, and for one TWS gave without an account (it is shown with
// whichever account is active).
bool belongs_to_account(const Order& order, std::string_view account_id);
// The orders of the list that belong to the account, in list order.
std::vector<Order> orders_of_account(const std::vector<KeyedOrder>& list, std::string_view account_id);

// The open orders of every account of the login and of every client, in the order of their first
// open-order record, each in the form of its last one with the last status of the same order
// (before or after that record). An error
// (after writing "[ibkr] failed to fetch open orders: {}" when the request could not be sent) when
// no complete answer came.
std::expected<std::vector<KeyedOrder>, std::string> fetch_ibkr_open_order_list(const std::shared_ptr<TwsClient>& client,
                                                                               std::chrono::milliseconds limit);
// The open orders of one account (and those without an account), without their keys.
std::expected<std::vector<Order>, std::string> fetch_ibkr_open_orders(const std::shared_ptr<TwsClient>& client,
                                                                      std::string_view account_id,
                                                                      std::chrono::milliseconds limit);

}  // namespace corvex::ibkr
