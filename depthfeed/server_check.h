#pragma once
// Who answers a QUIC URL. Both QUIC clients, the market-data feed and the tunnel (which carries a
// TWS session that can trade), connect through connect_checked, which decides during the
// handshake, before a byte of the caller's is sent:
//
// 1. A certificate that a trusted authority vouches for, for the URL's host, is accepted.
// 2. Otherwise the server is trusted on first use: the first successful connection to a host and
//    port remembers its certificate's fingerprint in the known_servers file (known_servers.h),
//    and later connections there must show a certificate remembered for it.
// 3. Anything else is refused. The error names the host, the fingerprint shown and the file to
//    edit.
//
// A vouched-for certificate that differs from the remembered one replaces it. Without a file
// (no configuration folder), or with a file that cannot be read, only vouched-for certificates
// pass: a first use that nothing remembers would be trusted at every use. A new fingerprint is
// written before the connection is handed out, the decision made again under the file's lock
// just before: when another connection or program instance remembered a different certificate
// for the server meanwhile, this one is refused as a changed server. When writing fails for a
// server no authority vouches for, the connection is closed and the server refused.
//
// Log lines (on the caller's logger): INFO when a fingerprint is remembered or replaced, WARN
// when remembering fails for a vouched-for server (which is used all the same).
#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "depthfeed/known_servers.h"
#include "quic/certificate.h"
#include "quic/client.h"
#include "quic/url.h"

namespace corvex {

struct ServerCheckError {
  std::string message;
  bool refused = false;  // the server was refused; otherwise it could not be reached or spoken to
};

struct ServerVerdict {
  enum class Kind { Accept, AcceptAndRemember, Refuse };
  Kind kind = Kind::Refuse;
  bool replaces = false;  // AcceptAndRemember over a different remembered fingerprint
  std::string refusal;    // Refuse: the text for the user
};

// What the file holds for the server: its entry, or why the file could not be read.
using KnownServerEntry = std::expected<KnownServers::Entry, std::string>;

// The decision for one certificate shown at host:port. `entry` is looked at only when `file` is
// set.
ServerVerdict judge_server(const quic::ServerCertificate& cert, std::uint16_t port, const KnownServersFile& file,
                           const KnownServerEntry& entry);

// The decision made again, for a certificate judged AcceptAndRemember, from the file as it stands
// under its lock (known_servers.h), and the line written when it still holds: AcceptAndRemember
// when written, Accept when the certificate was remembered meanwhile, Refuse (as a changed
// server) when another certificate was. Errors: the file cannot be read or written.
std::expected<ServerVerdict, std::string> remember_server(const quic::ServerCertificate& cert, std::uint16_t port,
                                                         const KnownServersFile& file);

// quic::connect to the target with the check above; `config.server_name` is set to the target's
// host and `config.check_certificate` is replaced. Errors: the connection's own, or a refusal.
boost::asio::awaitable<std::expected<quic::Connection, ServerCheckError>> connect_checked(
    quic::QuicTarget target, quic::ClientConfig config, KnownServersFile file, std::shared_ptr<spdlog::logger> log);

}  // namespace corvex
