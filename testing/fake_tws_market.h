#pragma once
// A fake TWS on loopback for the market-data side: the handshake at a chosen server version, the
// API start with client ids that are taken (refused with error 326, or by closing), answers to
// contract-details requests, and whatever a test pushes: depth rows, tick-by-tick trades, ticks,
// errors. Its encoders are written from the protocol's wire tables, not from the client's code,
// so one mistake cannot hide on both sides.
//
// It records every request it receives after the API start, per connection, and can stall the
// handshake or cut the connections.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_tws.h"

namespace corvex::testing {

// One message as its fields, field 0 being the message id. The framing and the messages every TWS
// sends (next id, accounts, errors) are the trading fake's.
using TwsFields = Fields;

// A contract-details entry; numbers are texts so a test can send whatever TWS might.
struct FakeMarketContract {
  std::string symbol = "AAPL";
  std::string con_id = "265598";
  std::string long_name = "APPLE INC";
  std::string industry = "Technology";
  std::string category = "Computers";
  std::string primary_exchange = "NASDAQ";
};

// Request and answer ids of the messages this fake knows.
namespace tws_ids {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kStartApi = 71;
inline constexpr int kReqTickByTick = 97;
inline constexpr int kCancelTickByTick = 98;
}  // namespace tws_ids

// Answers, at the server version the handshake agreed.
namespace tws_market_messages {
// MARKET_DEPTH: a row without market maker.
TwsFields depth(std::int64_t req_id, int position, int operation, int side, std::string_view price,
                std::string_view size);
// MARKET_DEPTH_L2: a row with its market maker (the exchange, with smart depth).
TwsFields depth_l2(int version, std::int64_t req_id, int position, std::string_view maker, int operation, int side,
                   std::string_view price, std::string_view size, bool smart_depth = true);
// TICK_BY_TICK of type 2 (AllLast).
TwsFields all_last_trade(std::int64_t req_id, std::int64_t time, std::string_view price, std::string_view size,
                         std::string_view exchange, std::string_view conditions = {});
TwsFields tick_price(std::int64_t req_id, int tick_type, std::string_view price, std::string_view size);
TwsFields tick_size(std::int64_t req_id, int tick_type, std::string_view size);
TwsFields tick_string(std::int64_t req_id, int tick_type, std::string_view value);
TwsFields contract_data(int version, std::int64_t req_id, const FakeMarketContract& c);
TwsFields contract_data_end(std::int64_t req_id);
}  // namespace tws_market_messages

// The request id a request carries, by its message id (nothing for other messages).
std::optional<std::int64_t> tws_request_id(const TwsFields& request);

enum class FakeGreeting {
  Answer,
  Stall,  // read the greeting, never answer
};

enum class FakeIdRefusal {
  Error326,  // TWS's error 326, then the connection closed
  Close,     // the connection closed without a word
};

struct FakeTwsMarketScenario {
  int server_version = 187;
  FakeGreeting greeting = FakeGreeting::Answer;
  std::set<int> client_ids_in_use;
  FakeIdRefusal refusal = FakeIdRefusal::Error326;
  // The words of that error 326.
  std::string id_refusal_text = "Unable to connect as the client id is already in use. Retry with a unique client id.";
  // Contract details by symbol; a symbol not listed gets error 200, a listed empty one only the
  // end marker.
  std::map<std::string, std::vector<FakeMarketContract>> contracts;
  bool answer_contract_details = true;
  // Answered at once with this error (code, text), by request message id.
  std::map<int, std::pair<int, std::string>> refuse;
  // TWS takes one tick-by-tick request per instrument in this time, also from a new connection; a
  // sooner one is refused with 10189, a pacing violation.
  std::chrono::milliseconds tick_by_tick_pacing{15000};
  // Silent with its sockets open: nothing is answered or sent any more (a peer that hangs, or a
  // path that lost its far side), though requests are still read and recorded.
  bool silent = false;
  // TWS sends a market-data subscription's current values at once: when set, every market-data
  // request it takes is answered with the day's volume (tick 8, in lots of 100) as this text.
  // Nothing: the subscription stays quiet until a test sends a tick (a market that is closed).
  std::optional<std::string> day_volume;
  // TWS's depth lines for the login, over all connections: a depth request beyond them is refused
  // with 309 (at least 3, more with more market-data lines). 0: no limit.
  int depth_lines = 3;
};

class FakeTwsMarket {
 public:
  explicit FakeTwsMarket(FakeTwsMarketScenario scenario = {});
  ~FakeTwsMarket();
  FakeTwsMarket(const FakeTwsMarket&) = delete;
  FakeTwsMarket& operator=(const FakeTwsMarket&) = delete;

  std::uint16_t port() const;
  // A loopback port with nothing listening (the fake TWS's own: see there).
  static std::uint16_t unused_port();

  void update(const std::function<void(FakeTwsMarketScenario&)>& change);
  // The server version of the most recent handshake.
  int version() const;

  // To the most recent connection that completed the API start.
  void send(const TwsFields& message);
  // One of TWS's notices about its own connection or its farms (an error with id -1), to the most
  // recent connection, as TWS words them when no text is given: 1100 (TWS lost its servers), 1101
  // (back, data lost: TWS has dropped every market-data, depth and tick-by-tick line of the
  // connection), 1102 (back, data kept), 2103 (market data farm broken), 2104 (farm OK).
  void notice(int code, std::string text = {});
  // Cuts every connection.
  void drop_connections();

  // The requests of one message id received after the API start, on every connection, in order,
  // and when each arrived.
  std::vector<TwsFields> requests(int msg_id) const;
  std::vector<std::chrono::steady_clock::time_point> request_times(int msg_id) const;
  std::vector<int> client_ids() const;  // START_API's ids, in order, refused ones included
  // The lines open now for a kind of request (kReqMktDepth, kReqMktData, kReqTickByTick) over all
  // connections: requested, not refused, not cancelled, not dropped by TWS; and the most that were
  // ever open at once.
  int open_lines(int request_msg_id) const;
  int most_open_lines(int request_msg_id) const;
  int connections() const;              // accepted so far
  int open_connections() const;
  // Waits until `count` requests of that message id have arrived; the count-th, or nothing.
  std::optional<TwsFields> wait_for_request(int msg_id, std::size_t count = 1,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until exactly `n` connections are open.
  bool wait_for_open_connections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvex::testing
