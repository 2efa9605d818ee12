#pragma once
// The trader's accounts, user settings and default routes as the DXtrade stream pushes them, the
// reply of the symbol-suggestion request, and the rendering of DXtrade ids (strings or numbers,
// depending on the server's mood) as plain text.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/model/records.h"

namespace corvex::dxtrade {

// Null gives the empty text, a string its characters, a number its JSON number text (12345,
// 42.0, 1.5), anything else its compact JSON text.
std::string json_value_to_string(const nlohmann::json& v);

struct DxTradeAccount {
  nlohmann::json id;  // required, but any JSON value (null included) is taken
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  static constexpr std::string_view json_name = "DxTradeAccount";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::Any>("id", &DxTradeAccount::id),
                      json::field<json::Kind::Text>("accountCode", &DxTradeAccount::accountCode),
                      json::field<json::Kind::Bool>("paperMoney", &DxTradeAccount::paperMoney),
                      json::field<json::Kind::Text>("cashType", &DxTradeAccount::cashType),
                      json::field<json::Kind::TextList>("tradeAssetTypes", &DxTradeAccount::tradeAssetTypes),
                      json::field<json::Kind::Text>("currency", &DxTradeAccount::currency));
};

struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;

  static constexpr std::string_view json_name = "AccountsBody";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Record>("currentAccount", &AccountsBody::currentAccount),
                      json::field<json::Kind::RecordList>("availableAccounts", &AccountsBody::availableAccounts));
};

// The broker-neutral account. A missing paperMoney stays missing: what that means for trading on
// the account is the connect sequence's decision, not the reader's.
Account account_from_dxtrade(DxTradeAccount wire);

struct UserSettingsBody {
  std::map<std::string, std::string> settings;

  static constexpr std::string_view json_name = "UserSettingsBody";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::TextMap>("settings", &UserSettingsBody::settings));
};

struct DefaultRoutesBody {
  std::map<std::string, std::map<std::string, std::string>> defaultRoutes;  // account -> instrument type -> route

  static constexpr std::string_view json_name = "DefaultRoutesBody";
  static constexpr auto json_fields =
      std::make_tuple(json::required_field<json::Kind::TextMap>("defaultRoutes", &DefaultRoutesBody::defaultRoutes));
};

struct DxTradeSuggest {
  std::optional<nlohmann::json> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;

  static constexpr std::string_view json_name = "DxTradeSuggest";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Any>("id", &DxTradeSuggest::id),
                      json::field<json::Kind::Text>("name", &DxTradeSuggest::name),
                      json::field<json::Kind::Text>("description", &DxTradeSuggest::description),
                      json::field<json::Kind::Text>("type", &DxTradeSuggest::type),
                      json::field<json::Kind::Text>("exchange", &DxTradeSuggest::exchange),
                      json::field<json::Kind::StrictFloat>("tickSize", &DxTradeSuggest::tickSize));
};

struct MultiAssetRoot {
  std::vector<DxTradeSuggest> suggests;

  static constexpr std::string_view json_name = "MultiAssetRoot";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::RecordList>("suggests", &MultiAssetRoot::suggests));
};

struct MultiAssetSuggestResponse {
  MultiAssetRoot root;

  static constexpr std::string_view json_name = "MultiAssetSuggestResponse";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Record>("root", &MultiAssetSuggestResponse::root));
};

// The suggestion reply is read straight from its text, so a field given twice is refused there;
// every error text ends with the place of the problem in the text.
json::ReadResult<MultiAssetSuggestResponse> read_suggest_response(std::string_view text);

}  // namespace corvex::dxtrade
