#pragma once
// The QUIC client: one connection from a fresh UDP socket to one server.
//
//   quic::ClientConfig cfg{.alpn = "halvane-l2", .server_name = host};
//   auto conn = co_await quic::connect(executor, endpoint, cfg);
//   if (!conn) ... conn.error().message ...
//   auto ctl = co_await conn->open_bidi_stream();
//   co_await ctl->write("{...}\n");
//   ... conn->close(0, "shutdown");
//
// Who answers is checked during the handshake (quic/certificate.h): the server's certificate is
// verified against the trusted authorities for the server name, and the caller's check decides
// with that result; without a check only a trusted certificate passes. The client announces
// exactly these signature schemes, in this order: RSA PKCS#1 SHA-256/384/512, ECDSA
// P-256/P-384/P-521, RSA-PSS-RSAE SHA-256/384/512, Ed25519, Ed448. It offers one ALPN name and
// fails the handshake when the server picks another or none.
//
// Transport settings: idle timeout 30 s, counted from the last packet received, and keep-alive
// pings (off by default), both configurable; 100 streams of each kind,
// 1,250,000-byte stream windows, datagrams accepted (received ones are queued up to
// kDatagramBufferLimit bytes, oldest dropped first).

#include "quic/certificate.h"
#include "quic/connection.h"
#include "quic/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace corvex::quic {

struct ClientConfig {
  std::string alpn;         // exactly one protocol name
  // The host the certificate must be valid for, also the TLS server name (an IP literal is
  // checked but not sent as a name; empty: no name, and no certificate counts as trusted).
  std::string server_name;
  // The whole handshake must complete within this.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // The connection ends after this long without a packet from the server.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Decides about the server once its certificate is known; empty: trusted certificates only.
  CertificateCheck check_certificate;
  // After this long without a packet from the server it is pinged, so that a live server always
  // has something to answer; 0: never.
  std::chrono::milliseconds keep_alive{0};
};

// Connects from a new UDP socket bound to the wildcard address of remote's family ("0.0.0.0:0"
// for IPv4) and waits for the handshake, at most config.handshake_timeout. Errors:
// ErrorKind::Io (socket), ErrorKind::Tls (the handshake was refused, also for an ALPN mismatch),
// ErrorKind::Refused (the certificate check refused the server; the text is the check's),
// ErrorKind::HandshakeTimeout, ErrorKind::Closed (the server closed during the handshake).
// Cancelling the wait abandons the attempt.
boost::asio::awaitable<Result<Connection>> connect(boost::asio::any_io_executor ex,
                                                   boost::asio::ip::udp::endpoint remote,
                                                   ClientConfig config);

}  // namespace corvex::quic
