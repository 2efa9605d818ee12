#pragma once
// The QUIC servers this program has met: the file "known_servers" in the application's
// configuration folder, which remembers for each host and port the certificate its server showed,
// so that a different server answering there later is noticed (server_check.h says what happens).
//
// One line per server: host, port and the SHA-256 fingerprint of its certificate, separated by
// spaces, for example
//   l2.example.com 4433 3F:2A:…:9C
// The fingerprint is written as `openssl x509 -noout -fingerprint -sha256` prints it and read with
// or without the colons, in either case. Lines that start with '#' and empty lines are comments.
// A user may edit the file by hand: deleting a server's line makes the next certificate it shows
// be taken and remembered; several lines for one server accept any of their fingerprints (say,
// the next certificate put in before a planned change).
//
// The program writes the file atomically with mode 0600 and keeps every line it does not change,
// comments and lines it cannot read included, as they were.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

inline constexpr std::string_view kKnownServersFileName = "known_servers";

// Where the file lives; nothing when the program has no configuration folder (no usable HOME or
// XDG_CONFIG_HOME), and then nothing can be remembered.
using KnownServersFile = std::optional<std::filesystem::path>;

// A fingerprint as the file writes it (upper-case hex pairs joined by ':'), from 64 hex digits
// with or without colons in either case; nothing for anything else.
std::optional<std::string> normalize_fingerprint(std::string_view text);

class KnownServers {
 public:
  // Every line is taken; none is an error. Host names compare without regard to case.
  static KnownServers parse(std::string_view text);

  struct Entry {
    std::vector<std::string> fingerprints;  // the server's lines, in file order
    bool unreadable = false;                // a line names the server but its fingerprint is no fingerprint
  };
  Entry find(std::string_view host, std::uint16_t port) const;

  // The server's lines become one line with this fingerprint, where its first line was (or at
  // the end); every other line stays as it was.
  void set(std::string_view host, std::uint16_t port, const std::string& fingerprint);

  std::string text() const;

 private:
  struct Line {
    std::string raw;
    std::optional<std::string> host;  // lower case; set when the line names a host and port
    std::uint16_t port = 0;
    std::optional<std::string> fingerprint;
  };
  std::vector<Line> lines_;
};

// The file's servers; a missing file has none. Errors name the file: it cannot be read, it is
// larger than any list of servers would be, or it is not to be trusted: a symbolic link, a file
// that group or other users may write, or one owned by another user (whoever can write it can
// add a server of theirs). The text says how to put it right.
std::expected<KnownServers, std::string> load_known_servers(const std::filesystem::path& file);

// Decides, from the server's entry as the file holds it at that moment, whether the line is to be
// written.
using KnownServerDecision = std::function<bool(const KnownServers::Entry&)>;

// Under an exclusive lock on the file's folder (which other processes of this program take too)
// reads the file afresh, asks `decide` about the server's entry as it now stands and, when it
// answers true, sets the server's line and writes the file back atomically (0600, the folder made
// 0700 when missing). So a line another connection or another instance wrote since the caller
// last read the file is what `decide` sees, and no write loses another's line. True when
// written. Errors name the file and the reason.
std::expected<bool, std::string> record_known_server(const std::filesystem::path& file, std::string_view host,
                                                     std::uint16_t port, const std::string& fingerprint,
                                                     const KnownServerDecision& decide);
// The same, writing the line whatever the file holds for the server.
std::expected<bool, std::string> record_known_server(const std::filesystem::path& file, std::string_view host,
                                                     std::uint16_t port, const std::string& fingerprint);

}  // namespace corvex
