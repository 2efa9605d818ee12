/*
 * Runs a fake TWS for market-data tests on a loopback port, driven by Boost.Asio coroutines on one
 * I/O thread. An accept loop starts one serve coroutine per connection; serve performs the
 * handshake and the API start, then reads request frames forever, logging each one and passing it
 * to answer. answer takes a fresh copy of the scenario and applies, in order, tick-by-tick pacing,
 * configured refusals, the line bookkeeping of track_lines, and the canned replies. Sessions, the
 * acceptor and the pacing map are used only on the I/O thread. The scenario, the request log and
 * the counters sit under m_ and are changed through record, which wakes the waiting methods.
 */
#include "testing/fake_tws_market.h"

#include "testing/fake_tws.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvex::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// ---- encoders (field orders from the wire tables) ----

namespace tws_market_messages {

// Level-1 depth update, id 12 and version 1. Price and size pass through as texts, so a test can
// send any value.
TwsFields depth(std::int64_t req_id, int position, int operation, int side, std::string_view price,
                std::string_view size) {
  return {"12",
          "1",
          std::to_string(req_id),
          std::to_string(position),
          std::to_string(operation),
          std::to_string(side),
          std::string(price),
          std::string(size)};
}

// Level-2 depth, id 13, puts the market maker after the position. From server version 146 a
// smart-depth flag follows, so the message has nine fields at 145 and ten at 146.
TwsFields depth_l2(int version, std::int64_t req_id, int position, std::string_view maker, int operation, int side,
                   std::string_view price, std::string_view size, bool smart_depth) {
  TwsFields f{"13",
              "1",
              std::to_string(req_id),
              std::to_string(position),
              std::string(maker),
              std::to_string(operation),
              std::to_string(side),
              std::string(price),
              std::string(size)};
  if (version >= 146) f.push_back(smart_depth ? "1" : "0");
  return f;
}

// Tick-by-tick record, id 99, with no version field. It carries the request id, a fixed 2, the
// time, price and size, a fixed 0, then exchange and conditions.
TwsFields all_last_trade(std::int64_t req_id, std::int64_t time, std::string_view price, std::string_view size,
                         std::string_view exchange, std::string_view conditions) {
  return {"99",
          std::to_string(req_id),
          "2",
          std::to_string(time),
          std::string(price),
          std::string(size),
          "0",
          std::string(exchange),
          std::string(conditions)};
}

// Version 6 tick price; the trailing field is always 0.
TwsFields tick_price(std::int64_t req_id, int tick_type, std::string_view price, std::string_view size) {
  return {"1", "6", std::to_string(req_id), std::to_string(tick_type), std::string(price), std::string(size), "0"};
}

TwsFields tick_size(std::int64_t req_id, int tick_type, std::string_view size) {
  return {"2", "6", std::to_string(req_id), std::to_string(tick_type), std::string(size)};
}

// Same layout as tick_size under id 46, with a text value in place of a size.
TwsFields tick_string(std::int64_t req_id, int tick_type, std::string_view value) {
  return {"46", "6", std::to_string(req_id), std::to_string(tick_type), std::string(value)};
}

// The layout follows the server version. Below 164 a message version 8 comes before the request
// id, 182 and later add an empty field after the currency-less triple, and 110–163 carry a
// multiplier. Later versions append fields in the order shown. Only symbol, contract id, long
// name, primary exchange, industry and category come from `c`; the rest is fixed text. At 187, for
// example, the request id is followed directly by the symbol, and the message ends with the three
// 164+ fields and then "0".
TwsFields contract_data(int version, std::int64_t req_id, const FakeMarketContract& c) {
  TwsFields f{"10"};
  if (version < 164) f.push_back("8");  // msgver
  f.push_back(std::to_string(req_id));
  f.insert(f.end(), {c.symbol, "STK", ""});
  if (version >= 182) f.emplace_back();  // lastTradeDate
  f.insert(f.end(), {"0", "", "SMART", "USD", c.symbol, "NMS", "NMS", c.con_id, "0.01"});
  if (version >= 110 && version < 164) f.push_back("1");  // mdSizeMultiplier
  f.insert(f.end(), {"", "ACTIVETIM,LMT,MKT", "SMART,NASDAQ", "1", "0", c.long_name, c.primary_exchange, "",
                     c.industry, c.category, "Computers", "US/Eastern", "20260812:0400-20260812:2000",
                     "20260812:0930-20260812:1600", "", "", "1", "ISIN", "US0378331005"});
  if (version >= 121) f.push_back("1");  // aggGroup
  if (version >= 122) f.insert(f.end(), {"", ""});  // underSymbol, underSecType
  if (version >= 126) f.push_back("26");            // marketRuleIds
  if (version >= 134) f.emplace_back();             // realExpirationDate
  if (version >= 152) f.push_back("COMMON");        // stockType
  // Only version 163 sends this single field; from 164 the three fields below take its place.
  if (version == 163) f.push_back("0.0001");        // sizeMinTick
  if (version >= 164) f.insert(f.end(), {"0.0001", "0.0001", "100"});
  if (version >= 186) f.push_back("0");  // ineligibility reasons
  return f;
}

// End marker: id 52, version 1, then the request id.
TwsFields contract_data_end(std::int64_t req_id) { return {"52", "1", std::to_string(req_id)}; }

}  // namespace tws_market_messages

// Where the request id sits depends on the message kind. Market-data, contract-data and depth
// requests and cancels have a version field first, so the id is field 2. Tick-by-tick requests and
// cancels have none, so the id is field 1. An empty message, any other kind, or a message too
// short for that field yields nullopt, and answer then leaves the request unanswered. Example:
// {"1", "11", "7", ...} for market data gives 7.
std::optional<std::int64_t> tws_request_id(const TwsFields& request) {
  if (request.empty()) return std::nullopt;
  std::size_t at = 0;
  const int id = std::atoi(request[0].c_str());
  switch (id) {
    case tws_ids::kReqMktData:
    case tws_ids::kCancelMktData:
    case tws_ids::kReqContractData:
    case tws_ids::kReqMktDepth:
    case tws_ids::kCancelMktDepth:
      at = 2;  // after the msgver
      break;
    case tws_ids::kReqTickByTick:
    case tws_ids::kCancelTickByTick:
      at = 1;  // no msgver
      break;
    default:
      return std::nullopt;
  }
  if (request.size() <= at) return std::nullopt;
  return std::stoll(request[at]);
}

namespace {

// Each field ends at a NUL; text after the last NUL is dropped. So "a\0b\0" gives {"a","b"} and
// "a\0b" gives {"a"}.
TwsFields split_payload(const std::string& payload) {
  TwsFields out;
  std::string field;
  for (char c : payload) {
    if (c == '\0') {
      out.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  return out;
}

// The highest version of a greeting "vMIN..MAX" (or "vN"), with connect options after a blank.
int greeting_max(std::string_view text) {
  // Connect options after the first blank are cut off. "v100..187 +opts" keeps "v100..187" and
  // returns 187, while "v176" skips its first character and returns 176.
  text = text.substr(0, text.find(' '));
  const auto dots = text.find("..");
  const auto digits = dots == std::string_view::npos ? text.substr(1) : text.substr(dots + 2);
  return std::atoi(std::string(digits).c_str());
}

}  // namespace

// Per-connection state, used only on the I/O thread. writes queues framed messages so that at most
// one async_write is in flight. close_when_written defers the close until that queue drains.
// api_started marks connections that send and notice may target. version is the negotiated server
// version that every encoder for this connection uses.
struct MarketSession {
  explicit MarketSession(tcp::socket s) : socket(std::move(s)) {}
  // The lines TWS holds for this connection, by request message id: their request ids.
  std::map<int, std::set<std::int64_t>> lines;
  tcp::socket socket;
  std::deque<std::string> writes;
  bool writing = false;
  bool close_when_written = false;
  bool api_started = false;
  int version = 0;
};

class FakeTwsMarket::Impl {
 public:
  // Binding port 0 lets the system choose a free port, which is read back into port_. Listening
  // starts here, so connects made before start() wait in the backlog and are accepted once the
  // loop runs.
  explicit Impl(FakeTwsMarketScenario scenario) : acceptor_(io_), scenario_(std::move(scenario)) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }

  void start() {
    // The accept coroutine is spawned before the thread calls run(), so run() has work and does
    // not return at once.
    asio::co_spawn(io_, accept_loop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Closes the listener and every connection; the I/O thread ends once their coroutines have.
  void stop() {
    // The acceptor and sessions may only be touched on the I/O thread, so the closing is posted
    // there. Closing cancels the pending accept and reads, the coroutines end, and run() returns
    // once no work is left; join waits for that. stopping_ stops an accept that completes in the
    // same turn from opening a session.
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : sessions_) s->socket.close(ignored);
    });
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }

  // The change runs under m_, so it must not call methods that lock m_. A connection keeps the
  // handshake copy serve took, but answer reads a fresh copy for each request.
  void update(const std::function<void(FakeTwsMarketScenario&)>& change) {
    std::lock_guard lk(m_);
    change(scenario_);
  }

  void send(const TwsFields& message) {
    // The frame is built on the caller's thread. On the I/O thread it goes to the newest
    // connection that has started the API and is still open. With silent set, or with no such
    // connection, it is dropped.
    asio::post(io_, [self = this, bytes = tws_frame(message)]() mutable {
      if (self->scenario().silent) return;
      for (auto it = self->sessions_.rbegin(); it != self->sessions_.rend(); ++it) {
        if ((*it)->api_started && (*it)->socket.is_open()) {
          self->write(*it, std::move(bytes));
          return;
        }
      }
    });
  }

  // An empty text is filled in for the known codes, else "notice". Like send, the notice goes only
  // to the newest open, started connection, as an error message with id -1.
  void notice(int code, std::string text) {
    if (text.empty()) {
      switch (code) {
        case 1100: text = "Connectivity between IB and Trader Workstation has been lost."; break;
        case 1101: text = "Connectivity between IB and TWS has been restored- data lost."; break;
        case 1102: text = "Connectivity between IB and TWS has been restored- data maintained."; break;
        case 2103: text = "Market data farm connection is broken:usfarm"; break;
        case 2104: text = "Market data farm connection is OK:usfarm"; break;
        default: text = "notice"; break;
      }
    }
    asio::post(io_, [self = this, code, text = std::move(text)] {
      if (self->scenario().silent) return;
      for (auto it = self->sessions_.rbegin(); it != self->sessions_.rend(); ++it) {
        auto& s = *it;
        if (!s->api_started || !s->socket.is_open()) continue;
        // Data lost: TWS no longer serves what the connection had asked for.
        if (code == 1101) s->lines.clear();
        // Counts are published before the write, so lines cleared by a 1101 show in open_lines
        // right away.
        self->count_lines();
        self->write(s, tws_frame(fake_tws_messages::error(s->version, -1, code, text)));
        return;
      }
    });
  }

  // Returns the totals count_lines last published; a kind never counted gives 0.
  int open_lines(int msg_id) const {
    std::lock_guard lk(m_);
    auto it = open_lines_.find(msg_id);
    return it == open_lines_.end() ? 0 : it->second;
  }
  // A high-water mark per kind that count_lines only ever raises.
  int most_open_lines(int msg_id) const {
    std::lock_guard lk(m_);
    auto it = most_open_lines_.find(msg_id);
    return it == most_open_lines_.end() ? 0 : it->second;
  }

  // Closes every connection, not just the newest. Each serve read then fails, and the completion
  // handler in accept_loop releases the lines and lowers open_.
  void drop_connections() {
    asio::post(io_, [self = this] {
      boost::system::error_code ignored;
      for (auto& s : self->sessions_) s->socket.close(ignored);
    });
  }

  // Filters the full log, which holds every connection's requests in arrival order, by the text of
  // field 0.
  std::vector<TwsFields> requests(int msg_id) const {
    std::lock_guard lk(m_);
    std::vector<TwsFields> out;
    const std::string id = std::to_string(msg_id);
    for (const auto& r : requests_)
      if (!r.empty() && r[0] == id) out.push_back(r);
    return out;
  }
  // requests_ and request_times_ grow together in one record call, so index i in one matches index
  // i in the other.
  std::vector<std::chrono::steady_clock::time_point> request_times(int msg_id) const {
    std::lock_guard lk(m_);
    std::vector<std::chrono::steady_clock::time_point> out;
    const std::string id = std::to_string(msg_id);
    for (std::size_t i = 0; i < requests_.size(); ++i)
      if (!requests_[i].empty() && requests_[i][0] == id) out.push_back(request_times_[i]);
    return out;
  }
  std::vector<int> client_ids() const {
    std::lock_guard lk(m_);
    return client_ids_;
  }
  int connections() const {
    std::lock_guard lk(m_);
    return connections_;
  }
  int open_connections() const {
    std::lock_guard lk(m_);
    return open_;
  }
  int version() const {
    std::lock_guard lk(m_);
    return last_version_;
  }
  // Rechecks the whole log on each notification and returns the count-th request of this id,
  // counting from 1. Returns nullopt if fewer have arrived by the timeout. A count of 0 never
  // matches, because seen is at least 1 when compared.
  std::optional<TwsFields> wait_for_request(int msg_id, std::size_t count, std::chrono::milliseconds timeout) const {
    const std::string id = std::to_string(msg_id);
    std::optional<TwsFields> found;
    std::unique_lock lk(m_);
    changed_.wait_for(lk, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& r : requests_) {
        if (!r.empty() && r[0] == id && ++seen == count) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The match is on equality, so a test can wait for 0 after drop_connections.
  bool wait_for_open_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, timeout, [&] { return open_ == n; });
  }

 private:
  // Changes guarded state under m_ and notifies after unlocking, so every change wakes the
  // waiters; f must not lock m_ itself.
  template <class F>
  void record(F&& f) {
    {
      std::lock_guard lk(m_);
      f();
    }
    changed_.notify_all();
  }

  // Sessions are never removed from sessions_. The completion handler runs however serve ends, by
  // return or by a read exception. It clears the connection's lines, so sums over sessions_ count
  // only live connections, and it lowers open_.
  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await self->acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      // An accept error, as when stop closes the acceptor, or stopping_ ends the loop; the socket
      // from that accept is discarded.
      if (ec || self->stopping_) co_return;
      auto session = std::make_shared<MarketSession>(std::move(socket));
      self->sessions_.push_back(session);
      self->record([&] {
        ++self->connections_;
        ++self->open_;
      });
      asio::co_spawn(self->io_, serve(self, session), [self, session](std::exception_ptr) {
        // A connection's lines go with it.
        session->lines.clear();
        self->count_lines();
        self->record([&] { --self->open_; });
      });
    }
  }

  // async_read fills all n bytes or throws, so a closed connection surfaces as an exception that
  // ends serve.
  static awaitable<std::string> read_exact(MarketSession& s, std::size_t n) {
    std::string buf(n, '\0');
    co_await asio::async_read(s.socket, asio::buffer(buf), use_awaitable);
    co_return buf;
  }

  // The length is big-endian over four bytes: 00 00 01 02 gives 258. The payload is then read
  // whole.
  static awaitable<std::string> read_frame(MarketSession& s) {
    const std::string head = co_await read_exact(s, 4);
    const auto n = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                   (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
    co_return co_await read_exact(s, n);
  }

  // Ends when the connection does (a read failure throws out of here).
  static awaitable<void> serve(Impl* self, std::shared_ptr<MarketSession> s) {
    // The client must open with the four bytes "API" and NUL; anything else ends the session
    // without a reply.
    if (co_await read_exact(*s, 4) != std::string("API\0", 4)) co_return;
    const std::string greeting = co_await read_frame(*s);
    // This copy governs the handshake and the client-id check; later updates reach only the
    // answers.
    FakeTwsMarketScenario scenario;
    {
      std::lock_guard lk(self->m_);
      scenario = self->scenario_;
    }
    if (scenario.greeting == FakeGreeting::Stall) {
      // Stall reads one byte at a time and never answers, until the read fails when the client
      // closes.
      for (;;) (void)co_await read_exact(*s, 1);  // until the client gives up
    }
    // The negotiated version is the lower of the scenario's and the client's maximum: server 187
    // with greeting "v100..176" gives 176.
    s->version = std::min(scenario.server_version, greeting_max(greeting));
    self->record([&] { self->last_version_ = s->version; });
    self->write(s, tws_frame({std::to_string(s->version), "20260812 09:30:00 EST"}));

    // START_API is expected, with the client id in field 2; a short or different message ends the
    // session.
    const TwsFields start = split_payload(co_await read_frame(*s));
    if (start.size() < 3 || start[0] != std::to_string(tws_ids::kStartApi)) co_return;
    const int client_id = std::atoi(start[2].c_str());
    self->record([&] { self->client_ids_.push_back(client_id); });
    if (scenario.client_ids_in_use.contains(client_id)) {
      // Error326 queues the error and closes only once the queue drains, so the client receives
      // it. The other refusal cuts the socket at once.
      if (scenario.refusal == FakeIdRefusal::Error326) {
        self->write(s, tws_frame(fake_tws_messages::error(s->version, -1, 326, scenario.id_refusal_text)));
        s->close_when_written = true;
      } else {
        boost::system::error_code ignored;
        s->socket.close(ignored);
      }
      co_return;
    }
    // The start answer is fixed: next valid id 1, one managed account and a farm-OK notice, queued
    // in that order.
    self->write(s, tws_frame(fake_tws_messages::next_valid_id(1)));
    self->write(s, tws_frame(fake_tws_messages::managed_accounts({"DU111111"})));
    self->write(s, tws_frame(fake_tws_messages::error(s->version, -1, 2104, "Market data farm connection is OK:usfarm")));
    s->api_started = true;

    // Each request is logged before it is answered, so a test waiting on requests can see it
    // before the reply is written.
    for (;;) {
      TwsFields request = split_payload(co_await read_frame(*s));
      self->record([&] {
        self->requests_.push_back(request);
        self->request_times_.push_back(std::chrono::steady_clock::now());
      });
      self->answer(s, request);
    }
  }

  FakeTwsMarketScenario scenario() const {
    std::lock_guard lk(m_);
    return scenario_;
  }

  // Checks run in a fixed order. A current-time request gets a fixed reply, and kinds with no
  // request id are ignored. Then come tick-by-tick pacing, scenario refusals, and line
  // bookkeeping, which may answer by itself. Last are the day volume for market data and the
  // contract details. A request that reaches none of these gets no reply.
  void answer(const std::shared_ptr<MarketSession>& s, const TwsFields& request) {
    const FakeTwsMarketScenario scenario = this->scenario();
    if (scenario.silent || request.empty()) return;
    const int msg_id = std::atoi(request[0].c_str());
    if (msg_id == tws_ids::kReqCurrentTime) {
      // Fixed current-time reply: id 49, version 1, then a constant time.
      write(s, tws_frame({"49", "1", "1755005405"}));
      return;
    }
    const auto req_id = tws_request_id(request);
    if (!req_id) return;
    if (msg_id == tws_ids::kReqTickByTick && request.size() > 3) {
      // Pacing is per instrument and outlives the connection that asked.
      const auto now = std::chrono::steady_clock::now();
      // Every tick-by-tick request stamps its field-3 key, refused ones included. With 1 s pacing,
      // requests at 0, 0.5 and 1.2 s are all refused after the first, since each gap (0.5, 0.7) is
      // under 1 s.
      auto& last = last_tick_by_tick_[request[3]];
      const bool too_soon = last && now - *last < scenario.tick_by_tick_pacing;
      last = now;
      if (too_soon) {
        write(s, tws_frame(fake_tws_messages::error(
                     s->version, *req_id, 10189,
                     "Failed to request tick-by-tick data:Historical data request pacing violation")));
        return;
      }
    }
    // A refused kind gets its configured code and text under the request id, and no line is
    // opened.
    if (auto refusal = scenario.refuse.find(msg_id); refusal != scenario.refuse.end()) {
      write(s, tws_frame(fake_tws_messages::error(s->version, *req_id, refusal->second.first, refusal->second.second)));
      return;
    }
    if (track_lines(s, msg_id, *req_id, scenario)) return;
    // With day_volume set, a market-data request gets a single size tick of that text and nothing
    // else.
    if (msg_id == tws_ids::kReqMktData && scenario.day_volume) {
      constexpr int kDayVolume = 8;
      write(s, tws_frame(tws_market_messages::tick_size(*req_id, kDayVolume, *scenario.day_volume)));
      return;
    }
    if (msg_id != tws_ids::kReqContractData || !scenario.answer_contract_details) return;
    // The symbol comes from field 4. A symbol with no entry in contracts gets error 200. Otherwise
    // each listed contract is sent, then the end marker, so an empty list sends only the marker.
    const std::string symbol = request.size() > 4 ? request[4] : std::string();
    auto found = scenario.contracts.find(symbol);
    if (found == scenario.contracts.end()) {
      write(s, tws_frame(fake_tws_messages::error(s->version, *req_id, 200,
                                                "No security definition has been found for the request")));
      return;
    }
    for (const auto& c : found->second) write(s, tws_frame(tws_market_messages::contract_data(s->version, *req_id, c)));
    write(s, tws_frame(tws_market_messages::contract_data_end(*req_id)));
  }

  // Opens and closes the connection's lines as TWS counts them; true when the request was answered
  // here (a refusal, or an error for a cancel of no line). I/O thread only.
  bool track_lines(const std::shared_ptr<MarketSession>& s, int msg_id, std::int64_t req_id,
                   const FakeTwsMarketScenario& scenario) {
    bool answered = false;
    switch (msg_id) {
      // The limit counts depth lines over every connection. With depth_lines 3 and two lines open
      // on each of two connections, open is 4 and the request gets error 309. A depth_lines of 0
      // or less means no limit.
      case tws_ids::kReqMktDepth: {
        int open = 0;
        for (const auto& other : sessions_)
          if (auto it = other->lines.find(msg_id); it != other->lines.end()) open += static_cast<int>(it->second.size());
        if (scenario.depth_lines > 0 && open >= scenario.depth_lines) {
          write(s, tws_frame(fake_tws_messages::error(s->version, req_id, 309,
                                                    "Max number (" + std::to_string(scenario.depth_lines) +
                                                        ") of market depth requests has been reached")));
          answered = true;
        } else {
          // The ids form a set, so repeating a request id adds no line.
          s->lines[msg_id].insert(req_id);
        }
        break;
      }
      case tws_ids::kReqMktData:
      case tws_ids::kReqTickByTick:
        s->lines[msg_id].insert(req_id);
        break;
      case tws_ids::kCancelMktDepth:
        // A cancel whose id holds no line is answered with an error (310 for depth, 300 for market
        // data).
        if (s->lines[tws_ids::kReqMktDepth].erase(req_id) == 0) {
          write(s, tws_frame(fake_tws_messages::error(
                       s->version, req_id, 310, "Can't find the subscribed market depth with tickerId:" +
                                                    std::to_string(req_id))));
          answered = true;
        }
        break;
      case tws_ids::kCancelMktData:
        if (s->lines[tws_ids::kReqMktData].erase(req_id) == 0) {
          write(s, tws_frame(fake_tws_messages::error(s->version, req_id, 300,
                                                    "Can't find EId with tickerId:" + std::to_string(req_id))));
          answered = true;
        }
        break;
      case tws_ids::kCancelTickByTick:
        // A tick-by-tick cancel of an id holding no line is accepted without reply.
        s->lines[tws_ids::kReqTickByTick].erase(req_id);
        break;
      default:
        // Other kinds skip the recount and are left to answer.
        return false;
    }
    count_lines();
    return answered;
  }

  // The open lines by kind over every connection, and the most ever. I/O thread only.
  void count_lines() {
    // Recomputed from scratch out of every session's sets. A kind held nowhere drops out of
    // open_lines_ and reads as 0, while its maximum stays.
    std::map<int, int> open;
    for (const auto& s : sessions_)
      for (const auto& [kind, ids] : s->lines) open[kind] += static_cast<int>(ids.size());
    record([&] {
      open_lines_ = open;
      for (const auto& [kind, n] : open) most_open_lines_[kind] = std::max(most_open_lines_[kind], n);
    });
  }

  // I/O thread only.
  void write(const std::shared_ptr<MarketSession>& s, std::string bytes) {
    // Bytes for a closed socket are dropped. Otherwise they are queued, and a write starts only
    // when none is running, which keeps frames whole and in order.
    if (!s->socket.is_open()) return;
    s->writes.push_back(std::move(bytes));
    if (!s->writing) write_next(s);
  }
  void write_next(const std::shared_ptr<MarketSession>& s) {
    s->writing = true;
    // The buffer points into writes.front(), which stays in the deque until the completion runs.
    // Pushing onto a deque's back leaves existing elements in place, so the buffer outlives the
    // write.
    asio::async_write(s->socket, asio::buffer(s->writes.front()),
                      [self = this, s](const boost::system::error_code& ec, std::size_t) {
                        s->writes.pop_front();
                        boost::system::error_code ignored;
                        // A failed write closes the socket, which fails the pending read in serve
                        // and ends the session; write then drops anything later.
                        if (ec) {
                          s->writing = false;
                          s->socket.close(ignored);
                          return;
                        }
                        if (!s->writes.empty()) return self->write_next(s);
                        s->writing = false;
                        // close_when_written takes effect only once the queue has run empty.
                        if (s->close_when_written) s->socket.close(ignored);
                      });
  }

  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  // I/O thread only.
  tcp::acceptor acceptor_;
  // Set by stop so the accept loop opens no session after the close.
  bool stopping_ = false;
  std::vector<std::shared_ptr<MarketSession>> sessions_;
  // Last request time by tick-by-tick key, kept across connections and never cleared.
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> last_tick_by_tick_;

  mutable std::mutex m_;  // guards what follows
  mutable std::condition_variable changed_;
  FakeTwsMarketScenario scenario_;
  std::vector<TwsFields> requests_;
  std::vector<std::chrono::steady_clock::time_point> request_times_;
  std::vector<int> client_ids_;
  int connections_ = 0;
  int open_ = 0;
  // The version negotiated by the most recent handshake.
  int last_version_ = 0;
  std::map<int, int> open_lines_;
  std::map<int, int> most_open_lines_;
};

// The listener is bound in Impl's constructor, so port() is valid as soon as this returns; start
// then launches the I/O thread.
FakeTwsMarket::FakeTwsMarket(FakeTwsMarketScenario scenario) : impl_(std::make_unique<Impl>(std::move(scenario))) {
  impl_->start();
}

// stop joins the I/O thread before impl_ is destroyed, so no coroutine or handler can run against
// a freed Impl.
FakeTwsMarket::~FakeTwsMarket() { impl_->stop(); }

std::uint16_t FakeTwsMarket::port() const { return impl_->port(); }

// Shares FakeTws's unused port.
std::uint16_t FakeTwsMarket::unused_port() { return FakeTws::unused_port(); }

void FakeTwsMarket::update(const std::function<void(FakeTwsMarketScenario&)>& change) { impl_->update(change); }
int FakeTwsMarket::version() const { return impl_->version(); }
void FakeTwsMarket::send(const TwsFields& message) { impl_->send(message); }
void FakeTwsMarket::drop_connections() { impl_->drop_connections(); }
void FakeTwsMarket::notice(int code, std::string text) { impl_->notice(code, std::move(text)); }
int FakeTwsMarket::open_lines(int request_msg_id) const { return impl_->open_lines(request_msg_id); }
int FakeTwsMarket::most_open_lines(int request_msg_id) const { return impl_->most_open_lines(request_msg_id); }
std::vector<TwsFields> FakeTwsMarket::requests(int msg_id) const { return impl_->requests(msg_id); }
std::vector<std::chrono::steady_clock::time_point> FakeTwsMarket::request_times(int msg_id) const {
  return impl_->request_times(msg_id);
}
std::vector<int> FakeTwsMarket::client_ids() const { return impl_->client_ids(); }
int FakeTwsMarket::connections() const { return impl_->connections(); }
int FakeTwsMarket::open_connections() const { return impl_->open_connections(); }

std::optional<TwsFields> FakeTwsMarket::wait_for_request(int msg_id, std::size_t count,
                                                         std::chrono::milliseconds timeout) const {
  return impl_->wait_for_request(msg_id, count, timeout);
}

bool FakeTwsMarket::wait_for_open_connections(int n, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_open_connections(n, timeout);
}

}  // namespace corvex::testing
