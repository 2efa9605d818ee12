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
// The server's certificate is not checked at all: any chain, for any name, at any time, is
// accepted ("DangerousVerifier" in diagnostics). The client announces exactly these signature
// schemes, in this order: RSA PKCS#1 SHA-256/384/512, ECDSA P-256/P-384/P-521, RSA-PSS-RSAE
// SHA-256/384/512, Ed25519, Ed448. It offers one ALPN name and fails the handshake when the
// server picks another or none.
//
// Transport settings: idle timeout 30 s (configurable), no keep-alive, 100 streams of each kind,
// 1,250,000-byte stream windows, datagrams accepted (received ones are queued up to
// kDatagramBufferLimit bytes, oldest dropped first).

#include "quic/connection.h"
#include "quic/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace corvex::quic {

// The name the client's certificate check goes by in diagnostics.
inline constexpr std::string_view kVerifierName = "DangerousVerifier";

struct ClientConfig {
  std::string alpn;         // exactly one protocol name
  std::string server_name;  // TLS server name; empty or an IP literal sends none
  // The whole handshake must complete within this.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // The connection ends after this long without a packet from the server.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
};

// Connects from a new UDP socket bound to the wildcard address of remote's family ("0.0.0.0:0"
// for IPv4) and waits for the handshake, at most config.handshake_timeout. Errors:
// ErrorKind::Io (socket), ErrorKind::Tls (the handshake was refused, also for an ALPN mismatch),
// ErrorKind::HandshakeTimeout, ErrorKind::Closed (the server closed during the handshake).
// Cancelling the wait abandons the attempt.
boost::asio::awaitable<Result<Connection>> connect(boost::asio::any_io_executor ex,
                                                   boost::asio::ip::udp::endpoint remote,
                                                   ClientConfig config);

}  // namespace corvex::quic
