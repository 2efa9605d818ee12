#pragma once
// The broker, account and hotkey records shared by both configuration files, with their TOML
// readers and writers and the JSON form of a hotkey binding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/toml_read.h"
#include "core/config/toml_write.h"
#include "core/json/json_out.h"
#include "core/json/record.h"

namespace corvex {

enum class BrokerType { DxTrade, Ibkr };

// "dxtrade" or "ibkr", as written in the files.
std::string_view broker_type_name(BrokerType type);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  std::string base_url;  // required in a file
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // A plaintext login that an older file may still hold. Read only so that it can be moved into the
  // credential store; never written to any file.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;

  bool operator==(const AccountConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;     // "Shift+X", "Alt+1", ...; required
  std::string action;  // "limit_buy", "close_position", ...; required
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// The six bindings a configuration gets when it has no `hotkeys` key; a fresh list on every call.
std::vector<HotkeyBinding> default_hotkeys();

// ---- TOML ----

toml_in::Result<BrokerType> read_broker_type(const toml::node& value);
toml_in::Result<BrokerConfig> read_broker_config(const toml::node& value);
toml_in::Result<AccountConfig> read_account_config(const toml::node& value);
toml_in::Result<HotkeyBinding> read_hotkey_binding(const toml::node& value);
toml_in::Result<std::vector<HotkeyBinding>> read_hotkey_list(const toml::node& value);

// [broker]: broker_type, base_url, then gateway_address and client_id when present. The plaintext
// login is never written.
void write_broker_config(TomlWriter& out, const BrokerConfig& broker);
// [account]: id when present, then allow_live.
void write_account_config(TomlWriter& out, const AccountConfig& account);
// The root-level `hotkeys = []` that keeps an empty list from reading back as the defaults. Writes
// nothing for a non-empty list; call it among the root values.
void write_empty_hotkey_list(TomlWriter& out, std::span<const HotkeyBinding> hotkeys);
// One [[hotkeys]] table per binding, in list order.
void write_hotkey_tables(TomlWriter& out, std::span<const HotkeyBinding> hotkeys);

// ---- JSON (the hotkey commands) ----

// {"key":..,"action":..,"quantity":..,"price_offset":..}; an absent number is null.
void write_hotkey_json(json::JsonOut& out, const HotkeyBinding& binding);
std::string hotkeys_to_json_text(std::span<const HotkeyBinding> hotkeys);

// Reads one binding: null and a missing key both mean absent for the two numbers, unknown keys are
// ignored, `key` and `action` are required. An array stands for the four fields in order.
json::ReadResult<HotkeyBinding> read_hotkey_json(const nlohmann::json& value, const json::ReadContext& ctx = {});
json::ReadResult<std::vector<HotkeyBinding>> read_hotkey_list_json(const nlohmann::json& value,
                                                                   const json::ReadContext& ctx = {});

}  // namespace corvex
