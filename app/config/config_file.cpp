#include "app/config/config_file.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "core/config/core_config.h"
#include "core/config/user_dirs.h"
#include "core/credentials/broker_credentials.h"

namespace corvex {

namespace {

// Keeps the user's unreadable file before a later save replaces it. The first copy is the one
// worth keeping, so an existing copy is never overwritten.
void keep_unusable_config(const std::filesystem::path& path, const std::string& reason) {
  std::filesystem::path copy = path;
  copy += ".invalid";
  if (path_exists(copy)) {
    spdlog::warn("Config file {} cannot be used ({}); an earlier copy is kept at {}", path.string(), reason,
                 copy.string());
    return;
  }
  auto bytes = read_file_bytes(path);
  auto saved = bytes ? write_new_private_file(copy, *bytes) : std::expected<void, std::string>(std::unexpected(bytes.error()));
  if (saved)
    spdlog::warn("Config file {} cannot be used ({}); saved a copy as {}", path.string(), reason, copy.string());
  else
    spdlog::warn("Config file {} cannot be used ({}); could not save a copy as {}: {}", path.string(), reason,
                 copy.string(), saved.error());
}

std::optional<Corvex2Config> load_own_file() {
  auto path = config_path();
  if (!path || !path_exists(*path)) return std::nullopt;
  auto text = read_utf8_file(*path);
  if (!text) {
    keep_unusable_config(*path, text.error());
    return std::nullopt;
  }
  auto config = parse_app_config(*text);
  if (!config) {
    keep_unusable_config(*path, config.error().display());
    return std::nullopt;
  }
  return std::move(*config);
}

std::optional<Corvex2Config> load_older_file(CredentialStore& store) {
  auto path = core_config_path();
  if (!path) return std::nullopt;
  auto older = load_core_config_file(*path);
  if (!older) return std::nullopt;

  // The plaintext login never travels further than this function.
  auto username = std::exchange(older->broker.username, std::nullopt);
  auto password = std::exchange(older->broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    // Only once the login is safely in the store may it disappear from the older file; a failed
    // rewrite leaves it there and the next start tries again.
    if (save_broker_credentials(*username, *password, store)) (void)save_core_config(*older, path->string());
  }

  Corvex2Config config;
  config.broker = std::move(older->broker);
  config.account = std::move(older->account);
  config.hotkeys = std::move(older->hotkeys);
  config.theme = std::move(older->theme);
  return config;
}

}  // namespace

std::optional<std::filesystem::path> app_config_dir() {
  auto config_home = user_config_home();
  if (!config_home || !user_data_home()) return std::nullopt;
  return *config_home / "corvex2";
}

std::optional<std::filesystem::path> config_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

std::optional<std::filesystem::path> known_servers_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kKnownServersFileName;
}

Corvex2Config load_config(CredentialStore& store) {
  if (auto own = load_own_file()) return std::move(*own);
  if (auto older = load_older_file(store)) return std::move(*older);
  return Corvex2Config{};
}

std::expected<void, std::string> save_config_file(const Corvex2Config& config) {
  auto path = config_path();
  if (!path) return std::unexpected(std::string("Could not determine config directory"));
  if (auto dir = path->parent_path(); !dir.empty()) {
    if (auto made = create_private_directories(dir); !made)
      return std::unexpected("Failed to create config dir: " + made.error());
  }
  auto text = write_app_config(config);
  if (!text) return std::unexpected("Failed to serialize config: " + text.error());
  if (auto written = write_private_file_atomically(*path, *text); !written)
    return std::unexpected("Failed to write config: " + written.error());
  return {};
}

}  // namespace corvex
