#pragma once
// What the client learns of the server's certificate during the handshake, and the caller's say
// over it. The check runs after the server has shown its certificate and proved it holds the key,
// and before the client finishes the handshake: a refused server never gets a byte of ours that
// the handshake did not need.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace corvex::quic {

struct ServerCertificate {
  std::string host;         // the name (or address) the certificate was checked for
  std::string sha256;       // fingerprint of the server's own certificate (see sha256_fingerprint)
  // Its chain leads to a trusted authority and it is valid for host now. The authorities are the
  // bundle named by SSL_CERT_FILE when that is set (as for the program's other TLS connections),
  // else the system's store.
  bool trusted = false;
  std::string distrust;     // why it is not trusted, when it is not
};

// The caller's decision: nothing lets the handshake go on; a text refuses the server, and the
// connection attempt fails with ErrorKind::Refused and that text. It runs on the connection's
// thread with the connection locked: it must be quick and must not use the connection.
using CertificateCheck = std::function<std::optional<std::string>(const ServerCertificate&)>;

// The SHA-256 digest of a DER certificate as upper-case hex pairs joined by ':', the form
// `openssl x509 -fingerprint -sha256` prints.
std::string sha256_fingerprint(std::span<const std::uint8_t> der);

}  // namespace corvex::quic
