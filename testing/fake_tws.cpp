/*
 * A fake TWS server for tests. It encodes TWS API messages as lists of fields, frames them, and
 * serves them over loopback TCP. An acceptor thread polls the listening socket and a wake pipe,
 * and gives each accepted socket a Session with its own thread. That thread runs the handshake
 * ("API\0", greeting, version line, start message) and then answers each request from a fresh
 * snapshot of the scenario. The scenario, sessions, received messages, greetings and client ids
 * all sit behind Impl's one mutex, and each record notifies the condition variable that wait_until
 * polls. Tests change the scenario through update, push messages to the newest session, or fill
 * held orders, which also moves positions.
 */
#include "testing/fake_tws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace corvex::testing {

namespace m = fake_tws_messages;

// ---- encoders ----

namespace fake_tws_messages {

namespace {
// Plain decimal text, with a leading '-' for negative values.
std::string num(std::int64_t v) { return std::to_string(v); }
}  // namespace

Fields next_valid_id(int id) { return {"9", "1", num(id)}; }

Fields managed_accounts(const std::vector<std::string>& accounts) {
  std::string list;
  // Joins with commas and no trailing separator: {"A","B"} gives "A,B", and an empty list gives an
  // empty field.
  for (std::size_t i = 0; i < accounts.size(); ++i) list += (i ? "," : "") + accounts[i];
  return {"15", "1", list};
}

Fields error(int version, std::int64_t id, int code, std::string_view text, std::string_view advanced_json) {
  Fields f{"4", "2", num(id), num(code), std::string(text)};
  // The last field exists only from server version 166, so version 165 yields five fields.
  if (version >= 166) f.emplace_back(advanced_json);
  return f;
}

Fields order_status(int version, const FakeStatus& s) {
  Fields f{"3"};
  // Below version 131 an extra field follows the id. From 131 up, a trailing field is added
  // instead, so the field count is the same either way.
  if (version < 131) f.push_back("6");
  f.insert(f.end(), {num(s.order_id), s.status, s.filled, s.remaining, s.avg_fill_price, s.perm_id, "0",
                     s.avg_fill_price, s.client_id, s.why_held});
  if (version >= 131) f.push_back("1.7976931348623157E308");
  return f;
}

Fields open_order(int v, const FakeOrder& o) {
  Fields f{"5"};
  // Every field but the order id, contract id, symbol and the order's own values is a fixed blank
  // or zero. Only the server version gates below change the layout.
  if (v < 145) f.push_back("34");
  // order id and contract
  f.insert(f.end(), {num(o.order_id), o.con_id, o.symbol, "STK", "", "0", "", "", "SMART", "USD", o.symbol, "NMS"});
  // action … faPercentage
  f.insert(f.end(), {o.action,    o.quantity, o.order_type, o.lmt_price, o.aux_price, o.tif, "", o.account, "", "0", "",
                     o.client_id, o.perm_id,  "0",          "0",         "0",         "",    "", "",        "", ""});
  if (v < 177) f.push_back("");   // faProfile
  if (v >= 103) f.push_back("");  // modelCode
  // goodTillDate … nbboPriceCap
  f.insert(f.end(),
           {"", "", "", "", "0", "", "-1", "0", "", "", "", "", "", "0", "0", "0", "0", "", "3", "0", "0", ""});
  // parentId, triggerMethod, volatility, volatilityType, deltaNeutralOrderType, deltaNeutralAuxPrice
  f.insert(f.end(), {"0", "0", "", "0", "", ""});
  // continuousUpdate … comboLegsDescrip, then the three counts
  f.insert(f.end(), {"0", "0", "", "", "", "", "", "0", "0", "0"});
  // scale sizes and increment, hedgeType, optOutSmartRouting, clearing account and intent, notHeld,
  // delta-neutral contract, algoStrategy, solicited, whatIf
  f.insert(f.end(), {"", "", "", "", "0", "", "IB", "0", "0", "", "0", "0"});
  f.push_back(o.status);
  // Six empty fields from version 142 on.
  if (v >= 142) f.insert(f.end(), 6, "");
  f.insert(f.end(), {"", "", "", "", "", "", "", "", "0", "0"});  // margins after … randomizePrice
  if (v >= 102) f.insert(f.end(), {"0", "", "", "", "", "", "", "", "0"});
  if (v >= 106) f.insert(f.end(), {"", "", ""});
  if (v >= 111) f.push_back("");
  if (v >= 141) f.push_back("0");
  if (v >= 145) f.push_back("0");
  if (v >= 148) f.push_back("0");
  if (v >= 151) f.push_back("");
  if (v >= 158) f.push_back("");
  if (v >= 160) f.push_back("");
  if (v >= 162) f.push_back("0");
  if (v >= 170) f.insert(f.end(), {"", "", "", "", ""});
  if (v >= 183) f.push_back("");
  if (v >= 184) f.push_back("0");
  if (v >= 185) f.push_back("");
  return f;
}

Fields open_order_end() { return {"53", "1"}; }

Fields execution(int v, std::int64_t req_id, int order_id, std::string_view exec_id, std::string_view symbol) {
  Fields f{"11"};
  // Only below version 136 does this extra field follow the id. From 136 the trailing "1" further
  // down appears instead.
  if (v < 136) f.push_back("10");
  // Besides the request id, order id, symbol and execution id, every field (contract, time,
  // account, side, size, price) is a fixed value.
  f.insert(f.end(), {num(req_id),
                     num(order_id),
                     "265598",
                     std::string(symbol),
                     "STK",
                     "",
                     "0",
                     "",
                     "",
                     "SMART",
                     "USD",
                     std::string(symbol),
                     "NMS",
                     std::string(exec_id),
                     "20260812 10:00:00",
                     "DU111111",
                     "ISLAND",
                     "BOT",
                     "100",
                     "150.25",
                     "900001",
                     "0",
                     "0",
                     "100",
                     "150.25",
                     "",
                     "",
                     ""});
  if (v >= 103) f.push_back("");  // modelCode
  if (v >= 136) f.push_back("1");
  if (v >= 178) f.push_back("0");
  return f;
}

Fields commission_report(std::string_view exec_id, std::string_view commission) {
  return {"59",
          "1",
          std::string(exec_id),
          std::string(commission),
          "USD",
          "1.7976931348623157E308",
          "1.7976931348623157E308",
          ""};
}

Fields position(const FakePosition& p) {
  // Has no version parameter, so the layout is the same for every server version.
  return {"61", "3", p.account, p.con_id, p.symbol, "STK", "",         "0",
          "",   "",  "SMART",   "USD",    p.symbol, "NMS", p.position, p.avg_cost};
}

Fields position_end() { return {"62", "1"}; }

Fields account_summary(std::int64_t req_id, const FakeSummaryRow& row) {
  return {"63", "1", num(req_id), row.account, row.tag, row.value, row.currency};
}

Fields account_summary_end(std::int64_t req_id) { return {"64", "1", num(req_id)}; }

Fields pnl(int v, std::int64_t req_id, std::string_view daily, std::string_view unrealized, std::string_view realized) {
  // This message has no second fixed field. For example, version 130 gives id, request, daily and
  // unrealized, with no realized field.
  Fields f{"94", num(req_id), std::string(daily)};
  if (v >= 129) f.emplace_back(unrealized);
  if (v >= 135) f.emplace_back(realized);
  return f;
}

Fields contract_data(int v, std::int64_t req_id, const FakeContract& c) {
  Fields f{"10"};
  if (v < 164) f.push_back("8");
  f.push_back(num(req_id));
  f.insert(f.end(), {c.symbol, c.sec_type, ""});
  if (v >= 182) f.push_back("");  // lastTradeDate
  f.insert(f.end(), {"0", "", "SMART", c.currency, c.symbol, "NMS", "NMS", c.con_id, c.min_tick});
  // Only for versions 110 to 163. Below 110 and from 164 on, this field is absent.
  if (v >= 110 && v < 164) f.push_back("1");  // mdSizeMultiplier
  f.insert(f.end(), {c.multiplier, "ACTIVETIM,AD,LMT,MKT", "SMART,NASDAQ,NYSE", "1", "0", c.long_name,
                     c.primary_exchange, "", c.industry, c.category, c.subcategory, "US/Eastern", c.trading_hours,
                     "20260812:0930-20260812:1600", "", "", "1", "ISIN", "US0378331005"});
  if (v >= 121) f.push_back("1");
  if (v >= 122) f.insert(f.end(), {"", ""});
  if (v >= 126) f.push_back("26,26");
  if (v >= 134) f.push_back("");
  if (v >= 152) f.push_back("COMMON");
  // Version 163 alone gets one value here. From 164 three values follow instead.
  if (v == 163) f.push_back("0.0001");
  if (v >= 164) f.insert(f.end(), {"0.0001", "0.0001", "100"});
  if (v >= 186) f.push_back("0");
  return f;
}

Fields contract_data_end(std::int64_t req_id) { return {"52", "1", num(req_id)}; }

Fields symbol_samples(int v, std::int64_t req_id, const std::vector<FakeSymbol>& symbols) {
  // The symbol count precedes the entries. Each entry has seven fields, or nine from version 176.
  Fields f{"79", num(req_id), num(static_cast<std::int64_t>(symbols.size()))};
  for (const auto& s : symbols) {
    f.insert(f.end(), {s.con_id, s.symbol, s.sec_type, s.primary_exchange, s.currency, "1", "OPT"});
    if (v >= 176) f.insert(f.end(), {s.description, ""});
  }
  return f;
}

Fields tick_size(std::int64_t req_id, int tick_type, std::string_view size) {
  return {"2", "6", num(req_id), num(tick_type), std::string(size)};
}

Fields tick_string(std::int64_t req_id, int tick_type, std::string_view value) {
  return {"46", "6", num(req_id), num(tick_type), std::string(value)};
}

Fields depth_l2(int v, std::int64_t req_id, int position, std::string_view maker, int operation, int side,
                std::string_view price, std::string_view size) {
  Fields f{"13",           "1",       num(req_id),        num(position),    std::string(maker),
           num(operation), num(side), std::string(price), std::string(size)};
  if (v >= 146) f.push_back("1");
  return f;
}

Fields tick_by_tick_last(std::int64_t req_id, std::int64_t time, std::string_view price, std::string_view size,
                         std::string_view exchange) {
  // The request id follows the id directly, with no fixed second field.
  return {"99", num(req_id), "2", num(time), std::string(price), std::string(size), "0", std::string(exchange), ""};
}

}  // namespace fake_tws_messages

// Frames a message as a 4-byte big-endian payload length followed by each field ended by a NUL,
// the last one included. For example, {"9","1","5"} gives a 6-byte payload and the header 00 00 00
// 06.
std::string tws_frame(const Fields& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  std::string out;
  const auto n = payload.size();
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + payload;
}

// ---- the server ----

namespace {

// A fill of `shares` of the order moves its account's position of the symbol, as TWS reports it
// when next asked for positions.
void move_position(FakeTwsScenario& sc, const FakeOrder& o, double shares) {
  // Any action other than "BUY" lowers the position.
  if (o.action != "BUY") shares = -shares;
  auto held = std::find_if(sc.positions.begin(), sc.positions.end(),
                           [&](const FakePosition& p) { return p.account == o.account && p.symbol == o.symbol; });
  // The first fill for an account and symbol pair adds a row starting at zero.
  if (held == sc.positions.end()) {
    FakePosition p;
    p.account = o.account;
    p.symbol = o.symbol;
    p.con_id = o.con_id;
    p.position = "0";
    held = sc.positions.insert(sc.positions.end(), p);
  }
  double before = 0;
  try {
    // A position text that does not parse counts as zero.
    before = std::stod(held->position);
  } catch (...) {
  }
  // std::to_string prints six decimals, and the trailing zeros and dot are cut, so 100.000000
  // becomes "100" and 12.500000 becomes "12.5".
  std::string text = std::to_string(before + shares);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  held->position = text;
}

// Loops until n bytes arrive, retrying on EINTR. It returns false on a socket error or when the
// peer has ended its side (recv returns 0).
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_length_prefixed(int fd) {
  char head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  std::size_t n = 0;
  for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
  // A zero length or one above 0xFFFFFF counts as a failed read, which ends the session's loop.
  if (n == 0 || n > 0xFFFFFF) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  return body;
}

// A trailing NUL does not yield an empty last field, but an inner empty field is kept: "a\0\0b\0"
// splits to "a", "", "b". An empty payload gives no fields.
Fields split_fields(const std::string& payload) {
  Fields out;
  std::size_t start = 0;
  while (start < payload.size()) {
    auto end = payload.find('\0', start);
    if (end == std::string::npos) end = payload.size();
    out.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns 0 for a missing or non-numeric field. std::stoi reads a numeric prefix, so "12abc" gives
// 12.
int field_int(const Fields& f, std::size_t i) {
  if (i >= f.size()) return 0;
  try {
    return std::stoi(f[i]);
  } catch (...) {
    return 0;
  }
}

// A missing field reads as empty text.
std::string field(const Fields& f, std::size_t i) { return i < f.size() ? f[i] : std::string(); }

}  // namespace

class FakeTws::Impl {
 public:
  // One per accepted socket. It owns the descriptor and closes it only in the destructor, after
  // its thread has been joined, so the thread never touches a closed descriptor.
  class Session final : public FakeTwsSession {
   public:
    Session(Impl& owner, int fd, int index) : owner_(owner), fd_(fd), index_(index) {}
    ~Session() override {
      if (thread_.joinable()) thread_.join();
      ::close(fd_);
    }
    void send(const Fields& message) override { send_raw(tws_frame(message)); }
    // write_m_ serializes writes from the session thread and from test threads calling
    // FakeTws::send, so frames never interleave. On error it stops without reporting, and
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
    void send_raw(std::string bytes) override {
      std::lock_guard lk(write_m_);
      const char* p = bytes.data();
      std::size_t left = bytes.size();
      while (left > 0) {
        ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // Shuts the socket down rather than closing it, so the descriptor stays valid while a blocked
    // recv in the session thread returns and ends serve().
    void close() override { ::shutdown(fd_, SHUT_RDWR); }
    int version() const override { return version_; }
    int client_id() const override { return client_id_; }

    void start() {
      // The thread uses this Session, which is why the destructor joins it before the object goes
      // away.
      thread_ = std::thread([this] { run(); });
    }
    bool open() const { return open_.load(); }

   private:
    void run() {
      // Whatever way serve() ends, the session is marked closed, the peer sees the end, and
      // waiters are woken.
      serve();
      open_ = false;
      ::shutdown(fd_, SHUT_RDWR);
      owner_.changed();
    }

    void serve() {
      char api[4];
      // The first four bytes must be exactly "API\0"; anything else ends the session silently.
      if (!read_exact(fd_, api, 4) || std::string_view(api, 4) != std::string_view("API\0", 4)) return;
      auto greeting = read_length_prefixed(fd_);
      if (!greeting) return;
      // One snapshot drives the whole handshake. Later update() calls affect only the request
      // answers, which take a new snapshot per message.
      auto sc = owner_.snapshot();
      owner_.record_greeting(*greeting);
      switch (sc.handshake_fault) {
        case HandshakeFault::Stall:
          // Stall reads and discards frames without answering until the client ends or sends a bad
          // frame.
          while (read_length_prefixed(fd_)) {
          }
          return;
        case HandshakeFault::Close:
          return;
        case HandshakeFault::Garbage:
          // The length 15 covers the four 0xFF bytes and the eleven characters. The bytes are
          // written raw, without tws_frame.
          send_raw(std::string("\xFF\xFF\xFF\xFFnot a frame", 15));
          return;
        default:
          break;
      }
      version_ = sc.server_version;
      // The version reply is framed like any message: the server version, then a fixed time text.
      send({std::to_string(version_), "20260812 09:30:00 EST"});
      if (sc.handshake_fault == HandshakeFault::CloseAfterVersion) return;
      auto start = read_length_prefixed(fd_);
      if (!start) return;
      auto start_fields = split_fields(*start);
      // The start message must carry "71" in field 0, and the client id is read from field 2. Any
      // other first message ends the session.
      if (field(start_fields, 0) != "71") return;
      client_id_ = field_int(start_fields, 2);
      owner_.record_client_id(client_id_);
      // A client id in use ends the handshake before the next valid id. The error is sent only
      // with the Error326 refusal; otherwise the connection just ends.
      if (sc.client_ids_in_use.contains(client_id_)) {
        if (sc.refusal == ClientIdRefusal::Error326)
          send(m::error(version_, -1, 326,
                        "Unable to connect as the client id is already in use. Retry with a unique client id."));
        return;
      }
      if (sc.handshake_fault == HandshakeFault::SilentAfterStart) {
        while (auto payload = read_length_prefixed(fd_)) owner_.record(index_, split_fields(*payload));
        return;
      }
      // After the start message the order is next valid id, then managed accounts unless
      // NoAccounts, then the farm notices if enabled.
      send(m::next_valid_id(sc.next_valid_id));
      if (sc.handshake_fault == HandshakeFault::CloseAfterNextId) return;
      if (sc.handshake_fault != HandshakeFault::NoAccounts) send(m::managed_accounts(sc.accounts));
      if (sc.farm_notices) {
        send(m::error(version_, -1, 2104, "Market data farm connection is OK:usfarm"));
        send(m::error(version_, -1, 2106, "HMDS data farm connection is OK:ushmds"));
      }
      // Each request is recorded before it is answered. The scenario is copied again for each one,
      // so an update() takes effect at the next request. An on_message hook returning true
      // replaces the default answer.
      while (auto payload = read_length_prefixed(fd_)) {
        auto fields = split_fields(*payload);
        owner_.record(index_, fields);
        auto now = owner_.snapshot();
        if (now.on_message && now.on_message(*this, fields)) continue;
        answer(now, fields);
      }
    }

    // The default answers, as TWS gives them.
    void answer(const FakeTwsScenario& sc, const Fields& f) {
      // Dispatches on the message id in field 0.
      const int id = field_int(f, 0);
      const int v = version_;
      switch (id) {
        case 62: {  // account summary
          // The request id is in field 2, and every summary row is sent under it.
          auto req = field_int(f, 2);
          for (const auto& row : sc.summary) send(m::account_summary(req, row));
          send(m::account_summary_end(req));
          break;
        }
        case 61:  // positions
          for (const auto& p : sc.positions) send(m::position(p));
          send(m::position_end());
          break;
        case 16:  // all open orders
          for (const auto& o : sc.open_orders) {
            // status_first decides whether a held order's status comes before or after its open
            // order message.
            if (o.status && o.status_first) send(m::order_status(v, *o.status));
            send(m::open_order(v, o.order));
            if (o.status && !o.status_first) send(m::order_status(v, *o.status));
          }
          send(m::open_order_end());
          break;
        case 3: {  // place order: echo it as TWS would
          if (!sc.answer_orders) break;
          // Below version 145 every index shifts up by one. For example, at version 144 the order
          // id is read from field 2 and the symbol from field 4.
          const std::size_t shift = v < 145 ? 1 : 0;
          FakeOrder o;
          o.order_id = field_int(f, 1 + shift);
          o.symbol = field(f, 3 + shift);
          o.action = field(f, 16 + shift);
          o.quantity = field(f, 17 + shift);
          o.order_type = field(f, 18 + shift);
          o.lmt_price = field(f, 19 + shift);
          o.tif = field(f, 21 + shift);
          o.account = field(f, 23 + shift);
          o.client_id = std::to_string(client_id_);
          o.status = "PreSubmitted";
          send(m::open_order(v, o));
          FakeStatus s;
          s.order_id = o.order_id;
          s.status = "Submitted";
          s.remaining = o.quantity;
          s.client_id = o.client_id;
          // The perm id is 900000 plus the order id, so order 7 gets "900007". It is set on the
          // order only after the open order has been sent, so that echo has an empty perm id while
          // the kept copy carries it.
          s.perm_id = std::to_string(900000 + o.order_id);
          o.perm_id = s.perm_id;
          send(m::order_status(v, s));
          // A market order with fill_market_orders on is filled at once and never kept as open,
          // even with keep_orders.
          if (sc.fill_market_orders && o.order_type == "MKT") {
            fill_at_once(sc, o, s);
            break;
          }
          if (sc.keep_orders) {
            // The kept order is what later open-order requests, cancels and FakeTws::fill find.
            o.status = "Submitted";
            owner_.update([&](FakeTwsScenario& now) { now.open_orders.push_back(FakeOpenOrder{o, s, false}); });
          }
          break;
        }
        case 4: {  // cancel order
          if (!sc.answer_cancels) break;
          FakeStatus s;
          // The order id is read from field 2.
          s.order_id = field_int(f, 2);
          s.client_id = std::to_string(client_id_);  // a status names the client that placed the order
          // With keep_orders, an unknown id gets error 10147 and no status. A known order is
          // removed, and its stored status is reused so filled quantities carry over. Without
          // keep_orders any id is reported cancelled.
          if (sc.keep_orders) {
            std::optional<FakeOpenOrder> held;
            owner_.update([&](FakeTwsScenario& now) {
              auto it = std::find_if(now.open_orders.begin(), now.open_orders.end(),
                                     [&](const FakeOpenOrder& h) { return h.order.order_id == s.order_id; });
              if (it == now.open_orders.end()) return;
              held = *it;
              now.open_orders.erase(it);
            });
            if (!held) {
              send(m::error(v, s.order_id, 10147,
                            "OrderId " + std::to_string(s.order_id) + " that needs to be cancelled is not found."));
              break;
            }
            if (held->status) s = *held->status;
          }
          // The same status is sent twice, PendingCancel then Cancelled, followed by error 202.
          s.status = "PendingCancel";
          send(m::order_status(v, s));
          s.status = "Cancelled";
          send(m::order_status(v, s));
          send(m::error(v, s.order_id, 202, "Order Canceled - reason:"));
          break;
        }
        case 49:  // current time
          // Seconds since the epoch, taken from the process clock.
          send({"49", "1", std::to_string(std::time(nullptr))});
          break;
        case 92: {  // P&L
          auto req = field_int(f, 1);
          // The account comes from field 2. A per-account entry wins; otherwise each
          // pnl_on_request entry is sent, and none at all if it is empty. Index 0 is daily, 1
          // unrealized and 2 realized.
          if (auto own = sc.pnl_by_account.find(field(f, 2)); own != sc.pnl_by_account.end()) {
            const auto& p = own->second;
            send(m::pnl(v, req, p[0], p[1], p[2]));
            break;
          }
          for (const auto& p : sc.pnl_on_request) send(m::pnl(v, req, p[0], p[1], p[2]));
          break;
        }
        case 81:
          send(m::symbol_samples(v, field_int(f, 1), sc.symbols));
          break;
        case 9: {  // contract details
          auto req = field_int(f, 2);
          // Looked up by the text of field 4 against the contracts map keys. An unknown key gets
          // error 200 and no end message.
          auto it = sc.contracts.find(field(f, 4));
          if (it == sc.contracts.end()) {
            send(m::error(v, req, 200, "No security definition has been found for the request"));
            break;
          }
          for (const auto& c : it->second) send(m::contract_data(v, req, c));
          send(m::contract_data_end(req));
          break;
        }
        default:
          // Every other id, once recorded, gets no answer.
          break;  // recorded only
      }
    }

    // A market order filled whole at once: TWS reports the execution and the order filled, and
    // its position of the symbol moves by the fill, to be seen at the next request for positions.
    void fill_at_once(const FakeTwsScenario& sc, FakeOrder o, FakeStatus s) {
      const int v = version_;
      const std::string quantity = o.quantity;
      s.status = "Filled";
      s.filled = quantity;
      s.remaining = "0";
      s.avg_fill_price = sc.market_fill_price;
      o.status = "Filled";
      // The execution id is "fill." plus the order id, so order 7 yields "fill.7".
      send(m::execution(v, -1, o.order_id, "fill." + std::to_string(o.order_id), o.symbol));
      send(m::order_status(v, s));
      send(m::open_order(v, o));
      send(m::order_status(v, s));
      double shares = 0;
      try {
        // If the quantity does not parse, the fill messages are still sent but the position is
        // left unchanged.
        shares = std::stod(quantity);
      } catch (...) {
        return;
      }
      owner_.update([&](FakeTwsScenario& now) { move_position(now, o, shares); });
    }

    Impl& owner_;
    int fd_;
    int index_;
    // Set by the session thread during the handshake, and zero until the version line is sent.
    int version_ = 0;
    int client_id_ = 0;
    // Turns false once serve() has returned, which is what open_connections counts.
    std::atomic<bool> open_{true};
    std::mutex write_m_;
    std::thread thread_;
  };

  explicit Impl(FakeTwsScenario scenario) : scenario_(std::move(scenario)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("fake TWS: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe(wake_) != 0) throw std::runtime_error("fake TWS: no pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    acceptor_.join();
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(m_);
      all.swap(sessions_);
    }
    // Shutting each socket down makes its thread's blocked recv return, so the joins that follow
    // can finish.
    for (auto& s : all) s->close();
    all.clear();  // joins each session's thread, outside the lock its thread may still want
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void accept_loop() {
    for (;;) {
      // Blocks with no timeout on both the listening socket and the wake pipe, and only the pipe
      // ends the loop.
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // A failed accept is skipped, and the loop keeps listening.
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::shared_ptr<Session> s;
      {
        std::lock_guard lk(m_);
        // The index is the session's position in sessions_, recorded with each received message to
        // tell connections apart. It is created under the lock but started after, so latest() may
        // return a session whose thread has not yet run.
        s = std::make_shared<Session>(*this, fd, static_cast<int>(sessions_.size()));
        sessions_.push_back(s);
      }
      s->start();
      changed();
    }
  }

  // Returns a copy, on_message included, so callers read it without holding m_.
  FakeTwsScenario snapshot() const {
    std::lock_guard lk(m_);
    return scenario_;
  }
  // change runs under m_, which std::mutex does not allow to be taken twice. It must not call any
  // FakeTws method that locks m_.
  void update(const std::function<void(FakeTwsScenario&)>& change) {
    std::lock_guard lk(m_);
    change(scenario_);
  }
  void record(int session, Fields fields) {
    {
      std::lock_guard lk(m_);
      received_.push_back(FakeReceived{session, std::move(fields)});
    }
    changed();
  }
  void record_greeting(std::string text) {
    {
      std::lock_guard lk(m_);
      greetings_.push_back(std::move(text));
    }
    changed();
  }
  void record_client_id(int id) {
    {
      std::lock_guard lk(m_);
      client_ids_.push_back(id);
    }
    changed();
  }
  void changed() {
    std::lock_guard lk(m_);
    // Wakes every wait_until caller so it can re-check its condition.
    cv_.notify_all();
  }
  // The newest accepted session, even if it has closed since.
  std::shared_ptr<Session> latest() const {
    std::lock_guard lk(m_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  FakeTwsScenario scenario_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<FakeReceived> received_;
  std::vector<std::string> greetings_;
  std::vector<int> client_ids_;
};

FakeTws::FakeTws(FakeTwsScenario scenario) : impl_(std::make_unique<Impl>(std::move(scenario))) {}
FakeTws::~FakeTws() = default;

std::uint16_t FakeTws::port() const { return impl_->port_; }
std::string FakeTws::address() const { return "127.0.0.1:" + std::to_string(impl_->port_); }

// The port stays bound, never listening, for the rest of the process: closed again, it could be
// taken at once by another test process listening on a port of its own choosing, and a connection
// meant to be refused would reach that process instead.
std::uint16_t FakeTws::unused_port() {
  // A function-local static, so the port is bound once per process on first use, and that
  // initialization is thread-safe.
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for an unused port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("no loopback port to hold unused");
    }
    return ntohs(addr.sin_port);  // fd is kept open on purpose
  }();
  return port;
}

void FakeTws::update(const std::function<void(FakeTwsScenario&)>& change) { impl_->update(change); }
FakeTwsScenario FakeTws::scenario() const { return impl_->snapshot(); }

void FakeTws::send(const Fields& message) {
  // The message goes only to the newest connection, and nothing happens if none has been accepted.
  if (auto s = impl_->latest()) s->send(message);
}
void FakeTws::send_raw(std::string bytes) {
  if (auto s = impl_->latest()) s->send_raw(std::move(bytes));
}
void FakeTws::drop() {
  // Shuts the newest connection down. Its thread then sees the end of input and finishes.
  if (auto s = impl_->latest()) s->close();
}

// filled_total is the cumulative fill, not an increment. With quantity 100 and 40 filled, fill(id,
// 70, p) moves the position by 30 and leaves 30 remaining with status Submitted; fill(id, 100, p)
// then makes it Filled and removes it.
bool FakeTws::fill(int order_id, double filled_total, std::string_view avg_price) {
  std::optional<FakeOpenOrder> held;
  impl_->update([&](FakeTwsScenario& now) {
    auto it = std::find_if(now.open_orders.begin(), now.open_orders.end(),
                           [&](const FakeOpenOrder& h) { return h.order.order_id == order_id; });
    // Unknown orders and orders without a status are left alone, and the call returns false.
    if (it == now.open_orders.end() || !it->status) return;
    double quantity = 0;
    try {
      quantity = std::stod(it->order.quantity);
    } catch (...) {
    }
    // A fill above the quantity leaves remaining at 0 rather than negative.
    const double remaining = std::max(0.0, quantity - filled_total);
    auto text = [](double v) {
      std::string t = std::to_string(v);
      t.erase(t.find_last_not_of('0') + 1);
      if (t.back() == '.') t.pop_back();
      return t;
    };
    double before = 0;
    try {
      before = std::stod(it->status->filled);
    } catch (...) {
    }
    // A total at or below the earlier one moves no position, but still rewrites the filled text.
    if (filled_total > before) move_position(now, it->order, filled_total - before);
    it->status->filled = text(filled_total);
    it->status->remaining = text(remaining);
    it->status->avg_fill_price = std::string(avg_price);
    it->status->status = remaining == 0 ? "Filled" : "Submitted";
    it->order.status = it->status->status;
    held = *it;
    if (remaining == 0) now.open_orders.erase(it);
  });
  auto session = impl_->latest();
  // When no session exists, the scenario has already been changed, yet nothing is sent and false
  // is returned.
  if (!held || !session) return false;
  const int v = session->version();
  session->send(m::order_status(v, *held->status));
  // The execution id ends in the cumulative filled text, as in "fill.7.40", so each partial fill
  // gets its own id.
  session->send(m::execution(v, -1, order_id, "fill." + std::to_string(order_id) + "." + held->status->filled,
                             held->order.symbol));
  session->send(m::open_order(v, held->order));
  session->send(m::order_status(v, *held->status));
  return true;
}

std::vector<FakeReceived> FakeTws::received() const {
  std::lock_guard lk(impl_->m_);
  return impl_->received_;
}

// Matches field 0 as text, so a message whose id field is "09" would not match 9.
std::vector<Fields> FakeTws::received(int msg_id) const {
  std::vector<Fields> out;
  const std::string id = std::to_string(msg_id);
  for (auto& r : received())
    if (!r.fields.empty() && r.fields[0] == id) out.push_back(r.fields);
  return out;
}

std::vector<std::string> FakeTws::greetings() const {
  std::lock_guard lk(impl_->m_);
  return impl_->greetings_;
}

std::vector<int> FakeTws::client_ids() const {
  std::lock_guard lk(impl_->m_);
  return impl_->client_ids_;
}

// Counts every accepted connection, closed ones included.
int FakeTws::connections() const {
  std::lock_guard lk(impl_->m_);
  return static_cast<int>(impl_->sessions_.size());
}

int FakeTws::open_connections() const {
  std::lock_guard lk(impl_->m_);
  return static_cast<int>(
      std::count_if(impl_->sessions_.begin(), impl_->sessions_.end(), [](const auto& s) { return s->open(); }));
}

std::optional<std::int64_t> FakeTws::last_request_id(int msg_id, std::size_t field_index) const {
  auto all = received(msg_id);
  // std::stoll throws if the chosen field of the newest matching message is not numeric.
  if (all.empty() || all.back().size() <= field_index) return std::nullopt;
  return std::stoll(all.back()[field_index]);
}

// done() runs without m_ held, so it may call the locking getters. Each wait lasts at most 20 ms,
// so changes that never notify are still seen. At the deadline done() is checked one last time,
// and that result is returned.
bool FakeTws::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(impl_->m_);
  while (true) {
    lk.unlock();
    if (done()) return true;
    lk.lock();
    if (impl_->cv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      lk.unlock();
      return done();
    }
  }
}

}  // namespace corvex::testing
