/*
 * Maps the broker, account and hotkey records to and from TOML and JSON. Each TOML reader declares
 * a static table of field specs that the shared record reader walks, so a new member needs one new
 * row there. The TOML writers emit the matching keys through TomlWriter and skip absent optionals.
 * The hotkey JSON reader accepts either an object or a positional array, and it checks duplicates,
 * types and the two required keys itself.
 */
#include "core/config/broker_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvex {

std::string_view broker_type_name(BrokerType type) {
  // Every value other than Ibkr yields "dxtrade". read_broker_type must accept each name returned
  // here, or a saved file would not read back.
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

std::vector<HotkeyBinding> default_hotkeys() {
  // Bindings are listed in a fixed order. The two limit_sell bindings carry a 0.05 price offset,
  // and the close actions leave both numbers absent.
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

// ---- TOML ----

toml_in::Result<BrokerType> read_broker_type(const toml::node& value) {
  const auto* s = value.as_string();
  // A non-string, such as the integer 1, is reported as a type error naming the enum before any
  // name is compared.
  if (s == nullptr) return std::unexpected(toml_in::invalid_type(value, "enum BrokerType"));
  // Exact, case-sensitive names: a file written by hand with "IBKR" is a mistake worth reporting.
  if (s->get() == "dxtrade") return BrokerType::DxTrade;
  if (s->get() == "ibkr") return BrokerType::Ibkr;
  return std::unexpected(
      toml_in::error_at(value, "unknown variant `" + s->get() + "`, expected `dxtrade` or `ibkr`"));
}

toml_in::Result<BrokerConfig> read_broker_config(const toml::node& value) {
  using namespace toml_in;
  // The true argument makes base_url required; the other fields keep the struct's defaults when
  // missing. username and password are read here, but write_broker_config never writes them, so a
  // save drops a plaintext login.
  static constexpr FieldSpec<BrokerConfig> fields[] = {
      field<&BrokerConfig::broker_type, read_broker_type>("broker_type"),
      field<&BrokerConfig::base_url, read_string>("base_url", true),
      field<&BrokerConfig::gateway_address, read_string>("gateway_address"),
      field<&BrokerConfig::client_id, read_i32>("client_id"),
      field<&BrokerConfig::username, read_string>("username"),
      field<&BrokerConfig::password, read_string>("password"),
  };
  return read_record(value, "struct BrokerConfig", fields);
}

toml_in::Result<AccountConfig> read_account_config(const toml::node& value) {
  using namespace toml_in;
  static constexpr FieldSpec<AccountConfig> fields[] = {
      field<&AccountConfig::id, read_string>("id"),
      field<&AccountConfig::allow_live, read_bool>("allow_live"),
  };
  return read_record(value, "struct AccountConfig", fields);
}

toml_in::Result<HotkeyBinding> read_hotkey_binding(const toml::node& value) {
  using namespace toml_in;
  // key and action are required. An integer quantity such as 3 is accepted by read_f64 and is
  // written back as 3.0.
  static constexpr FieldSpec<HotkeyBinding> fields[] = {
      field<&HotkeyBinding::key, read_string>("key", true),
      field<&HotkeyBinding::action, read_string>("action", true),
      field<&HotkeyBinding::quantity, read_f64>("quantity"),
      field<&HotkeyBinding::price_offset, read_f64>("price_offset"),
  };
  return read_record(value, "struct HotkeyBinding", fields);
}

toml_in::Result<std::vector<HotkeyBinding>> read_hotkey_list(const toml::node& value) {
  return toml_in::read_list<HotkeyBinding>(value, read_hotkey_binding);
}

// The [broker] header must follow every root-level value; otherwise TOML would place those values
// inside this table.
void write_broker_config(TomlWriter& out, const BrokerConfig& broker) {
  out.table("broker");
  out.string("broker_type", broker_type_name(broker.broker_type));
  out.string("base_url", broker.base_url);
  if (broker.gateway_address) out.string("gateway_address", *broker.gateway_address);
  if (broker.client_id) out.integer("client_id", *broker.client_id);
}

void write_account_config(TomlWriter& out, const AccountConfig& account) {
  out.table("account");
  if (account.id) out.string("id", *account.id);
  out.boolean("allow_live", account.allow_live);
}

// Without this line an empty list would write nothing, and read_core_config would then fill
// Config::hotkeys with default_hotkeys() on reload.
void write_empty_hotkey_list(TomlWriter& out, std::span<const HotkeyBinding> hotkeys) {
  if (hotkeys.empty()) out.empty_array("hotkeys");
}

void write_hotkey_tables(TomlWriter& out, std::span<const HotkeyBinding> hotkeys) {
  for (const auto& binding : hotkeys) {
    // Each binding opens a new [[hotkeys]] entry. These tables must therefore come last, because
    // any key written after them would land in the final binding.
    out.array_table("hotkeys");
    out.string("key", binding.key);
    out.string("action", binding.action);
    if (binding.quantity) out.floating("quantity", *binding.quantity);
    if (binding.price_offset) out.floating("price_offset", *binding.price_offset);
  }
}

// ---- JSON ----

void write_hotkey_json(json::JsonOut& out, const HotkeyBinding& binding) {
  out.begin_object();
  out.key("key").value(binding.key);
  out.key("action").value(binding.action);
  // Absent numbers are written as null, so the object always has the same four keys.
  out.key("quantity").value(binding.quantity);
  out.key("price_offset").value(binding.price_offset);
  out.end_object();
}

std::string hotkeys_to_json_text(std::span<const HotkeyBinding> hotkeys) {
  std::string text;
  json::JsonOut out(text);
  out.begin_array();
  for (const auto& binding : hotkeys) write_hotkey_json(out, binding);
  out.end_array();
  return text;
}

namespace {

std::optional<std::string> read_required_text(std::string& out, const nlohmann::json& v) {
  if (!v.is_string()) return json::invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

// This order is the positional order of the array form and the index given to read_hotkey_member.
// The first two entries are the required ones, which is why seen[] has two slots.
constexpr std::string_view kHotkeyKeys[] = {"key", "action", "quantity", "price_offset"};

// Index 2 goes to quantity, and every index from 3 up goes to price_offset through the default
// branch.
std::optional<std::string> read_hotkey_member(HotkeyBinding& b, std::size_t index, const nlohmann::json& v) {
  switch (index) {
    case 0: return read_required_text(b.key, v);
    case 1: return read_required_text(b.action, v);
    case 2: return json::detail::read_strict_float(b.quantity, v);
    default: return json::detail::read_strict_float(b.price_offset, v);
  }
}

}  // namespace

json::ReadResult<HotkeyBinding> read_hotkey_json(const nlohmann::json& value, const json::ReadContext& ctx) {
  HotkeyBinding binding;
  if (value.is_object()) {
    auto known = [](std::string_view k) { return std::ranges::find(kHotkeyKeys, k) != std::end(kHotkeyKeys); };
    if (auto repeated = ctx.repeated_field(value.get_ref<const nlohmann::json::object_t&>(), known))
      return std::unexpected(std::move(*repeated));
    bool seen[2] = {false, false};
    // Each key is compared with the four known names; an unknown key matches none and is skipped.
    // The first member whose value fails to read ends the whole read with that member's error.
    for (const auto& [k, v] : value.items()) {
      for (std::size_t i = 0; i < std::size(kHotkeyKeys); ++i) {
        if (k != kHotkeyKeys[i]) continue;
        if (auto err = read_hotkey_member(binding, i, v)) return std::unexpected(std::move(*err));
        if (i < 2) seen[i] = true;
      }
    }
    // This check runs only after every present member has read cleanly, and it names the first
    // missing key, key before action.
    for (std::size_t i = 0; i < 2; ++i)
      if (!seen[i]) return std::unexpected("missing field `" + std::string(kHotkeyKeys[i]) + "`");
    return binding;
  }
  if (value.is_array()) {
    // An array of 2 to 4 elements is read positionally. For example, ["Alt+1", "limit_sell", 1.0]
    // fills key, action and quantity and leaves price_offset absent. More than four elements, or
    // fewer than two, gives a length error.
    if (value.size() > std::size(kHotkeyKeys))
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    if (value.size() < 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct HotkeyBinding with 4 elements");
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto err = read_hotkey_member(binding, i, value[i])) return std::unexpected(std::move(*err));
    return binding;
  }
  return std::unexpected(json::invalid_type(value, "struct HotkeyBinding"));
}

json::ReadResult<std::vector<HotkeyBinding>> read_hotkey_list_json(const nlohmann::json& value,
                                                                   const json::ReadContext& ctx) {
  // The read stops at the first bad item and returns that item's error alone. The same context is
  // passed to every item.
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<HotkeyBinding> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto binding = read_hotkey_json(item, ctx);
    if (!binding) return std::unexpected(std::move(binding.error()));
    out.push_back(std::move(*binding));
  }
  return out;
}

}  // namespace corvex
