/*
 * Plain records that the settings commands fill from the configuration and send to the dialog as
 * JSON, or read back from the dialog's JSON. Each struct's json_fields tuple ties a key to a
 * member pointer and its JSON kind, and marks the key as required or not.
 */
#pragma once
// The JSON records the settings commands exchange with the settings dialog. Keys stay snake_case,
// as in the configuration file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/record.h"

namespace corvex {

// get_order_settings and save_order_settings build this record and OrderConfig by position, so
// these members must stay in the same order as OrderConfig's.
struct OrderSettingsPayload {
  std::string default_order_type;
  double default_quantity = 0.0;
  std::string default_tif;
  double default_price_offset = 0.0;
  std::string close_order_type;
  double close_price_offset = 0.0;

  static constexpr std::string_view json_name = "OrderSettingsPayload";
  static constexpr auto json_fields = std::make_tuple(
      json::required_field<json::Kind::Text>("default_order_type", &OrderSettingsPayload::default_order_type),
      json::required_field<json::Kind::StrictFloat>("default_quantity", &OrderSettingsPayload::default_quantity),
      json::required_field<json::Kind::Text>("default_tif", &OrderSettingsPayload::default_tif),
      json::required_field<json::Kind::StrictFloat>("default_price_offset",
                                                    &OrderSettingsPayload::default_price_offset),
      json::required_field<json::Kind::Text>("close_order_type", &OrderSettingsPayload::close_order_type),
      json::required_field<json::Kind::StrictFloat>("close_price_offset", &OrderSettingsPayload::close_price_offset));
};

struct ConfigPayload {
  // save_config maps any value other than "ibkr" to DxTrade, so an unknown or missing type falls
  // back to it.
  std::string broker_type = "dxtrade";
  std::string base_url;
  // When username and password are both empty, save_config leaves the stored login untouched.
  std::string username;
  std::string password;
  // Empty means no gateway address: save_config then leaves the broker's optional unset, and
  // get_config sends "" for an unset one.
  std::string gateway_address;
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
  bool auto_connect_broker = false;

  static constexpr std::string_view json_name = "ConfigPayload";
  // The order of these entries matters: save_config counts the theme as given in an array payload
  // only when it has more than eight items, matching theme's ninth place here, so moving entries
  // shifts that test.
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Text>("broker_type", &ConfigPayload::broker_type),
      json::required_field<json::Kind::Text>("base_url", &ConfigPayload::base_url),
      json::required_field<json::Kind::Text>("username", &ConfigPayload::username),
      json::required_field<json::Kind::Text>("password", &ConfigPayload::password),
      json::field<json::Kind::Text>("gateway_address", &ConfigPayload::gateway_address),
      json::field<json::Kind::Int32>("client_id", &ConfigPayload::client_id),
      json::required_field<json::Kind::Text>("account_id", &ConfigPayload::account_id),
      json::required_field<json::Kind::Bool>("allow_live", &ConfigPayload::allow_live),
      json::field<json::Kind::Text>("theme", &ConfigPayload::theme),
      json::field<json::Kind::Bool>("auto_connect_broker", &ConfigPayload::auto_connect_broker));
};

// Every key is optional here. get_l2_settings fills api_key from the keyring before it reads the
// rest; save_l2_settings does not use this record but reads camelCase arguments one by one, and
// stores no depth.
struct L2SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  bool broker_tunnel = false;
  bool luld_enabled = false;
  std::uint64_t depth = 0;
  std::string market_data_source;

  static constexpr std::string_view json_name = "L2SettingsPayload";
  static constexpr auto json_fields =
      std::make_tuple(json::field<json::Kind::Text>("remote", &L2SettingsPayload::remote),
                      json::field<json::Kind::Text>("api_key", &L2SettingsPayload::api_key),
                      json::field<json::Kind::Text>("protocol", &L2SettingsPayload::protocol),
                      json::field<json::Kind::Text>("quic_url", &L2SettingsPayload::quic_url),
                      json::field<json::Kind::Text>("tunnel_quic_url", &L2SettingsPayload::tunnel_quic_url),
                      json::field<json::Kind::Text>("tunnel_ibkr_host", &L2SettingsPayload::tunnel_ibkr_host),
                      json::field<json::Kind::Bool>("broker_tunnel", &L2SettingsPayload::broker_tunnel),
                      json::field<json::Kind::Bool>("luld_enabled", &L2SettingsPayload::luld_enabled),
                      json::field<json::Kind::Int>("depth", &L2SettingsPayload::depth),
                      json::field<json::Kind::Text>("market_data_source", &L2SettingsPayload::market_data_source));
};

struct UiSettingsPayload {
  std::uint64_t splash_timeout_secs = 60;
  // get_ui_settings sends the interface's own theme, or the top-level theme when that is unset.
  std::optional<std::string> theme;
  bool auto_connect_broker = false;

  static constexpr std::string_view json_name = "UiSettingsPayload";
  static constexpr auto json_fields = std::make_tuple(
      json::field<json::Kind::Int>("splash_timeout_secs", &UiSettingsPayload::splash_timeout_secs),
      json::field<json::Kind::Text>("theme", &UiSettingsPayload::theme),
      json::field<json::Kind::Bool>("auto_connect_broker", &UiSettingsPayload::auto_connect_broker));
};

}  // namespace corvex
