/*
 * Decides during a QUIC handshake whether a server's certificate is accepted, remembered or
 * refused, and writes new fingerprints afterwards. connect_checked reads the server's
 * known-servers entry on the blocking pool before connecting, so the certificate callback can run
 * judge_server against that in-memory entry. The callback leaves the certificate and verdict in a
 * shared Seen, which connect_checked reads once quic::connect returns. Only an AcceptAndRemember
 * verdict leads to remember_server, which judges again from the file under its lock and writes
 * only when that verdict still holds.
 */
#include "depthfeed/server_check.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "runtime/blocking_pool.h"

namespace corvex {

namespace {

// A host containing a colon is taken as an IPv6 address and bracketed: "::1" with 443 gives
// "[::1]:443", while "example" with 443 gives "example:443".
std::string host_port(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ServerVerdict refuse(std::string text) { return ServerVerdict{ServerVerdict::Kind::Refuse, false, std::move(text)}; }

// What the handshake's check saw and decided, for the steps after it.
struct Seen {
  // Guards cert and verdict, which the handshake callback writes and connect_checked reads after
  // connect returns.
  std::mutex m;
  std::optional<quic::ServerCertificate> cert;
  ServerVerdict verdict;
};

}  // namespace

ServerVerdict judge_server(const quic::ServerCertificate& cert, std::uint16_t port, const KnownServersFile& file,
                           const KnownServerEntry& entry) {
  const std::string where = host_port(cert.host, port);
  if (cert.sha256.empty()) return refuse("Refused " + where + ": it showed no certificate.");
  // The fingerprint comes last: a status line cut short still shows who and what to do.
  const std::string seen = " Certificate seen: SHA-256 " + cert.sha256;
  // The entry counts only when a file is set and could be read; otherwise `remembered` stays
  // false.
  const bool readable = file && entry;
  const bool remembered = readable && std::find(entry->fingerprints.begin(), entry->fingerprints.end(), cert.sha256) !=
                                          entry->fingerprints.end();

  if (cert.trusted) {
    // A vouched-for certificate is accepted outright when nothing can be read or remembered, or
    // when it is already remembered. Otherwise it is remembered, and marked as replacing when the
    // entry held other fingerprints or an unreadable line.
    if (!readable || remembered) return ServerVerdict{ServerVerdict::Kind::Accept, false, {}};
    return ServerVerdict{ServerVerdict::Kind::AcceptAndRemember, !entry->fingerprints.empty() || entry->unreadable, {}};
  }
  // From here on, nothing vouches for the certificate. The checks run in order: no file,
  // unreadable file, already remembered, a different fingerprint remembered, an unreadable line.
  // Only an entry with none of these is a first use.
  if (!file) {
    return refuse("Refused " + where +
                  ": no trusted authority vouches for its certificate, and without a configuration folder (HOME or "
                  "XDG_CONFIG_HOME) it cannot be remembered; nothing was sent." + seen);
  }
  if (!entry) {
    return refuse("Refused " + where + ": no trusted authority vouches for its certificate, and the remembered servers "
                  "cannot be checked (" + entry.error() + "); nothing was sent." + seen);
  }
  if (remembered) return ServerVerdict{ServerVerdict::Kind::Accept, false, {}};
  if (!entry->fingerprints.empty()) {
    return refuse("Refused " + where + ": its certificate changed and no trusted authority vouches for it; nothing was "
                  "sent. If the change is expected, delete its line in " + file->string() + "." + seen);
  }
  if (entry->unreadable) {
    return refuse("Refused " + where + ": its line in " + file->string() +
                  " holds no valid fingerprint and no trusted authority vouches for its certificate; nothing was sent. "
                  "Correct or delete that line." + seen);
  }
  return ServerVerdict{ServerVerdict::Kind::AcceptAndRemember, false, {}};
}

std::expected<ServerVerdict, std::string> remember_server(const quic::ServerCertificate& cert, std::uint16_t port,
                                                         const KnownServersFile& file) {
  // Without a file nothing can be written, so the certificate is simply accepted.
  if (!file) return ServerVerdict{ServerVerdict::Kind::Accept, false, {}};
  ServerVerdict decided;
  // The callback sees the entry as it stands under the file's lock. Its result tells
  // record_known_server whether to write, and `decided` keeps that verdict for the caller.
  auto recorded = record_known_server(*file, cert.host, port, cert.sha256, [&](const KnownServers::Entry& entry) {
    decided = judge_server(cert, port, file, entry);
    return decided.kind == ServerVerdict::Kind::AcceptAndRemember;
  });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return decided;
}

boost::asio::awaitable<std::expected<quic::Connection, ServerCheckError>> connect_checked(
    quic::QuicTarget target, quic::ClientConfig config, KnownServersFile file, std::shared_ptr<spdlog::logger> log) {
  const std::string host = target.server_name;
  const std::uint16_t port = target.endpoint.port();

  // The file is read before the handshake, so the check inside it touches no disk.
  KnownServerEntry entry = KnownServers::Entry{};
  if (file) {
    auto read = [path = *file, host, port]() -> KnownServerEntry {
      auto servers = load_known_servers(path);
      if (!servers) return std::unexpected(servers.error());
      return servers->find(host, port);
    };
    entry = co_await rt::spawn_blocking(std::move(read));
  }

  auto seen = std::make_shared<Seen>();
  config.server_name = host;
  // The callback captures by value. Returning text refuses the handshake with it, and returning
  // nothing lets it go on.
  config.check_certificate = [seen, port, file, entry](const quic::ServerCertificate& cert) -> std::optional<std::string> {
    ServerVerdict verdict = judge_server(cert, port, file, entry);
    std::optional<std::string> refusal;
    if (verdict.kind == ServerVerdict::Kind::Refuse) refusal = verdict.refusal;
    std::lock_guard lock(seen->m);
    seen->cert = cert;
    seen->verdict = std::move(verdict);
    return refusal;
  };
  auto connected = co_await quic::connect(co_await boost::asio::this_coro::executor, target.endpoint, std::move(config));
  if (!connected) {
    // A refusal by the callback comes back as a Refused error, so the caller sees `refused` set.
    const bool refused = connected.error().kind == quic::ErrorKind::Refused;
    co_return std::unexpected(ServerCheckError{connected.error().message, refused});
  }

  quic::ServerCertificate cert;
  ServerVerdict verdict;
  {
    std::lock_guard lock(seen->m);
    // Copied under the lock, so the rest of the coroutine works on its own copies.
    if (seen->cert) cert = *seen->cert;
    verdict = seen->verdict;
  }
  if (verdict.kind != ServerVerdict::Kind::AcceptAndRemember) co_return std::move(*connected);

  const std::string where = host_port(host, port);
  // Writing touches the disk, so it runs on the blocking pool.
  auto remember = [file, port, cert] { return remember_server(cert, port, file); };
  auto remembered = co_await rt::spawn_blocking(std::move(remember));
  std::expected<void, std::string> recorded;
  if (!remembered) {
    recorded = std::unexpected(std::move(remembered.error()));
  } else if (remembered->kind == ServerVerdict::Kind::Refuse) {
    // Another connection (or another instance of the program) remembered a different certificate
    // for this server since the file was read: this one is the changed server.
    connected->close(0, "");
    co_return std::unexpected(ServerCheckError{std::move(remembered->refusal), true});
  } else if (remembered->kind == ServerVerdict::Kind::Accept) {
    co_return std::move(*connected);  // already remembered meanwhile, or vouched for
  } else {
    verdict = *remembered;
  }
  // `recorded` still holds a value only when remember_server answered AcceptAndRemember, meaning
  // the line was written.
  if (recorded) {
    if (verdict.replaces) {
      log->info("The certificate of {} changed to one a trusted authority vouches for (SHA-256 {}); updated {}", where,
                cert.sha256, file->string());
    } else {
      log->info("Remembered the certificate of {} (SHA-256 {}) in {}", where, cert.sha256, file->string());
    }
    co_return std::move(*connected);
  }
  // A vouched-for server is used even when its fingerprint could not be written.
  if (cert.trusted) {
    log->warn("Could not remember the certificate of {}: {}", where, recorded.error());
    co_return std::move(*connected);
  }
  // Trusting a first use that is not remembered would trust every use: the server is dropped
  // before anything has been sent to it.
  connected->close(0, "");
  co_return std::unexpected(ServerCheckError{"Refused " + where + ": its certificate could not be remembered (" +
                                                 recorded.error() +
                                                 "); nothing was sent. Certificate seen: SHA-256 " + cert.sha256,
                                             true});
}

}  // namespace corvex
