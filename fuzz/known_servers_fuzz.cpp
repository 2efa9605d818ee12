// Fuzzes the reader of the pinned-server file "known_servers", which a user may edit by hand and
// anyone who once could write it may have filled: every line is taken, the file reads back as it
// was, and pinning a server changes that server's lines and no other.
//
// The file itself is read and written too, as the program does it (a private file in a private
// folder, in memory where the system offers it). That costs ten times the rest, so it is done for
// one input in eight, chosen by the input's length so that a failing input fails again.
//
// The input is the file's text. The server pinned is named by the first line that names one (or a
// fixed one when none does), in a different case, so that the case rules are tried too.
#include <stdlib.h>  // mkdtemp

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "depthfeed/known_servers.h"

namespace {

using corvex::KnownServers;

constexpr std::string_view kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

bool same(const KnownServers::Entry& a, const KnownServers::Entry& b) {
  return a.fingerprints == b.fingerprints && a.unreadable == b.unreadable;
}

std::string flip_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host and port of the first line with at least two fields whose second is a port.
struct Server {
  std::string host = "l2.example.com";
  std::uint16_t port = 4433;
};

Server first_server(std::string_view text) {
  Server server;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::size_t host_start = line.find_first_not_of(" \t");
    if (host_start == std::string_view::npos || line[host_start] == '#') continue;
    const std::size_t host_end = line.find_first_of(" \t\r", host_start);
    if (host_end == std::string_view::npos) continue;
    const std::size_t port_start = line.find_first_not_of(" \t", host_end);
    if (port_start == std::string_view::npos) continue;
    const std::size_t port_end = std::min(line.find_first_of(" \t\r", port_start), line.size());
    const std::string_view port = line.substr(port_start, port_end - port_start);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) continue;
    server.host = std::string(line.substr(host_start, host_end - host_start));
    server.port = static_cast<std::uint16_t>(value);
    return server;
  }
  return server;
}

// A folder of our own, made once and removed when the run ends.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path file = [] {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/known_servers_fuzz.XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    static const std::string made = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return std::filesystem::path(dir) / "known_servers";
  }();
  return file;
}

void write_file(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every line is kept as it was: the text reads back byte for byte (with a line feed at the end).
  const KnownServers file = KnownServers::parse(text);
  std::string expected(text);
  if (!expected.empty() && expected.back() != '\n') expected.push_back('\n');
  if (file.text() != expected) std::abort();

  // A fingerprint is read in the one form it is written in, and that form reads as itself.
  if (auto fingerprint = corvex::normalize_fingerprint(text)) {
    if (fingerprint->size() != kFingerprint.size()) std::abort();
    if (corvex::normalize_fingerprint(*fingerprint) != fingerprint) std::abort();
  }

  const Server server = first_server(text);
  const KnownServers::Entry before = file.find(server.host, server.port);
  if (!same(before, file.find(flip_case(server.host), server.port))) std::abort();
  for (const auto& fingerprint : before.fingerprints)
    if (corvex::normalize_fingerprint(fingerprint) != fingerprint) std::abort();

  // Pinning the server leaves it with the one fingerprint, also once the file is read again, and
  // every other line as it was.
  KnownServers pinned = file;
  pinned.set(flip_case(server.host), server.port, std::string(kFingerprint));
  const KnownServers::Entry after = pinned.find(server.host, server.port);
  if (after.unreadable || after.fingerprints.size() != 1 || after.fingerprints[0] != kFingerprint) std::abort();
  const KnownServers reread = KnownServers::parse(pinned.text());
  if (!same(reread.find(server.host, server.port), after)) std::abort();
  if (reread.text() != pinned.text()) std::abort();

  // Another server's lines: still there after the pin (the port next to it stands for them).
  const std::uint16_t other_port = static_cast<std::uint16_t>(server.port + 1);
  if (!same(file.find(server.host, other_port), reread.find(server.host, other_port))) std::abort();

  // The file on disk reads as its text, and recording the pin there writes what pinning wrote.
  if (size % 8 != 0) return 0;
  const std::filesystem::path& path = scratch_file();
  write_file(path, text);
  auto loaded = corvex::load_known_servers(path);
  if (!loaded || loaded->text() != expected) std::abort();
  auto recorded = corvex::record_known_server(path, flip_case(server.host), server.port, std::string(kFingerprint));
  if (!recorded || !*recorded) std::abort();
  if (read_file(path) != pinned.text()) std::abort();
  return 0;
}
