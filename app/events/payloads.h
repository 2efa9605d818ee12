#pragma once
// The payloads of the events pushed to the user interface, and their compact JSON text.
// Keys are snake_case in declared order; absent values are written as null (except `level` of the
// market-data status, and `lost` and `order_log` of the connection status, which are left out when
// there is nothing to tell); non-finite numbers are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json/json_out.h"
#include "core/json/record.h"
#include "core/model/records.h"
#include "core/state/app_state.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/aggregated_level.h"

namespace corvex {

// What the order log has to tell the trader: that rows cannot be written (why, and how many wait
// in memory), and how many were lost.
struct OrderLogNotice {
  bool ok = true;
  std::optional<std::string> error;  // absent while ok
  std::uint64_t waiting = 0;
  std::uint64_t lost = 0;
  // A log file that could not be used and was kept under another name: which, why, and where.
  std::optional<std::string> kept;
  bool operator==(const OrderLogNotice&) const = default;
};

// "connection-status". `lost` and `order_log` are written only when there is something to tell:
// "lost":true when the connection ended without being asked to (a page that starts over and never
// saw it go still shows the loss), and "order_log" while the order log cannot write, has lost
// rows or has kept an unusable file aside ("kept", only then). Every "connection-status" carries the order log's latest word, so a page takes an absent
// "order_log" as nothing to tell.
struct BrokerConnectionPayload {
  bool connected = false;
  std::optional<std::string> account;
  std::string status;
  bool lost = false;
  std::optional<OrderLogNotice> order_log = std::nullopt;
};

// "l2-connection-status"; `level` is left out entirely when absent.
struct L2ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::optional<std::string> protocol;
  std::optional<std::string> level;
};

// "luld-connection-status"
struct LuldConnectionStatusPayload {
  bool connected = false;

  static constexpr std::string_view json_name = "LuldConnectionStatusPayload";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Bool>("connected", &LuldConnectionStatusPayload::connected));
};

// "luld-update"
struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;

  static constexpr std::string_view json_name = "LuldUpdatePayload";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Text>("symbol", &LuldUpdatePayload::symbol),
                      json::field<json::Kind::StrictFloat>("limit_up", &LuldUpdatePayload::limit_up),
                      json::field<json::Kind::StrictFloat>("limit_down", &LuldUpdatePayload::limit_down),
                      json::field<json::Kind::Text>("indicator", &LuldUpdatePayload::indicator));
};

// "company-info"; also kept as the last company information of the session.
struct CompanyInfoData {
  std::string long_name;
  std::string industry;
  std::string category;

  static constexpr std::string_view json_name = "CompanyInfoData";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Text>("long_name", &CompanyInfoData::long_name),
                      json::field<json::Kind::Text>("industry", &CompanyInfoData::industry),
                      json::field<json::Kind::Text>("category", &CompanyInfoData::category));
  bool operator==(const CompanyInfoData&) const = default;
};

// "depth-update"
struct DepthUpdatePayload {
  std::vector<AggregatedLevel> bids;  // best (highest) first
  std::vector<AggregatedLevel> asks;  // best (lowest) first
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 0.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

// The metrics' figures of one emission, copied into their fields.
inline void set_depth_stats(DepthUpdatePayload& p, const DepthStats& s) {
  p.pressure = s.pressure;
  p.pressure_z = s.pressure_z;
  p.cum100 = s.cum100;
  p.cum20 = s.cum20;
  p.cum5 = s.cum5;
  p.upticks = s.upticks;
  p.downticks = s.downticks;
}

// "trade-update", and one element of "trades-batch".
struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  double size = 0.0;
  std::string exchange;

  static constexpr std::string_view json_name = "TradeUpdatePayload";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Text>("time", &TradeUpdatePayload::time),
                      json::field<json::Kind::StrictFloat>("price", &TradeUpdatePayload::price),
                      json::field<json::Kind::StrictFloat>("size", &TradeUpdatePayload::size),
                      json::field<json::Kind::Text>("exchange", &TradeUpdatePayload::exchange));
  bool operator==(const TradeUpdatePayload&) const = default;
};

// Event name and JSON text, ready to hand to the shell.
struct EventText {
  std::string name;
  std::string payload;
};

// {"state": <trading state>} for "state-update".
std::string serialize_trading_state(const AppState& state);
std::string serialize_depth_update(const DepthUpdatePayload& payload);
std::string serialize_trades_batch(const std::vector<TradeUpdatePayload>& trades);
EventText serialize_trade_update(const TradeUpdatePayload& trade);
std::string serialize_broker_connection(const BrokerConnectionPayload& payload);
std::string serialize_l2_connection_status(const L2ConnectionStatusPayload& payload);
std::string serialize_luld_connection_status(const LuldConnectionStatusPayload& payload);
std::string serialize_luld_update(const LuldUpdatePayload& payload);
std::string serialize_company_info(const CompanyInfoData& payload);
std::string serialize_short_locate_destinations(const std::vector<std::string>& destinations);

// One `bids` or `asks` list; one trade object.
void write_aggregated_level(json::JsonOut& out, const std::vector<AggregatedLevel>& levels);
void write_trade_update(json::JsonOut& out, const TradeUpdatePayload& trade);

}  // namespace corvex
