/*
 * Locates, loads and saves the older core configuration file. Loading runs through the path, an
 * existence check, a UTF-8 read, a TOML parse and the field table, and each failure becomes a
 * config CoreError that names the file. Saving resolves the target, opens or creates its folder
 * through OwnFolder, serializes the whole record and only then replaces the file. A serialization
 * failure therefore writes no file.
 */
#include "core/config/core_config.h"

#include <cstdlib>

#include "core/config/private_file.h"
#include "core/config/user_dirs.h"
#include "core/text/utf8.h"

namespace corvex {

toml_in::Result<TuiConfig> read_tui_config(const toml::node& value) {
  using namespace toml_in;
  // refresh_ms is an unsigned 64-bit value. A value too large for a TOML integer reads fine in
  // memory but makes write_core_config fail.
  static constexpr FieldSpec<TuiConfig> fields[] = {
      field<&TuiConfig::refresh_ms, read_u64>("refresh_ms"),
      field<&TuiConfig::debug_log, read_string>("debug_log"),
  };
  return read_record(value, "struct TuiConfig", fields);
}

toml_in::Result<Config> read_core_config(const toml::table& root) {
  using namespace toml_in;
  // broker is the only required table. A missing account, tui or hotkeys keeps its member
  // initialiser, so an absent hotkeys key yields default_hotkeys().
  static constexpr FieldSpec<Config> fields[] = {
      field<&Config::broker, read_broker_config>("broker", true),
      field<&Config::account, read_account_config>("account"),
      field<&Config::tui, read_tui_config>("tui"),
      field<&Config::hotkeys, read_hotkey_list>("hotkeys"),
      field<&Config::theme, read_string>("theme"),
  };
  return read_record(root, "struct Config", fields);
}

toml_in::Result<Config> parse_core_config(std::string_view text) {
  auto root = toml_in::parse_document(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_core_config(*root);
}

std::expected<std::string, std::string> write_core_config(const Config& config) {
  TomlWriter out;
  // Root-level values must come before the first table header. That is why hotkeys = [] and theme
  // are written first and the [[hotkeys]] tables last.
  write_empty_hotkey_list(out, config.hotkeys);
  if (config.theme) out.string("theme", *config.theme);
  write_broker_config(out, config.broker);
  write_account_config(out, config.account);
  out.table("tui");
  out.unsigned_integer("refresh_ms", config.tui.refresh_ms);
  if (config.tui.debug_log) out.string("debug_log", *config.tui.debug_log);
  write_hotkey_tables(out, config.hotkeys);
  return std::move(out).finish();
}

std::expected<std::filesystem::path, CoreError> core_config_path() {
  std::optional<std::filesystem::path> base;
  // An empty APPDATA counts as unset and falls through to user_config_home(). An APPDATA that is
  // set but not valid UTF-8 is an error, not a fallback.
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && appdata[0] != '\0') {
    if (!text::is_valid_utf8(appdata)) return std::unexpected(CoreError::config("Cannot determine APPDATA directory"));
    base = std::filesystem::path(appdata);
  } else {
    base = user_config_home();
  }
  if (!base) return std::unexpected(CoreError::config("Cannot determine APPDATA directory"));
  return *base / "corvex" / "config.toml";
}

std::expected<Config, CoreError> load_core_config() {
  auto path = core_config_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return load_core_config_file(*path);
}

std::expected<Config, CoreError> load_core_config_file(const std::filesystem::path& path) {
  const std::string p = path.string();
  // path_exists follows links, so a dangling link is reported as not found. A folder at this path
  // passes here and is refused later by the read.
  if (!path_exists(path))
    return std::unexpected(CoreError::config("Config file not found: " + p + ". Copy config.example.toml to " + p));
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(CoreError::config("Failed to read " + p + ": " + text.error()));
  auto config = parse_core_config(*text);
  if (!config) return std::unexpected(CoreError::config("Failed to parse " + p + ": " + config.error().display()));
  return std::move(*config);
}

std::expected<void, CoreError> save_core_config(const Config& config, std::optional<std::string_view> path_text) {
  std::filesystem::path target;
  if (path_text && !path_text->empty()) {
    target = std::filesystem::path(*path_text);
  } else {
    auto path = core_config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    target = std::move(*path);
  }
  std::filesystem::path dir = target.parent_path();
  // A bare file name lives in the working folder, which is the user's and is left as it is.
  auto folder = OwnFolder::open(dir.empty() ? std::filesystem::path(".") : dir, {.create = true, .tighten = !dir.empty()});
  if (!folder)
    return std::unexpected(
        CoreError::config("Failed to create config directory " + dir.string() + ": " + folder.error().text));
  // Serialization happens after the folder step but before any write, so a failure here leaves no
  // file behind.
  auto text = write_core_config(config);
  if (!text) return std::unexpected(CoreError::config("Failed to serialize config: " + text.error()));
  // Only the file name is passed, because replace works relative to the folder that was just
  // opened.
  if (auto written = folder->replace(target.filename().string(), *text); !written)
    return std::unexpected(CoreError::config("Failed to write " + target.string() + ": " + written.error().text));
  return {};
}

}  // namespace corvex
