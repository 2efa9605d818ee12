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
#include <mutex>

#include "core/config/core_config.h"
#include "core/config/private_file.h"

namespace corvex::dxtrade {
namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;

std::mutex g_secret_mutex;
std::deque<std::string> g_secrets;  // most recent last
constexpr std::size_t kMaxSecrets = 64;

void append_to_file(const std::filesystem::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A file left behind by an older version or created by hand may be readable by others; the log
  // carries account ids and server replies, so it is tightened on every write.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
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
  if (secret.empty()) return;
  std::lock_guard lock(g_secret_mutex);
  if (std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end()) return;
  g_secrets.emplace_back(secret);
  if (g_secrets.size() > kMaxSecrets) g_secrets.pop_front();
}

std::string scrub_secrets(std::string text) {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(g_secret_mutex);
    if (g_secrets.empty()) return text;
    secrets.assign(g_secrets.begin(), g_secrets.end());
  }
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

void forget_secrets_for_tests() {
  std::lock_guard lock(g_secret_mutex);
  g_secrets.clear();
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
