#pragma once
// The records the TWS client sends and receives. Field names follow the protocol's own names so a
// reader can hold them against the wire tables; only what some user of the client reads is kept
// from the incoming messages (the rest is walked over while decoding).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tws/error.h"

namespace corvex::tws {

// ---- sent and received ----

// An instrument as TWS describes it. An empty text or a 0 is "not given".
struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  std::string description;  // symbol samples only (server version 176 and up)

  bool operator==(const Contract&) const = default;
};

// The order fields this client sets; every other field of the order goes out with TWS's default.
struct Order {
  std::string action = "BUY";  // BUY, SELL, SSHORT, SLONG
  double total_quantity = 0.0;
  std::string order_type = "LMT";
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif = "DAY";
  std::string account;
  std::string order_ref;
  std::int64_t parent_id = 0;
  bool transmit = true;
  bool outside_rth = false;
  bool hidden = false;

  bool operator==(const Order&) const = default;
};

// ---- received ----

struct NextValidId {
  std::int32_t order_id = 0;
};

struct ManagedAccounts {
  std::vector<std::string> accounts;  // in TWS's order, empty entries dropped
};

struct OpenOrder {
  std::int32_t order_id = 0;
  Contract contract;
  Order order;
  std::int64_t client_id = 0;
  std::int64_t perm_id = 0;
  std::string status;  // the order state's status text

  bool operator==(const OpenOrder&) const = default;
};

struct OrderStatus {
  std::int32_t order_id = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double avg_fill_price = 0.0;
  std::int64_t perm_id = 0;
  std::int64_t parent_id = 0;
  double last_fill_price = 0.0;
  std::int64_t client_id = 0;
  std::string why_held;
  std::optional<double> mkt_cap_price;

  bool operator==(const OrderStatus&) const = default;
};

struct OpenOrderEnd {};

struct Execution {
  std::int64_t req_id = -1;  // -1 for an unsolicited report
  std::int32_t order_id = 0;
  std::string symbol;
  std::string exec_id;
  std::string side;
  double shares = 0.0;
  double price = 0.0;
};

struct CommissionReport {
  std::string exec_id;
  std::optional<double> commission;
  std::string currency;
};

struct PositionData {
  std::string account;
  Contract contract;
  double position = 0.0;  // NaN when TWS left it unset
  double avg_cost = 0.0;
};

struct PositionEnd {};

struct AccountSummaryRow {
  std::int64_t req_id = 0;
  std::string account;
  std::string tag;
  std::string value;  // text: numbers, but also words such as the account type
  std::string currency;
};

struct AccountSummaryEnd {
  std::int64_t req_id = 0;
};

// Account P&L; each figure is absent when TWS left it unset (or, below the versions that added it,
// did not send it).
struct PnlUpdate {
  std::int64_t req_id = 0;
  std::optional<double> daily_pnl;
  std::optional<double> unrealized_pnl;
  std::optional<double> realized_pnl;
};

struct ContractDetails {
  std::int64_t req_id = 0;
  Contract contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string order_types;
  std::string valid_exchanges;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::vector<std::string> trading_hours;  // TWS's text cut at each ';', empty pieces left out
  std::string liquid_hours;
};

struct ContractDetailsEnd {
  std::int64_t req_id = 0;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
};

struct SymbolSamples {
  std::int64_t req_id = 0;
  std::vector<ContractDescription> descriptions;
};

struct TickPrice {
  std::int64_t req_id = 0;
  int tick_type = 0;
  std::optional<double> price;
  std::optional<double> size;
  std::int64_t attr_mask = 0;
};

struct TickSize {
  std::int64_t req_id = 0;
  int tick_type = 0;
  std::optional<double> size;
};

struct TickString {
  std::int64_t req_id = 0;
  int tick_type = 0;
  std::string value;
};

struct TickGeneric {
  std::int64_t req_id = 0;
  int tick_type = 0;
  std::optional<double> value;
};

struct TickSnapshotEnd {
  std::int64_t req_id = 0;
};

// One market-depth row: a plain one (MARKET_DEPTH) or a level-2 one with its market maker
// (MARKET_DEPTH_L2; with smart depth the maker is the exchange).
struct DepthUpdate {
  std::int64_t req_id = 0;
  bool level2 = false;
  std::int32_t position = 0;
  std::string market_maker;
  int operation = 0;  // 0 insert, 1 update, 2 delete
  int side = 0;       // 0 ask, 1 bid
  double price = 0.0;
  std::optional<double> size;
  bool is_smart_depth = false;
};

// One tick-by-tick tick. Trades (Last, AllLast) fill price, size, exchange and conditions; BidAsk
// the bid and ask pairs; MidPoint the mid point.
struct TickByTick {
  std::int64_t req_id = 0;
  int tick_type = 0;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
  std::int64_t time = 0;  // Unix seconds
  std::optional<double> price;
  std::optional<double> size;
  std::int64_t attr_mask = 0;
  std::string exchange;
  std::string special_conditions;
  std::optional<double> bid_price;
  std::optional<double> ask_price;
  std::optional<double> bid_size;
  std::optional<double> ask_size;
  std::optional<double> mid_point;
};

// Every message the client decodes. ERR_MSG arrives as a TwsError.
using Incoming = std::variant<NextValidId, ManagedAccounts, TwsError, OpenOrder, OrderStatus, OpenOrderEnd, Execution,
                              CommissionReport, PositionData, PositionEnd, AccountSummaryRow, AccountSummaryEnd,
                              PnlUpdate, ContractDetails, ContractDetailsEnd, SymbolSamples, TickPrice, TickSize,
                              TickString, TickGeneric, TickSnapshotEnd, DepthUpdate, TickByTick>;

// A message TWS sent whole (in its own frame) that did not decode. The request id is given when it
// was read before the fault, so the request's stream can be told.
struct Undecodable {
  int msg_id = 0;
  std::optional<std::int64_t> req_id;
  std::string reason;
};

// ---- what each request's stream delivers ----
//
// A stream whose items hold Undecodable is a subscription of market data: a message of it that
// cannot be read is handed on as one, to be skipped, and the subscription goes on. Any other
// request is told with an error and ends, as its answer can no longer be whole.

using OrderUpdate = std::variant<OpenOrder, OrderStatus, Execution, CommissionReport, TwsError>;
using OpenOrdersItem = std::variant<OpenOrder, OrderStatus, OpenOrderEnd, TwsError>;
using CancelReply = std::variant<OrderStatus, TwsError>;
using PositionsItem = std::variant<PositionData, PositionEnd>;
using AccountSummaryItem = std::variant<AccountSummaryRow, AccountSummaryEnd, TwsError>;
using PnlItem = std::variant<PnlUpdate, TwsError>;
using ContractDetailsItem = std::variant<ContractDetails, ContractDetailsEnd, TwsError>;
using SymbolSamplesItem = std::variant<SymbolSamples, TwsError>;
using MarketDataItem =
    std::variant<TickPrice, TickSize, TickString, TickGeneric, TickSnapshotEnd, TwsError, Undecodable>;
using DepthItem = std::variant<DepthUpdate, TwsError, Undecodable>;
using TickByTickItem = std::variant<TickByTick, TwsError, Undecodable>;

}  // namespace corvex::tws
