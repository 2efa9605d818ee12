#pragma once
// A fake market-data server on loopback for the feed clients' integration tests, speaking the
// feed's WebSocket protocol: the API key in the upgrade request's query, JSON control messages
// from the client in text frames, MessagePack messages to the client in binary frames, and JSON
// texts of its own ("Ping", "Status").
//
// It records every upgrade request and every control message, answers control messages with
// scripted messages, pushes messages, texts and pings on demand, and injects faults: refused and
// stalled upgrades, a slow upgrade, a Close frame, a cut connection, bytes that are no WebSocket
// frame, a server that reads nothing after the upgrade, and one that falls silent with the
// connection open.
//
// Written from the protocol, not from the client's code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::testing {

struct FeedUpgrade {
  std::string target;                                        // path and query as requested
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
};

class FakeFeedServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_chain_pem;
    std::string key_pem;
    // When set, an upgrade whose query lacks api_key=<this key> is refused with 401.
    std::optional<std::string> api_key;
    std::uint16_t port = 0;  // 0: any free port; a port of an earlier server "restarts" it
  };

  // The messages (binary frames) the server sends in answer to one control message of a client;
  // `connection` counts the accepted connections from 0.
  using Responder = std::function<std::vector<std::string>(int connection, const std::string& message)>;

  FakeFeedServer();
  explicit FakeFeedServer(Options options);
  ~FakeFeedServer();
  FakeFeedServer(const FakeFeedServer&) = delete;
  FakeFeedServer& operator=(const FakeFeedServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/api/ws/l2") const;  // ws:// or wss://127.0.0.1:port/path

  void set_responder(Responder responder);

  // ---- faults of the next upgrades (a refusal is used before a stall) ----
  // `body`: the server's own words in the response, as servers say why they refuse.
  void refuse_next_upgrades(int count, int status = 403, std::string body = {});
  void stall_next_upgrades(int count);                      // read the request, never answer
  void set_upgrade_delay(std::chrono::milliseconds delay);  // every upgrade answered this late
  // Accept the next upgrades, then read nothing from those clients: their messages go unseen and
  // their Close frames unanswered.
  void deafen_next_connections(int count);

  // ---- on the most recent open connection ----
  void push(std::string message);  // a binary frame
  void push_text(std::string text);
  void ping(std::string payload);
  void close_connection();  // a Close frame
  // A Close frame with a status code and the server's reason (how a server turns away a
  // subscription or a key on an open connection).
  void close_connection(std::uint16_t code, std::string reason);
  void drop_connection();   // the TCP connection cut without a Close frame
  void send_garbage();      // bytes that are no WebSocket frame
  // From now on the connection stays open but says nothing at all: no messages, no answers to
  // pings, no closing handshake; what the client sends is read and thrown away.
  void go_silent();

  // ---- what was received ----
  std::vector<FeedUpgrade> upgrades() const;  // refused and stalled ones included
  std::vector<std::string> messages() const;  // control messages of every connection, in order
  std::vector<std::string> messages_of(int connection) const;
  std::vector<std::string> pongs() const;  // payloads of the Pong frames received
  int pings() const;                       // Ping frames received
  int connections() const;                 // WebSocket connections accepted so far
  int open_connections() const;
  int close_frames() const;  // closing handshakes that clients started
  // Waits until the predicate holds (checked on every change) or the time runs out.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvex::testing
