#pragma once
// The trading core's older configuration file, "<config folder>/corvex/config.toml". The application
// reads it when its own file yields nothing and rewrites it once, to move a plaintext broker login
// into the credential store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/core_error.h"
#include "core/config/broker_config.h"
#include "core/config/toml_read.h"

namespace corvex {

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

struct Config {
  BrokerConfig broker;  // required in a file
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  bool operator==(const Config&) const = default;
};

toml_in::Result<TuiConfig> read_tui_config(const toml::node& value);
toml_in::Result<Config> read_core_config(const toml::table& root);
// Parses the text and reads it into a Config.
toml_in::Result<Config> parse_core_config(std::string_view text);
// The file's text: root values (an empty `hotkeys`, `theme`), then [broker], [account], [tui] and
// the [[hotkeys]] tables. Fails only for a value TOML cannot hold.
std::expected<std::string, std::string> write_core_config(const Config& config);

// $APPDATA when set and not empty, else $XDG_CONFIG_HOME (when absolute), else $HOME/.config, joined
// with "corvex/config.toml". Fails with "Cannot determine APPDATA directory" when none gives a
// usable folder. Does not touch the disk.
std::expected<std::filesystem::path, CoreError> core_config_path();

// Reads the file at core_config_path().
std::expected<Config, CoreError> load_core_config();
// Reads the file at `path`: "Config file not found: {}. Copy config.example.toml to {}",
// "Failed to read {}: {}" or "Failed to parse {}: {}".
std::expected<Config, CoreError> load_core_config_file(const std::filesystem::path& path);

// Writes the record to `path_text` (or, when that is absent or empty, to core_config_path()),
// replacing the file atomically with mode 0600: "Failed to create config directory {}: {}",
// "Failed to serialize config: {}" or "Failed to write {}: {}". Only a regular file of the user's
// (or nothing) is replaced: a link, a folder, a FIFO or another user's file there is refused with
// what was found and what to do, and left as it is (see private_file.h).
std::expected<void, CoreError> save_core_config(const Config& config,
                                                std::optional<std::string_view> path_text = std::nullopt);

}  // namespace corvex
