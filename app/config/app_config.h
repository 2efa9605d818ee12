#pragma once
// The application's configuration record, kept as "config.toml" in the configuration folder.
// The file is read once at start-up; afterwards the record lives in the `config` slot of the shared
// state and every change rewrites the whole file (see config_file.h).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/broker_config.h"
#include "core/config/toml_read.h"

namespace corvex {

// The market-data servers. The schemes, the port and the WebSocket path are what the servers
// expect; the host is a reserved name that never resolves, so that no API key can leave the machine
// before the user has entered the real server addresses.
inline constexpr std::string_view kDefaultL2Remote = "wss://l2.corvex2.example/api/ws/l2";
inline constexpr std::string_view kDefaultL2QuicUrl = "quic://l2.corvex2.example:4433";

struct L2Config {
  std::uint64_t depth = 10;
  std::string protocol = "quic";  // "quic", "ws" or "quic-tunnel"; any text is kept
  std::string remote = std::string(kDefaultL2Remote);
  std::string quic_url = std::string(kDefaultL2QuicUrl);
  bool luld_enabled = false;
  std::string tunnel_quic_url = std::string(kDefaultL2QuicUrl);
  std::string tunnel_ibkr_host;  // host:port behind the tunnel
  bool broker_tunnel = false;
  std::string market_data_source = "ibkr";  // "ibkr" (the feed chosen by protocol) or "broker"

  bool operator==(const L2Config&) const = default;
};

struct UiConfig {
  std::optional<std::string> theme;
  std::uint64_t splash_timeout_secs = 60;
  bool auto_connect_broker = false;

  bool operator==(const UiConfig&) const = default;
};

// Order defaults for the user interface; the native side stores them and never acts on them.
struct OrderConfig {
  std::string default_order_type = "limit";
  double default_quantity = 1.0;
  std::string default_tif = "DAY";
  double default_price_offset = 0.0;
  std::string close_order_type = "limit";
  double close_price_offset = 0.0;

  bool operator==(const OrderConfig&) const = default;
};

struct Corvex2Config {
  BrokerConfig broker;  // required in the file
  AccountConfig account;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();  // an empty list stays empty
  std::optional<std::string> theme;  // separate from ui.theme
  L2Config l2;
  UiConfig ui;
  OrderConfig orders;

  bool operator==(const Corvex2Config&) const = default;
};

L2Config default_l2_config();
OrderConfig default_order_config();

toml_in::Result<L2Config> read_l2_config(const toml::node& value);
toml_in::Result<UiConfig> read_ui_config(const toml::node& value);
toml_in::Result<OrderConfig> read_order_config(const toml::node& value);
toml_in::Result<Corvex2Config> read_app_config(const toml::table& root);
// Parses the text and reads it; the error's display() says what and where.
toml_in::Result<Corvex2Config> parse_app_config(std::string_view text);

// The file's text: root values (an empty `hotkeys`, `theme`), then [broker], [account], the
// [[hotkeys]] tables, [l2], [ui] and [orders]. Fails only for a value TOML cannot hold.
std::expected<std::string, std::string> write_app_config(const Corvex2Config& config);

}  // namespace corvex
