/*
 * Reads position, instrument and account-metrics bodies through the shared record readers. The
 * metrics reader reads the wrapper record, hands back its error unchanged, and otherwise returns
 * only the inner allMetrics value.
 */
#include "core/dxtrade/position_wire.h"

#include <utility>

namespace corvex::dxtrade {

json::ReadResult<std::vector<Position>> read_dxtrade_positions(const nlohmann::json& body) {
  return json::read_record_list<Position>(body);
}

json::ReadResult<std::vector<Instrument>> read_dxtrade_instruments(const nlohmann::json& body) {
  return json::read_record_list<Instrument>(body);
}

json::ReadResult<std::optional<AccountMetrics>> read_account_metrics_body(const nlohmann::json& body) {
  auto r = json::read_record<AccountMetricsBody>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->allMetrics);
}

}  // namespace corvex::dxtrade
