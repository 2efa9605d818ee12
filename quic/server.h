#pragma once
// A QUIC server for test peers: one UDP socket on loopback, any number of connections, a
// self-signed certificate made at start or one given in PEM. Connections come out of accept() once their handshake
// has completed and then work like the client's (quic/connection.h).
//
//   quic::ServerConfig cfg;
//   cfg.alpn = {"halvane-tunnel"};
//   auto server = quic::Server::start(executor, cfg);      // binds 127.0.0.1:0
//   auto ep = (*server)->local_endpoint();
//   auto conn = co_await (*server)->accept();
//   auto ctl = co_await conn->accept_bidi_stream();
//
// Faults: set_silent(true) makes the server drop everything it receives and sends (a peer that
// stalls); close() ends every connection.

#include "quic/connection.h"
#include "quic/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvex::quic {

struct CertificateSpec {
  enum class Key { EcdsaP256, Rsa2048, Ed25519 };
  Key key = Key::EcdsaP256;
  std::string name = "localhost";  // common name and DNS subject alternative name
  // Validity window relative to now.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{365 * 24 * 3600};
  // A chain and its key in PEM, used as they are when both are set (a certificate signed by a
  // test authority, or the same certificate across a server's restarts); otherwise a self-signed
  // certificate is made from the fields above.
  std::string chain_pem = {};
  std::string key_pem = {};
};

struct ServerConfig {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::vector<std::string> alpn;  // accepted protocols; a client offering none of them is refused
  CertificateSpec certificate;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
};

class ServerImpl;

class Server {
 public:
  // Binds the socket, makes the certificate and starts receiving.
  static Result<std::unique_ptr<Server>> start(boost::asio::any_io_executor ex, ServerConfig config);
  ~Server();  // close()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The SHA-256 fingerprint of the server's own certificate (quic/certificate.h's form).
  std::string certificate_sha256() const;

  // The next connection whose handshake completed. Cancel-safe; fails once the server is closed.
  boost::asio::awaitable<Result<Connection>> accept();

  // Drop every packet in both directions while set.
  void set_silent(bool silent);
  // Handshakes started so far (completed or not).
  std::size_t connection_attempts() const;

  // Closes every connection (application code, reason) and the socket.
  void close(std::uint64_t code = 0, std::string_view reason = "server closing");

 private:
  explicit Server(std::shared_ptr<ServerImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace corvex::quic
