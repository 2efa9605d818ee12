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
#include "core/text/peer_text.h"
#include "core/text/utf8.h"

namespace corvex {

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("corvex2::config"); }

// Suffixes of the copies kept of the user's file: one that could not be used, and one changed on
// disk while the program ran.
constexpr std::string_view kUnusable = ".invalid";
constexpr std::string_view kEdited = ".edited";

// A copy already kept with exactly these bytes: the first copy, or a later one (only a regular
// file of the user's own counts: a link there could change under it).
std::optional<std::string> identical_copy(const OwnFolder& folder, std::string_view name, std::string_view suffix,
                                          std::string_view bytes) {
  const std::string prefix = std::string(name) + std::string(suffix);
  std::error_code ec;
  std::vector<std::string> copies;
  for (std::filesystem::directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.starts_with(prefix)) copies.push_back(file);
  }
  std::sort(copies.begin(), copies.end());
  for (const auto& copy : copies) {
    auto own = folder.look(copy);
    if (!own || !*own) continue;
    auto kept = read_regular_file(folder / copy);
    if (kept && *kept == bytes) return copy;
  }
  return std::nullopt;
}

// Keeps a version of the user's file before anything replaces it. Every version is worth keeping,
// since each may hold edits the user made by hand: the first goes to "config.toml<suffix>", each
// later one to a name of its own ("config.toml<suffix>-<UTC time>"). A version kept already, byte
// for byte, is not copied again, so starting again and again with the same broken file adds no
// files. `what` says why, for the one warning that names the file and the copy. The copy's path;
// fails, with why, when the copy cannot be made: the file must then stay as it is.
std::expected<std::string, std::string> keep_copy(const OwnFolder& folder, std::string_view name,
                                                  std::string_view suffix, std::string_view bytes,
                                                  const std::string& what) {
  const std::string path = (folder / name).string();
  if (auto kept = identical_copy(folder, name, suffix, bytes)) {
    log()->warn("Config file {} {}; a copy of it is kept at {}", path, what, (folder / *kept).string());
    return (folder / *kept).string();
  }
  const std::string copy = folder.free_copy_name(name, suffix);
  if (auto saved = folder.create(copy, bytes); !saved) {
    const std::string why = "could not save a copy as " + (folder / copy).string() + ": " + saved.error().text;
    log()->warn("Config file {} {}; {}", path, what, why);
    return std::unexpected(why);
  }
  log()->warn("Config file {} {}; saved a copy as {}", path, what, (folder / copy).string());
  return (folder / copy).string();
}

// What the program last read from or wrote to the configuration file and could use, so that a
// save can tell whether the file on disk holds something it would otherwise destroy.
struct LastSeen {
  std::filesystem::path path;
  std::optional<std::string> bytes;  // nothing: no file there, or one that could not be used
};
std::mutex last_seen_mutex;
std::optional<LastSeen> last_seen;  // guarded by last_seen_mutex

std::optional<std::string> load_notice;  // guarded by last_seen_mutex

void remember(const std::filesystem::path& path, std::optional<std::string> bytes) {
  std::lock_guard lock(last_seen_mutex);
  last_seen = LastSeen{path, std::move(bytes)};
}

// What the trader is told of a file of theirs the start could not use. The parser's account of
// the file is cut and cleaned: it may quote what was typed there.
void note_unused(const std::filesystem::path& path, const std::string& why, const std::string& what_became) {
  std::lock_guard lock(last_seen_mutex);
  load_notice = "The settings file " + path.string() + " cannot be used (" + text::clean_peer_text(why) +
                "): " + what_became;
}

bool last_seen_holds(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(last_seen_mutex);
  return last_seen && last_seen->path == path && last_seen->bytes && *last_seen->bytes == bytes;
}

// Why the text cannot be used as the configuration, or nothing when it can.
std::optional<std::string> unusable(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::string("stream did not contain valid UTF-8");
  auto config = parse_app_config(bytes);
  if (!config) return config.error().display();
  return std::nullopt;
}

std::optional<Corvex2Config> load_own_file() {
  auto path = config_path();
  if (!path) return std::nullopt;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    remember(*path, std::nullopt);
    return std::nullopt;
  }
  // Only a regular file of a sane size is read; a FIFO, a device or a huge file is passed over at
  // once and left as it is.
  auto bytes = read_regular_file(*path);
  if (!bytes) {
    remember(*path, std::nullopt);
    log()->warn("Config file {} cannot be used ({}); it is not read and is left as it is", path->string(),
                bytes.error());
    note_unused(*path, bytes.error(), "it is left as it is, and the program runs without it");
    return std::nullopt;
  }
  if (auto why = unusable(*bytes)) {
    // Not remembered: until a copy of it exists, no save may replace it.
    remember(*path, std::nullopt);
    auto folder = OwnFolder::open(path->parent_path(), {.create = false, .tighten = true});
    if (!folder) {
      log()->warn("Config file {} cannot be used ({}); no copy could be kept: {}", path->string(), *why,
                  folder.error().text);
      note_unused(*path, *why, "no copy of it could be kept, and the program runs without it");
    } else if (auto copy = keep_copy(*folder, path->filename().string(), kUnusable, *bytes,
                                     "cannot be used (" + *why + ")")) {
      note_unused(*path, *why, "your version is kept as " + *copy + ", and the program runs without it");
    } else {
      note_unused(*path, *why, "no copy of it could be kept (" + copy.error() + "), and the program runs without it");
    }
    return std::nullopt;
  }
  remember(*path, *bytes);
  return parse_app_config(*bytes).value();
}

// Before a save replaces the file: keeps whatever the save would otherwise destroy. The file the
// program last read or wrote is replaced as it is, and so is one kept already when it could not be
// used at the start; a file changed or put there since is kept under a name of its own first
// (".edited"), and a file too large to copy is moved to a ".invalid" name. What is not a regular file of the user's is never
// replaced (the replace refuses it). What was kept, in the trader's words, or nothing. Fails, with
// why, when what is there could not be kept: the file then stays as it is and the save fails.
std::expected<std::optional<std::string>, std::string> keep_before_replacing(const OwnFolder& folder,
                                                                             std::string_view name,
                                                                             std::string_view text) {
  auto found = folder.look(name);
  if (!found || !*found) return std::nullopt;  // nothing there, or the replace refuses it with its words
  const std::filesystem::path path = folder / name;
  auto bytes = read_regular_file(path);
  if (!bytes) {
    // Too large (or unreadable) to copy: moved aside whole instead.
    const std::string copy = folder.free_copy_name(name, kUnusable);
    if (auto moved = folder.move(name, copy); !moved) {
      log()->warn("Config file {} cannot be used ({}); could not move it to {}: {}", path.string(), bytes.error(),
                  (folder / copy).string(), moved.error().text);
      return std::unexpected(path.string() + " could not be moved to " + (folder / copy).string() + " (" +
                             moved.error().text + "); it is left as it is");
    }
    log()->warn("Config file {} cannot be used ({}); moved it to {}", path.string(), bytes.error(),
                (folder / copy).string());
    return "The settings file " + path.string() + " could not be read (" + bytes.error() + "): it was moved to " +
           (folder / copy).string() + " and the settings saved afresh";
  }
  if (*bytes == text || last_seen_holds(path, *bytes)) return std::nullopt;
  const auto why = unusable(*bytes);
  // A file that could not be used at the start was kept then; it needs no second copy, and the
  // trader is told again where their version is, now that the file no longer holds it.
  if (why) {
    if (auto copy = identical_copy(folder, name, kUnusable, *bytes))
      return "The settings file " + path.string() + " could not be used: your version is kept as " +
             (folder / *copy).string() + " and the settings saved from the program";
  }
  auto kept = keep_copy(folder, name, kEdited, *bytes,
                        "was changed on disk since the program last read or wrote it" +
                            (why ? " (and cannot be used: " + *why + ")" : std::string()));
  if (!kept) return std::unexpected(path.string() + " " + kept.error() + "; it is left as it is");
  return "The settings file " + path.string() + " was edited outside the program: your version is kept as " +
         *kept + " and the settings saved from the program";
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
    if (save_broker_credentials(*username, *password, store)) {
      if (auto saved = save_core_config(*older, path->string()); !saved) {
        // The login is safe in the store; the plaintext copy stays where the user can see to it.
        log()->warn("The broker login was moved to the credential store, but {} still holds it in plain text: {}",
                    path->string(), saved.error().display());
      }
    }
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

std::optional<std::string> take_config_load_notice() {
  std::lock_guard lock(last_seen_mutex);
  return std::exchange(load_notice, std::nullopt);
}

Corvex2Config load_config(CredentialStore& store) {
  {
    std::lock_guard lock(last_seen_mutex);
    load_notice.reset();
  }
  if (auto own = load_own_file()) return std::move(*own);
  if (auto older = load_older_file(store)) return std::move(*older);
  return Corvex2Config{};
}

std::expected<ConfigSaved, std::string> save_config_file(const Corvex2Config& config) {
  auto path = config_path();
  if (!path) return std::unexpected(std::string("Could not determine config directory"));
  const std::filesystem::path dir = path->parent_path().empty() ? std::filesystem::path(".") : path->parent_path();
  auto folder = OwnFolder::open(dir);
  if (!folder) return std::unexpected("Failed to create config dir: " + folder.error().text);
  auto text = write_app_config(config);
  if (!text) return std::unexpected("Failed to serialize config: " + text.error());
  // Saves are serialised by the configuration's lock already; this one keeps the check of the file
  // on disk and the write together for any other caller as well.
  static std::mutex saving;
  std::lock_guard lock(saving);
  const std::string name = path->filename().string();
  auto kept = keep_before_replacing(*folder, name, *text);
  if (!kept) return std::unexpected("Failed to write config: " + kept.error());
  if (auto written = folder->replace(name, *text); !written)
    return std::unexpected("Failed to write config: " + written.error().text);
  remember(*path, *text);
  return ConfigSaved{std::move(*kept)};
}

}  // namespace corvex
