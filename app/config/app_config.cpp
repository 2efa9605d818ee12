/*
 * Reads the configuration record from parsed TOML and writes it back as text. Each section reader
 * hands a static table of bindings, each a member pointer, a value reader and a key, to
 * read_record, together with the struct name that type errors quote as "expected struct L2Config"
 * and the like. read_app_config nests the section readers as the readers of root fields.
 * parse_app_config parses the text and then reads its root, and write_app_config emits the
 * sections in one fixed order that the reader accepts back unchanged.
 */
#include "app/config/app_config.h"

namespace corvex {

// The defaults are just the member initialisers; the tests check both functions against
// value-initialised records.
L2Config default_l2_config() { return L2Config{}; }

OrderConfig default_order_config() { return OrderConfig{}; }

toml_in::Result<L2Config> read_l2_config(const toml::node& value) {
  using namespace toml_in;
  // Built once; keys missing from the node keep their defaults, and keys not listed here are
  // skipped, compared exactly, so "Depth" does not match "depth".
  static constexpr FieldSpec<L2Config> fields[] = {
      field<&L2Config::depth, read_u64>("depth"),
      field<&L2Config::protocol, read_string>("protocol"),
      field<&L2Config::remote, read_string>("remote"),
      field<&L2Config::quic_url, read_string>("quic_url"),
      field<&L2Config::luld_enabled, read_bool>("luld_enabled"),
      field<&L2Config::tunnel_quic_url, read_string>("tunnel_quic_url"),
      field<&L2Config::tunnel_ibkr_host, read_string>("tunnel_ibkr_host"),
      field<&L2Config::broker_tunnel, read_bool>("broker_tunnel"),
      field<&L2Config::market_data_source, read_string>("market_data_source"),
  };
  return read_record(value, "struct L2Config", fields);
}

toml_in::Result<UiConfig> read_ui_config(const toml::node& value) {
  using namespace toml_in;
  static constexpr FieldSpec<UiConfig> fields[] = {
      field<&UiConfig::theme, read_string>("theme"),
      field<&UiConfig::splash_timeout_secs, read_u64>("splash_timeout_secs"),
      field<&UiConfig::auto_connect_broker, read_bool>("auto_connect_broker"),
  };
  return read_record(value, "struct UiConfig", fields);
}

toml_in::Result<OrderConfig> read_order_config(const toml::node& value) {
  using namespace toml_in;
  static constexpr FieldSpec<OrderConfig> fields[] = {
      field<&OrderConfig::default_order_type, read_string>("default_order_type"),
      field<&OrderConfig::default_quantity, read_f64>("default_quantity"),
      field<&OrderConfig::default_tif, read_string>("default_tif"),
      field<&OrderConfig::default_price_offset, read_f64>("default_price_offset"),
      field<&OrderConfig::close_order_type, read_string>("close_order_type"),
      field<&OrderConfig::close_price_offset, read_f64>("close_price_offset"),
  };
  return read_record(value, "struct OrderConfig", fields);
}

toml_in::Result<Corvex2Config> read_app_config(const toml::table& root) {
  using namespace toml_in;
  // broker is the only field flagged as required, so an empty file fails with "missing field
  // `broker`".
  static constexpr FieldSpec<Corvex2Config> fields[] = {
      field<&Corvex2Config::broker, read_broker_config>("broker", true),
      field<&Corvex2Config::account, read_account_config>("account"),
      field<&Corvex2Config::hotkeys, read_hotkey_list>("hotkeys"),
      field<&Corvex2Config::theme, read_string>("theme"),
      field<&Corvex2Config::l2, read_l2_config>("l2"),
      field<&Corvex2Config::ui, read_ui_config>("ui"),
      field<&Corvex2Config::orders, read_order_config>("orders"),
  };
  return read_record(root, "struct Corvex2Config", fields);
}

toml_in::Result<Corvex2Config> parse_app_config(std::string_view text) {
  auto root = toml_in::parse_document(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_app_config(*root);
}

std::expected<std::string, std::string> write_app_config(const Corvex2Config& config) {
  TomlWriter out;
  // Root keys go first because in TOML any key after a table header belongs to that table: an
  // empty hotkey list is written here as hotkeys = [], so that reading it back gives an empty list
  // rather than the default hotkeys.
  write_empty_hotkey_list(out, config.hotkeys);
  if (config.theme) out.string("theme", *config.theme);
  write_broker_config(out, config.broker);
  write_account_config(out, config.account);
  write_hotkey_tables(out, config.hotkeys);

  const L2Config& l2 = config.l2;
  out.table("l2")
      .unsigned_integer("depth", l2.depth)
      .string("protocol", l2.protocol)
      .string("remote", l2.remote)
      .string("quic_url", l2.quic_url)
      .boolean("luld_enabled", l2.luld_enabled)
      .string("tunnel_quic_url", l2.tunnel_quic_url)
      .string("tunnel_ibkr_host", l2.tunnel_ibkr_host)
      .boolean("broker_tunnel", l2.broker_tunnel)
      .string("market_data_source", l2.market_data_source);

  // Written step by step since theme is left out when unset, which the default layout relies on.
  out.table("ui");
  if (config.ui.theme) out.string("theme", *config.ui.theme);
  out.unsigned_integer("splash_timeout_secs", config.ui.splash_timeout_secs);
  out.boolean("auto_connect_broker", config.ui.auto_connect_broker);

  const OrderConfig& orders = config.orders;
  out.table("orders")
      .string("default_order_type", orders.default_order_type)
      .floating("default_quantity", orders.default_quantity)
      .string("default_tif", orders.default_tif)
      .floating("default_price_offset", orders.default_price_offset)
      .string("close_order_type", orders.close_order_type)
      .floating("close_price_offset", orders.close_price_offset);
  // Fails for a value TOML cannot hold: the tests make it fail with a timeout of the largest u64
  // and with a protocol text that is not valid UTF-8.
  return std::move(out).finish();
}

}  // namespace corvex
