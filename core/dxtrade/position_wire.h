#pragma once
// Positions, account figures and instruments as the DXtrade stream pushes them.
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/model/records.h"

namespace corvex::dxtrade {

// The body of an ACCOUNT_METRICS message: the figures sit one level down.
struct AccountMetricsBody {
  std::optional<AccountMetrics> allMetrics;

  static constexpr std::string_view json_name = "AccountMetricsBody";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Record>("allMetrics", &AccountMetricsBody::allMetrics));
};

// Both bodies must be arrays; the first element that does not read fails the whole body.
json::ReadResult<std::vector<Position>> read_dxtrade_positions(const nlohmann::json& body);
json::ReadResult<std::vector<Instrument>> read_dxtrade_instruments(const nlohmann::json& body);

// Absent when the body carries no figures (allMetrics missing or null).
json::ReadResult<std::optional<AccountMetrics>> read_account_metrics_body(const nlohmann::json& body);

}  // namespace corvex::dxtrade
