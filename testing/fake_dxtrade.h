#pragma once
// A fake DXtrade platform on loopback for the back end's integration tests: the login page, the
// REST endpoints the back end calls and the Atmosphere WebSocket connector, on one port, over
// plain HTTP or TLS.
//
// It keeps one session per "JSESSIONID" cookie (logged in or not, current account), answers every
// endpoint with a plausible reply, pushes scripted frames on the WebSocket, records every request
// (method, path, raw query, headers in wire order, body) and every frame it receives, and injects
// faults: error statuses, redirects, silence, a closed connection, garbage.
//
// Its replies and frames are written from the platform's protocol, not from the client's code.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, after "?"; empty without one
  FakeHeaders headers;  // in wire order
  std::string body;
  std::string session;  // the JSESSIONID the request carried, empty without one
  std::chrono::steady_clock::time_point arrived;  // when the whole request had been read

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// One HTTP reply, or a fault in its place.
struct FakeReply {
  int status = 200;
  FakeHeaders headers;  // besides Content-Type and Content-Length
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool silent = false;                 // never answer (the client's time-out ends it)
  bool hang_up = false;                // close the connection without answering
  // The platform acts on the request as usual (places the order, rotates nothing else) and only
  // then applies `delay`, `silent` or `hang_up` to its usual answer.
  bool act_first = false;
  // A body made up on the fly instead of `body`, so that a huge one costs the platform nothing:
  // this many bytes with their Content-Length, or, when `endless`, chunks that do not stop (up to
  // 1 GiB, then silence).
  std::uint64_t filler_bytes = 0;
  bool endless = false;
  // Frames the platform pushes on the session's sockets once this answer is written (at once when
  // it writes none): what the request changed, reported on the stream as the platform does.
  std::vector<std::string> then_push;
  // The account whose positions the platform reports after those frames, on its own schedule
  // (FakeDxTrade::positions_delay): the request changed them.
  std::optional<std::string> then_positions_of;
};

// The reply kinds tests use most.
FakeReply reply_with(int status, std::string body, FakeHeaders headers = {});
FakeReply hang_up_reply();  // the connection closed without an answer
FakeReply silent_reply();   // no answer at all
// The request is acted on; then the connection is closed without an answer.
FakeReply act_then_hang_up();

struct FakeAccount {
  std::string id;
  std::optional<bool> paper_money;  // absent: the key is left out
};

// A text frame as the connector writes it: every message behind its length in UTF-16 units.
std::string atmosphere_frame(const std::vector<std::string>& messages);
// {"type":T,"accountId":A,"body":B} with B given as JSON text; accountId left out when empty.
std::string ws_message(std::string_view type, std::string_view body_json, std::string_view account_id = {});

class FakeDxTrade {
 public:
  struct Options {
    bool tls = false;
    std::string cert_chain_pem;  // server certificate (and chain) for TLS
    std::string key_pem;
    std::string host = "127.0.0.1";  // what base_url() names
  };

  FakeDxTrade();
  explicit FakeDxTrade(Options options);
  ~FakeDxTrade();
  FakeDxTrade(const FakeDxTrade&) = delete;
  FakeDxTrade& operator=(const FakeDxTrade&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http(s)://host:port"

  // ---- scenario ----
  std::string username = "trader";
  std::string password = "s3cret-Pa55word";
  std::string csrf_token = "csrf-7f3a9c1e5b2d4068";
  std::string tracking_id = "0b6e7f3c-51a2-4c4d-9e8f-a1b2c3d4e5f6";
  std::vector<FakeAccount> accounts{{"ACC-1", true}, {"ACC-2", true}};
  std::string initial_account = "ACC-1";
  // The snapshot frames of a new socket, after the opening frame, by the session's account and
  // the number of sockets opened before (0 for the first). Default: default_snapshot.
  std::function<std::vector<std::string>(const std::string& account, int socket_index)> snapshot;
  // Frames pushed on the session's open sockets after a successful account switch.
  std::function<std::vector<std::string>(const std::string& account)> after_switch;
  // Frames pushed on the session's open sockets when the day's orders are asked for, before the
  // request is answered, by the session's account: the platform sends the orders it lists. Unset:
  // nothing is sent.
  std::function<std::vector<std::string>(const std::string& account)> order_history;
  // The platform slow to report what a cancel did: the order updates a cancel brings wait (the
  // cancel itself is answered) until release_order_updates().
  bool hold_order_updates = false;
  void release_order_updates();
  // A fill moves the account's position at once; the platform reports it this long after the
  // fill (POSITIONS), or, while held, not before release_position_updates().
  std::chrono::milliseconds positions_delay{200};
  bool hold_position_updates = false;
  void release_position_updates();
  // The platform's position of the symbol on the account (100 AAPL on every account at first);
  // default_snapshot lists them as they stand.
  double position(const std::string& account, const std::string& symbol) const;
  void set_position(const std::string& account, const std::string& symbol, double quantity);
  // Extra "additionalFields" of the instrument lookup, by symbol (EASY_TO_BORROW and the like);
  // they are added to the fields every instrument carries and win over them.
  std::map<std::string, std::map<std::string, std::string>> instrument_fields;
  // Working limit orders every snapshot lists (a trader's day of resting orders), placed on these
  // symbols in turn.
  int open_orders = 0;
  std::vector<std::string> open_order_symbols{"AAPL"};
  // Quotes a second the platform streams for each symbol a session asked market data for (0: none).
  // Every symbol keeps its subscription until it is removed and ticks on a phase of its own, one
  // QUOTE message a frame, so the ticks of many symbols arrive spread out as a busy stream's do.
  // Set before the first subscription.
  int quotes_per_second = 0;
  // Replies for a path (the default handlers answer every other path).
  void set_reply(std::string method, std::string path, FakeReply reply);
  // The next `count` requests to the path get this reply instead.
  void fail_next(std::string method, std::string path, FakeReply reply, int count = 1);
  void clear_reply(const std::string& method, const std::string& path);

  // WebSocket faults for the next upgrade requests.
  void redirect_next_upgrades(int count, std::string location_base = {});  // default: this server
  void refuse_next_upgrade(int status);
  void silence_next_upgrade();  // read the request, never answer

  std::vector<std::string> default_snapshot(const std::string& account) const;

  // ---- pushes on the most recent open socket ----
  void push(std::string frame);
  void push_message(std::string_view type, std::string_view body_json, std::string_view account_id = {});
  void ping(std::string payload);
  void close_socket();  // a Close frame from the server
  void drop_socket();   // the TCP connection cut without a Close
  // The platform stops as a stopped process does: every socket stays open, nothing more is read
  // or written on any of them (no Pong either), and requests get no answer.
  void freeze();

  // ---- what was received ----
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::vector<std::string> ws_frames() const;  // text frames from the client, all sockets, in order
  std::vector<std::string> pongs() const;      // payloads of the Pongs received
  int pings_received() const;                  // Pings from the client, all sockets
  int sockets_opened() const;
  // Orders the platform took: each answered first, then pushed as WORKING; a MARKET order then
  // at once as filled (COMPLETED), its position reported later (positions_delay).
  int orders_placed() const;
  // A cancel of an order the platform took and still works makes it CANCELED on the stream, after
  // the cancel's answer; a cancel of any other order changes nothing. A close of the account's
  // AAPL position (default_snapshot's) is reported after its answer as a closing market order and
  // its fill, and the account's positions without it later.
  int quotes_sent() const;    // QUOTE messages queued to the sessions' sockets
  std::vector<std::string> quoted_symbols() const;  // symbols quoted now, over all sessions
  // TCP connections that carried at least one plain HTTP request (WebSocket upgrades not counted),
  // and how many of those resumed an earlier TLS session.
  int http_connections() const;
  int tls_resumptions() const;
  int sockets_open() const;
  int close_frames_received() const;
  std::vector<RecordedRequest> upgrades() const;  // the handshake requests, redirected ones included
  std::string session_account(const std::string& session) const;
  // Waits until the predicate holds (checked on every change) or the time runs out.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class Impl;
};

}  // namespace corvex::testing
