/*
 * Thin readers for the nested ladder and time-and-sale parts, each handing its JSON to the generic
 * record or record-list reader for the matching wire type.
 */
#include "core/dxtrade/market_wire.h"

namespace corvex::dxtrade {

json::ReadResult<LadderSymbolWire> read_ladder_symbol(const nlohmann::json& v) {
  return json::read_record<LadderSymbolWire>(v);
}

json::ReadResult<std::vector<LadderLevelWire>> read_ladder_levels(const nlohmann::json& v) {
  return json::read_record_list<LadderLevelWire>(v);
}

json::ReadResult<std::vector<LadderExchangeWire>> read_ladder_exchanges(const nlohmann::json& v) {
  return json::read_record_list<LadderExchangeWire>(v);
}

json::ReadResult<std::vector<TimeAndSaleEntryWire>> read_time_and_sale_entries(const nlohmann::json& v) {
  return json::read_record_list<TimeAndSaleEntryWire>(v);
}

}  // namespace corvex::dxtrade
