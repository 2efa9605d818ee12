#include "app/config/config_file.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/core_config.h"
#include "core/config/user_dirs.h"
#include "core/credentials/broker_credentials.h"

namespace corvex {

namespace {

// "config.toml.invalid" and the names of later copies begin with this.
std::filesystem::path first_copy_name(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  copy += ".invalid";
  return copy;
}

// A copy already kept with exactly these bytes: the first copy, or a later one.
std::optional<std::filesystem::path> identical_copy(const std::filesystem::path& path, std::string_view bytes) {
  const std::string prefix = first_copy_name(path).filename().string();
  std::error_code ec;
  std::vector<std::filesystem::path> copies;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  for (const auto& copy : copies) {
    auto kept = read_file_bytes(copy);
    if (kept && *kept == bytes) return copy;
  }
  return std::nullopt;
}

// "config.toml.invalid" while that name is free; otherwise the name with the time the file was
// found unusable, "config.toml.invalid-20240102T140500Z", and "-2", "-3" ... after it when the
// same second already has a copy.
std::filesystem::path free_copy_name(const std::filesystem::path& path) {
  const std::filesystem::path first = first_copy_name(path);
  if (!path_exists(first)) return first;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path candidate = first;
  candidate += std::string("-") + stamp;
  for (int n = 2; path_exists(candidate); ++n) {
    candidate = first;
    candidate += std::string("-") + stamp + "-" + std::to_string(n);
  }
  return candidate;
}

// Keeps the user's unusable file before a later save replaces it. Every version is worth keeping,
// since each may hold edits the user made by hand: the first goes to "config.toml.invalid", each
// later one to a name of its own. A version kept already, byte for byte, is not copied again, so
// starting again and again with the same broken file adds no files.
void keep_unusable_config(const std::filesystem::path& path, const std::string& reason) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    spdlog::warn("Config file {} cannot be used ({}); could not read it to keep a copy: {}", path.string(), reason,
                 bytes.error());
    return;
  }
  if (auto kept = identical_copy(path, *bytes)) {
    spdlog::warn("Config file {} cannot be used ({}); a copy of it is kept at {}", path.string(), reason,
                 kept->string());
    return;
  }
  const std::filesystem::path copy = free_copy_name(path);
  auto saved = write_new_private_file(copy, *bytes);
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
