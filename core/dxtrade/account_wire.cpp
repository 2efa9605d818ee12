/*
 * Maps wire account records to broker-neutral Accounts and reads the suggestion reply with errors
 * that name their position in the text.
 */
#include "core/dxtrade/account_wire.h"

#include <utility>

namespace corvex::dxtrade {

// When id_text yields no text, the result is empty.
std::string json_value_to_string(const nlohmann::json& v) { return json::id_text(v).value_or(std::string()); }

Account account_from_dxtrade(DxTradeAccount wire) {
  Account a;
  a.id = json_value_to_string(wire.id);
  a.accountCode = std::move(wire.accountCode);
  // An absent paperMoney is copied as absent.
  a.paperMoney = wire.paperMoney;
  a.cashType = std::move(wire.cashType);
  a.tradeAssetTypes = std::move(wire.tradeAssetTypes);
  a.currency = std::move(wire.currency);
  return a;
}

json::ReadResult<MultiAssetSuggestResponse> read_suggest_response(std::string_view text) {
  return json::read_record_text_located<MultiAssetSuggestResponse>(text);
}

}  // namespace corvex::dxtrade
