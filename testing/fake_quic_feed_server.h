#pragma once
// A fake market-data server on loopback speaking the feed's QUIC protocol (ALPN "halvane-l2"):
// the client opens one bidirectional control stream and writes lines (authentication first, then
// subscriptions and depth changes); the server answers the authentication with one line and sends
// messages as datagrams or on unidirectional streams, each behind its 4-byte big-endian length.
//
// It records every control line and what each client announced in its handshake, answers lines
// with scripted messages, pushes messages on demand, and injects faults: a refused or unanswered
// authentication, raw stream bytes (an oversized length, a message cut short), a closed
// connection and a transport that goes silent.
//
// Written from the protocol, not from the client's code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/connection.h"
#include "quic/server.h"

namespace corvex::testing {

class FakeQuicFeedServer {
 public:
  enum class Carrier { Datagram, Stream };

  struct Options {
    quic::CertificateSpec certificate;  // self-signed, made at start, unless given in PEM
    std::vector<std::string> alpn{"halvane-l2"};
    std::uint16_t port = 0;  // 0: any free port; a port of an earlier server "restarts" it
    // When set, the authentication line must be a JSON object whose api_key is this key (as a
    // JSON reader reads it); any other line is answered {"status":"error","message":"invalid api_key"}
    // and nothing after it is served.
    std::optional<std::string> api_key;
  };

  // The messages the server sends in answer to one control line (authentication excluded);
  // `connection` counts the accepted connections from 0.
  using Responder = std::function<std::vector<std::string>(int connection, const std::string& line)>;

  FakeQuicFeedServer();
  explicit FakeQuicFeedServer(Options options);
  ~FakeQuicFeedServer();
  FakeQuicFeedServer(const FakeQuicFeedServer&) = delete;
  FakeQuicFeedServer& operator=(const FakeQuicFeedServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // quic://127.0.0.1:port
  std::string certificate_sha256() const;  // the fingerprint of the certificate it shows

  void set_responder(Responder responder, Carrier carrier = Carrier::Datagram);
  // The authentication reply line, without its line feed. Default {"status":"ok"}.
  void set_auth_reply(std::string line);
  void set_auth_silent(bool silent);  // never answer the authentication line
  // How a refused authentication (a reply without "ok") ends: the connection is left open after
  // the reply (the default), closed right after it, or closed instead of it; the close has code 1
  // and reason "unauthorized". A close drops what is not yet sent, so the reply before it may be
  // lost on the way, as it may with a real server that closes at once.
  enum class RefusalEnd { KeepOpen, ReplyThenClose, CloseOnly };
  void set_refusal_end(RefusalEnd end);

  // ---- on the most recent connection ----
  void push(std::string message, Carrier carrier = Carrier::Datagram);
  // Bytes as they are on a new unidirectional stream, finished after them or left open.
  void push_stream_bytes(std::string bytes, bool finish = true);
  void close_connection(std::uint64_t code = 0, std::string reason = "bye");
  // Drop every packet in both directions while set (the client's idle timeout then ends it).
  void set_silent(bool silent);

  // ---- what was received ----
  std::vector<std::string> lines() const;  // control lines of every connection, in order
  std::vector<std::string> lines_of(int connection) const;
  int connections() const;                        // handshakes completed
  std::size_t attempts() const;                   // handshakes started
  std::string server_name(int connection) const;  // the TLS server name the client sent
  std::vector<std::uint16_t> signature_schemes(int connection) const;
  // How the connection ended, once it has.
  std::optional<quic::CloseInfo> close_info(int connection) const;
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvex::testing
