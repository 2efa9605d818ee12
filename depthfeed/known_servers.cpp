/*
 * Reads, edits and writes a text list of servers, one "host port fingerprint" per line. parse
 * keeps each line's raw text, so text() writes comments and unreadable lines back as they were;
 * find gathers the fingerprints recorded for a host and port, and set puts one fresh line in their
 * place. load_known_servers checks the file itself before reading it. record_known_server loads,
 * asks the caller's decision, sets and replaces the file, holding a process-wide mutex and a lock
 * on the file's folder throughout.
 */
#include "depthfeed/known_servers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/config/private_file.h"

namespace corvex {

namespace {

// Far beyond any real list: a file this large is not one the program wrote.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

// Only ASCII letters are lowered, so hosts match without regard to case only in those letters;
// other bytes compare as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Fields are separated by runs of spaces and tabs: "  a\tb  " gives "a" and "b", and a blank line
// gives none.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

// At most five digits, so the value fits before the range check: "99999" passes the length test
// and fails at 65535. Signs and spaces are refused; leading zeros are read, so "080" is 80.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host is lowered as parse lowers it, so the written line matches the one set keeps in memory.
std::string server_line(std::string_view host, std::uint16_t port, const std::string& fingerprint) {
  return lower(host) + " " + std::to_string(port) + " " + fingerprint;
}

// One mutex for every call in this process, whatever file it writes.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Colons are ignored wherever they stand and the case is folded, so "ab:12…" and "AB12…" give the
// same result: 64 hex digits, written as upper-case pairs joined by colons ("AB:12:…"). Any other
// count or character gives none.
std::optional<std::string> normalize_fingerprint(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ':') continue;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.append(digits, i, 2);
  }
  return out;
}

// Every line is kept, matched or not. A line names a server only when its first field does not
// start with '#', it has a second field and that reads as a port.
KnownServers KnownServers::parse(std::string_view text) {
  KnownServers out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    Line line;
    line.raw = std::string(raw);
    // The '\r' is dropped for reading only; raw keeps it, so text() gives the line back unchanged.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const auto fields = fields_of(raw);
    if (!fields.empty() && !fields[0].starts_with('#') && fields.size() >= 2) {
      if (auto port = port_of(fields[1])) {
        line.host = lower(fields[0]);
        line.port = *port;
        // Only exactly three fields carry a fingerprint; two or four fields, or a malformed
        // fingerprint, leave it empty, which find reports as unreadable.
        if (fields.size() == 3) line.fingerprint = normalize_fingerprint(fields[2]);
      }
    }
    out.lines_.push_back(std::move(line));
  }
  return out;
}

// Every matching line counts, so duplicates give several fingerprints; with no match the entry is
// empty and not unreadable.
KnownServers::Entry KnownServers::find(std::string_view host, std::uint16_t port) const {
  Entry entry;
  const std::string wanted = lower(host);
  for (const auto& line : lines_) {
    if (!line.host || *line.host != wanted || line.port != port) continue;
    if (line.fingerprint) {
      entry.fingerprints.push_back(*line.fingerprint);
    } else {
      entry.unreadable = true;
    }
  }
  return entry;
}

// The first matching line is replaced where it stands and later matches are dropped; with none the
// fresh line goes at the end. Other lines keep their order.
void KnownServers::set(std::string_view host, std::uint16_t port, const std::string& fingerprint) {
  const std::string wanted = lower(host);
  Line fresh{server_line(host, port, fingerprint), wanted, port, fingerprint};
  std::vector<Line> kept;
  bool placed = false;
  for (auto& line : lines_) {
    if (line.host && *line.host == wanted && line.port == port) {
      if (!placed) kept.push_back(fresh);
      placed = true;
      continue;
    }
    kept.push_back(std::move(line));
  }
  if (!placed) kept.push_back(std::move(fresh));
  lines_ = std::move(kept);
}

std::string KnownServers::text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line.raw;
    out += '\n';
  }
  return out;
}

std::expected<KnownServers, std::string> load_known_servers(const std::filesystem::path& file) {
  // The link itself is looked at, not what it points to: the program writes the file by
  // replacing it, and a link's target is whatever someone chose.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // A missing file is an empty list, so the first record creates it.
    if (errno == ENOENT) return KnownServers{};
    return std::unexpected(file.string() + " cannot be read: " + std::generic_category().message(errno));
  }
  const std::string untrusted = file.string() + " is not trusted: ";
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(untrusted + "it is a symbolic link. Put the file itself in its place (or delete the link).");
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " cannot be read: it is not a file");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(untrusted + "it belongs to user " + std::to_string(st.st_uid) +
                           ", not to this program's user " + std::to_string(::geteuid()) +
                           ". Delete it or make it this user's (chown).");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return std::unexpected(untrusted + "group or other users may write to it. Make it private: chmod 600 " +
                           file.string());
  }
  // Checked before reading, so a huge file is never loaded.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
    return std::unexpected(file.string() + " cannot be read: it is too large");
  }
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(file.string() + " cannot be read: " + bytes.error());
  return KnownServers::parse(*bytes);
}

std::expected<bool, std::string> record_known_server(const std::filesystem::path& file, std::string_view host,
                                                     std::uint16_t port, const std::string& fingerprint,
                                                     const KnownServerDecision& decide) {
  // Threads of this process wait here; other processes wait on the folder's lock. The folder is
  // locked rather than the file, since every write replaces the file (and with it a lock on it).
  std::lock_guard lock(file_lock());
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  auto folder = OwnFolder::open(dir, {.create = true, .tighten = dir != "."});
  if (!folder) return std::unexpected(file.string() + " cannot be written: " + folder.error().text);
  // A descriptor of its own for the folder, held for flock until Closer closes it.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return std::unexpected(file.string() + " cannot be written: " + std::generic_category().message(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // which also lets go of the lock
  } closer{dir_fd};
  // Retried when a signal interrupts the wait; any other failure gives up.
  while (::flock(dir_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(file.string() + " cannot be locked: " + std::generic_category().message(errno));
    }
  }
  // Loaded only once locked, so the decision sees what another process may just have written.
  auto servers = load_known_servers(file);
  if (!servers) return std::unexpected(servers.error());
  // A refusal returns false and leaves the file untouched.
  if (!decide(servers->find(host, port))) return false;
  servers->set(host, port, fingerprint);
  if (auto written = folder->replace(file.filename().string(), servers->text()); !written) {
    return std::unexpected(file.string() + " cannot be written: " + written.error().text);
  }
  return true;
}

std::expected<bool, std::string> record_known_server(const std::filesystem::path& file, std::string_view host,
                                                     std::uint16_t port, const std::string& fingerprint) {
  // Records without asking: every entry found, readable or not, is replaced.
  return record_known_server(file, host, port, fingerprint, [](const KnownServers::Entry&) { return true; });
}

}  // namespace corvex
