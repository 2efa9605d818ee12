#include "app/config/config_file.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config/core_config.h"
#include "core/config/user_dirs.h"
#include "core/credentials/broker_credentials.h"
#include "core/diag/logger.h"
#include "core/text/utf8.h"

namespace corvex {

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("corvex2::config"); }

// Suffixes of the copies kept of the user's file: one that could not be used, and one changed on
// disk while the program ran.
constexpr std::string_view kUnusable = ".invalid";
constexpr std::string_view kEdited = ".edited";

// "config.toml.invalid" and the names of later copies begin with this.
std::filesystem::path first_copy_name(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path copy = path;
  copy += std::string(suffix);
  return copy;
}

// Something, even a dangling link, is at the path.
bool occupied(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A copy already kept with exactly these bytes: the first copy, or a later one.
std::optional<std::filesystem::path> identical_copy(const std::filesystem::path& path, std::string_view suffix,
                                                    std::string_view bytes) {
  const std::string prefix = first_copy_name(path, suffix).filename().string();
  std::error_code ec;
  std::vector<std::filesystem::path> copies;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  for (const auto& copy : copies) {
    auto kept = read_regular_file(copy);
    if (kept && *kept == bytes) return copy;
  }
  return std::nullopt;
}

// "config.toml.invalid" while that name is free; otherwise the name with the time the copy is
// made, "config.toml.invalid-20240102T140500Z", and "-2", "-3" ... after it when the same second
// already has a copy. The same with ".edited".
std::filesystem::path free_copy_name(const std::filesystem::path& path, std::string_view suffix) {
  const std::filesystem::path first = first_copy_name(path, suffix);
  if (!occupied(first)) return first;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path candidate = first;
  candidate += std::string("-") + stamp;
  for (int n = 2; occupied(candidate); ++n) {
    candidate = first;
    candidate += std::string("-") + stamp + "-" + std::to_string(n);
  }
  return candidate;
}

// Keeps a version of the user's file before a save replaces it. Every version is worth keeping,
// since each may hold edits the user made by hand: the first goes to "config.toml<suffix>", each
// later one to a name of its own. A version kept already, byte for byte, is not copied again, so
// starting again and again with the same broken file adds no files. `what` says why, for the one
// warning that names the file and the copy.
void keep_copy(const std::filesystem::path& path, std::string_view suffix, std::string_view bytes,
               const std::string& what) {
  if (auto kept = identical_copy(path, suffix, bytes)) {
    log()->warn("Config file {} {}; a copy of it is kept at {}", path.string(), what, kept->string());
    return;
  }
  const std::filesystem::path copy = free_copy_name(path, suffix);
  auto saved = write_new_private_file(copy, bytes);
  if (saved)
    log()->warn("Config file {} {}; saved a copy as {}", path.string(), what, copy.string());
  else
    log()->warn("Config file {} {}; could not save a copy as {}: {}", path.string(), what, copy.string(),
                saved.error());
}

// What the program last read from or wrote to the configuration file, so that a save can tell
// whether the file on disk was changed behind its back.
struct LastSeen {
  std::filesystem::path path;
  std::optional<std::string> bytes;  // nothing: no file there, or one that could not be read
};
std::mutex last_seen_mutex;
std::optional<LastSeen> last_seen;  // guarded by last_seen_mutex

void remember(const std::filesystem::path& path, std::optional<std::string> bytes) {
  std::lock_guard lock(last_seen_mutex);
  last_seen = LastSeen{path, std::move(bytes)};
}

bool last_seen_holds(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(last_seen_mutex);
  return last_seen && last_seen->path == path && last_seen->bytes && *last_seen->bytes == bytes;
}

std::optional<Corvex2Config> load_own_file() {
  auto path = config_path();
  if (!path) return std::nullopt;
  if (!occupied(*path)) {
    remember(*path, std::nullopt);
    return std::nullopt;
  }
  // Only a regular file of a sane size is read; a FIFO, a device or a huge file is passed over at
  // once and left as it is until a save keeps it under a name of its own.
  auto bytes = read_regular_file(*path);
  if (!bytes) {
    remember(*path, std::nullopt);
    log()->warn("Config file {} cannot be used ({}); it is not read and is left as it is", path->string(),
                bytes.error());
    return std::nullopt;
  }
  remember(*path, *bytes);
  if (!text::is_valid_utf8(*bytes)) {
    keep_copy(*path, kUnusable, *bytes, "cannot be used (stream did not contain valid UTF-8)");
    return std::nullopt;
  }
  auto config = parse_app_config(*bytes);
  if (!config) {
    keep_copy(*path, kUnusable, *bytes, "cannot be used (" + config.error().display() + ")");
    return std::nullopt;
  }
  return std::move(*config);
}

// Before a save replaces what is at `path`: keeps whatever the program would otherwise destroy.
// The file the program last read or wrote is replaced as it is; a file changed or put there since
// is kept under a name of its own first. A link is replaced by a regular file, never written
// through, and the file it points to stays as it is.
void keep_before_replacing(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;  // nothing there, or the write fails
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    log()->warn("Config file {} is a link to {}; the link is replaced by a regular file and {} is left as it is",
                path.string(), target.string(), target.string());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    log()->warn("Config file {} is not a regular file; it is replaced by one", path.string());
    return;
  }
  auto bytes = read_regular_file(path);
  if (!bytes) {
    // Too large (or unreadable) to copy: moved aside whole instead.
    const auto copy = free_copy_name(path, kUnusable);
    if (::rename(path.c_str(), copy.c_str()) == 0)
      log()->warn("Config file {} cannot be used ({}); moved it to {}", path.string(), bytes.error(), copy.string());
    else
      log()->warn("Config file {} cannot be used ({}); could not move it to {}: {}", path.string(), bytes.error(),
                  copy.string(), std::error_code(errno, std::generic_category()).message());
    return;
  }
  if (*bytes == text || last_seen_holds(path, *bytes)) return;
  keep_copy(path, kEdited, *bytes, "was changed on disk since the program last read or wrote it");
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
  // Saves are serialised by the configuration's lock already; this one keeps the check of the file
  // on disk and the write together for any other caller as well.
  static std::mutex saving;
  std::lock_guard lock(saving);
  keep_before_replacing(*path, *text);
  if (auto written = replace_with_private_file(*path, *text); !written)
    return std::unexpected("Failed to write config: " + written.error());
  remember(*path, *text);
  return {};
}

}  // namespace corvex
