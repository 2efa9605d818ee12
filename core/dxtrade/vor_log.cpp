#include "core/dxtrade/vor_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <utility>
#include <vector>
#include <mutex>

#include "core/config/core_config.h"
#include "core/config/private_file.h"
#include "core/dxtrade/text_cut.h"

namespace corvex::dxtrade {
namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;

// Three kinds of secret, all masked in every line. The login secrets (password, CSRF token, the
// session cookies of the login) stay for the life of the process. Each cookie's current value stays
// as long as it is current, however often other cookies rotate. Values a cookie held before are
// kept for the newest `kMaxSecrets` of them: a platform that rotates a cookie on every refresh
// would otherwise grow the list without end.
std::mutex g_secret_mutex;
std::vector<std::string> g_pinned;
std::map<std::string, std::string, std::less<>> g_current_cookies;
std::deque<std::string> g_secrets;  // earlier values, most recent last
constexpr std::size_t kMaxSecrets = 64;
constexpr std::size_t kMaxCookieNames = 256;

bool known_secret(std::string_view secret) {
  if (std::find(g_pinned.begin(), g_pinned.end(), secret) != g_pinned.end()) return true;
  for (const auto& [name, value] : g_current_cookies)
    if (value == secret) return true;
  return std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end();
}

void remember(std::string_view secret) {
  if (secret.empty() || known_secret(secret)) return;
  g_secrets.emplace_back(secret);
  if (g_secrets.size() > kMaxSecrets) g_secrets.pop_front();
}

void append_to_file(const std::filesystem::path& path, std::string_view line) {
  // Written only into a regular file of the user's own: a link or anything else there is left as
  // it is, and said once on standard error (the line itself went there already).
  static std::mutex said_mutex;
  static std::string said;
  auto refuse = [&](const std::string& why) {
    std::lock_guard lock(said_mutex);
    if (why == said) return;
    said = why;
    write_stderr_line("[vor] the diagnostic log is not written: " + why);
  };
  auto folder = OwnFolder::open(path.parent_path(), {.create = false, .tighten = false});
  if (!folder) return refuse(folder.error().text);
  auto file = folder->append(path.filename().string());
  if (!file) return refuse(file.error().text);
  (void)file->write(line);
}

}  // namespace

std::string vor_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%.*s.%03d", static_cast<int>(n), buf, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return out;
}

void note_secret(std::string_view secret) {
  std::lock_guard lock(g_secret_mutex);
  remember(secret);
}

void pin_secret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(g_secret_mutex);
  if (std::find(g_pinned.begin(), g_pinned.end(), secret) == g_pinned.end()) g_pinned.emplace_back(secret);
  std::erase(g_secrets, secret);
}

void note_cookie(std::string_view name, std::string_view value) {
  std::lock_guard lock(g_secret_mutex);
  auto current = g_current_cookies.find(name);
  if (current == g_current_cookies.end()) {
    if (g_current_cookies.size() >= kMaxCookieNames) {
      remember(value);
      return;
    }
    current = g_current_cookies.emplace(std::string(name), std::string()).first;
  }
  if (current->second == value) return;
  std::string before = std::exchange(current->second, std::string(value));
  std::erase(g_secrets, current->second);
  remember(before);
}

std::string scrub_secrets(std::string text) {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(g_secret_mutex);
    secrets.assign(g_pinned.begin(), g_pinned.end());
    for (const auto& [name, value] : g_current_cookies)
      if (!value.empty()) secrets.push_back(value);
    secrets.insert(secrets.end(), g_secrets.begin(), g_secrets.end());
  }
  if (secrets.empty()) return text;
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  auto word_byte = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (const auto& s : secrets) {
    const bool anywhere = s.size() >= kSecretMaskedAnywhere;
    std::size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      const std::size_t end = pos + s.size();
      if (!anywhere && ((pos > 0 && word_byte(text[pos - 1])) || (end < text.size() && word_byte(text[end])))) {
        ++pos;
        continue;
      }
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

std::string masked_cut(std::string_view text, std::size_t chars) {
  return std::string(cut_chars(scrub_secrets(std::string(text)), chars));
}

void forget_secrets_for_tests() {
  std::lock_guard lock(g_secret_mutex);
  g_secrets.clear();
  g_pinned.clear();
  g_current_cookies.clear();
}

void dx_stderr_line(std::string_view line) { write_stderr_line(scrub_secrets(std::string(line))); }

void vor_log(std::string_view message) {
  std::string line = "[" + vor_timestamp() + "] " + scrub_secrets(std::string(message)) + "\n";
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ' ||
                              trimmed.back() == '\t' || trimmed.back() == '\v' || trimmed.back() == '\f'))
    trimmed.remove_suffix(1);
  write_stderr_line(trimmed);
  if (auto path = vor_log_path()) append_to_file(*path, line);
}

void init_vor_log_path() {
  std::lock_guard lock(g_path_mutex);
  if (g_path) return;
  std::filesystem::path folder = ".";
  if (auto config = core_config_path(); config && config->has_parent_path()) folder = config->parent_path();
  (void)create_private_directories(folder);
  g_path = folder / "vor_debug.log";
}

std::optional<std::filesystem::path> vor_log_path() {
  std::lock_guard lock(g_path_mutex);
  return g_path;
}

void set_vor_log_path_for_tests(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_path_mutex);
  g_path = std::move(path);
}

}  // namespace corvex::dxtrade
