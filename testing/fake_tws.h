#pragma once
// A fake TWS on loopback for the integration tests of the TWS client and the Interactive Brokers
// back end. It speaks the socket API as the protocol's facts describe it (its encoders below are
// written from those tables, not from the client's code, so one mistake cannot hide on both
// sides): the handshake at a chosen server version, the API start with client-id refusals, scripted
// answers to the account, order, contract and market-data requests, and pushes at any time.
//
// It records every message it receives and injects faults: a stalled or dropped handshake, garbage
// frames, a dropped connection, silence.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::testing {

// One message as its fields, field 0 being the message id.
using Fields = std::vector<std::string>;

// Numbers are texts here so that a test can send whatever TWS might.
struct FakeOrder {
  int order_id = 1;
  std::string symbol = "AAPL";
  std::string con_id = "265598";
  std::string action = "BUY";
  std::string quantity = "100";
  std::string order_type = "LMT";
  std::string lmt_price = "150.25";
  std::string aux_price;
  std::string tif = "DAY";
  std::string account = "DU111111";
  std::string client_id = "0";
  std::string perm_id = "900001";
  std::string status = "Submitted";  // the order state's status
};

struct FakeStatus {
  int order_id = 1;
  std::string status = "Submitted";
  std::string filled = "0";
  std::string remaining = "100";
  std::string avg_fill_price = "0";
  std::string perm_id = "900001";
  std::string client_id = "0";
  std::string why_held;
};

// One entry of the open-orders download: the order, its status (before or after it) or neither.
struct FakeOpenOrder {
  FakeOrder order;
  std::optional<FakeStatus> status;
  bool status_first = false;
};

struct FakePosition {
  std::string account = "DU111111";
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string position = "100";
  std::string avg_cost = "150.5";
};

struct FakeSummaryRow {
  std::string account = "DU111111";
  std::string tag;
  std::string value;
  std::string currency = "USD";
};

struct FakeContract {
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string currency = "USD";
  std::string multiplier;
  std::string min_tick = "0.01";
  std::string long_name = "APPLE INC";
  std::string industry = "Technology";
  std::string category = "Computers";
  std::string subcategory = "Computers";
  std::string primary_exchange = "NASDAQ";
  std::string trading_hours = "20260812:0400-20260812:2000;20260813:CLOSED";
};

struct FakeSymbol {
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::string description = "APPLE INC";
};

// ---- encoders, at a server version ----
namespace fake_tws_messages {
Fields next_valid_id(int id);
Fields managed_accounts(const std::vector<std::string>& accounts);
Fields error(int version, std::int64_t id, int code, std::string_view text, std::string_view advanced_json = {});
Fields order_status(int version, const FakeStatus& s);
Fields open_order(int version, const FakeOrder& o);
Fields open_order_end();
Fields execution(int version, std::int64_t req_id, int order_id, std::string_view exec_id, std::string_view symbol);
Fields commission_report(std::string_view exec_id, std::string_view commission);
Fields position(const FakePosition& p);
Fields position_end();
Fields account_summary(std::int64_t req_id, const FakeSummaryRow& row);
Fields account_summary_end(std::int64_t req_id);
// Figures as texts: "" or the max-double text leave one unset.
Fields pnl(int version, std::int64_t req_id, std::string_view daily, std::string_view unrealized,
           std::string_view realized);
Fields contract_data(int version, std::int64_t req_id, const FakeContract& c);
Fields contract_data_end(std::int64_t req_id);
Fields symbol_samples(int version, std::int64_t req_id, const std::vector<FakeSymbol>& symbols);
Fields tick_size(std::int64_t req_id, int tick_type, std::string_view size);
Fields tick_string(std::int64_t req_id, int tick_type, std::string_view value);
Fields depth_l2(int version, std::int64_t req_id, int position, std::string_view maker, int operation, int side,
                std::string_view price, std::string_view size);
Fields tick_by_tick_last(std::int64_t req_id, std::int64_t time, std::string_view price, std::string_view size,
                         std::string_view exchange);
}  // namespace fake_tws_messages

// The 4-byte length and the NUL-ended fields.
std::string tws_frame(const Fields& fields);

class FakeTwsSession {
 public:
  virtual ~FakeTwsSession() = default;
  virtual void send(const Fields& message) = 0;
  virtual void send_raw(std::string bytes) = 0;
  virtual void close() = 0;  // the connection cut
  virtual int version() const = 0;
  virtual int client_id() const = 0;
};

enum class HandshakeFault {
  None,
  Stall,       // read the greeting, never answer
  Close,       // close the connection on the greeting
  Garbage,     // answer with a frame whose length is impossible
  NoAccounts,  // complete the API start but never send the managed accounts
  SilentAfterStart,  // answer the greeting, read the API start, then send nothing at all
  CloseAfterVersion,  // answer the greeting, then close the connection without reading on
  CloseAfterNextId,   // read the API start, send the next order id, then close the connection
};

enum class ClientIdRefusal {
  Error326,  // TWS's error 326, then the connection closed
  Close,     // the connection closed without a word
};

struct FakeTwsScenario {
  int server_version = 187;
  HandshakeFault handshake_fault = HandshakeFault::None;
  std::set<int> client_ids_in_use;
  ClientIdRefusal refusal = ClientIdRefusal::Error326;
  std::vector<std::string> accounts{"DU111111"};
  int next_valid_id = 1;
  bool farm_notices = true;  // 2104/2106 notices after the API start

  std::vector<FakeSummaryRow> summary;
  std::vector<FakePosition> positions;
  std::vector<FakeOpenOrder> open_orders;
  std::map<std::string, std::vector<FakeContract>> contracts;  // by symbol; unknown: error 200
  std::vector<FakeSymbol> symbols;
  bool answer_orders = true;   // PLACE_ORDER: open order "PreSubmitted", then status "Submitted"
  // A market order fills at once, as on a liquid stock: after the answer above, its execution, the
  // status "Filled", the open-order record and the status again; the positions TWS answers with
  // change by the fill (they are sent only when asked for).
  bool fill_market_orders = true;
  std::string market_fill_price = "150.25";
  bool answer_cancels = true;  // CANCEL_ORDER: PendingCancel, Cancelled, then error 202
  // Placed orders join open_orders (so later downloads list them, Submitted), a cancel takes its
  // order out again (an id it does not hold is refused with error 10147), and fill() fills them.
  bool keep_orders = false;
  // P&L updates sent as soon as a P&L request arrives: daily, unrealized, realized texts.
  std::vector<std::array<std::string, 3>> pnl_on_request;
  // The same per account, in place of the list above for an account named here.
  std::map<std::string, std::array<std::string, 3>> pnl_by_account;

  // Runs first for every message received after the API start; true = handled, the default answer
  // is skipped (answering nothing is a stall).
  std::function<bool(FakeTwsSession& session, const Fields& message)> on_message;
};

struct FakeReceived {
  int session = 0;  // 0 for the first connection
  Fields fields;
};

class FakeTws {
 public:
  explicit FakeTws(FakeTwsScenario scenario = {});
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:port"
  // A loopback port with nothing listening, for refused connections; the same one every time.
  static std::uint16_t unused_port();

  void update(const std::function<void(FakeTwsScenario&)>& change);
  FakeTwsScenario scenario() const;

  // ---- on the most recent connection ----
  void send(const Fields& message);
  void send_raw(std::string bytes);
  void drop();
  // With keep_orders: a fill of a held order up to `filled_total` shares at `avg_price`, as TWS
  // reports one: the status, the execution, then the open-order record and the status repeated.
  // A completely filled order leaves the open orders. The position of its account moves by the
  // fill, to be seen at the next request for positions. False when no such order is held.
  bool fill(int order_id, double filled_total, std::string_view avg_price);

  // ---- what was received ----
  std::vector<FakeReceived> received() const;      // after the API start, every connection, in order
  std::vector<Fields> received(int msg_id) const;  // of one message id
  std::vector<std::string> greetings() const;      // the version texts of the handshakes
  std::vector<int> client_ids() const;             // START_API's client ids, in order
  int connections() const;
  int open_connections() const;
  // The request id of the last request with this message id, read from `field`.
  std::optional<std::int64_t> last_request_id(int msg_id, std::size_t field) const;
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvex::testing
