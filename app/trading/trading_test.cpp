#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/bodies.h"
#include "core/json/json_out.h"
#include "app/order_log/order_log.h"
#include "app/order_log/session_orders.h"
#include "app/order_log/sqlite_handle.h"
#include "app/order_log/sqlite_test_open.h"
#include "app/testing/app_fixture.h"
#include "app/trading/backend.h"
#include "app/trading/close_quantity.h"
#include "core/diag/debug_format.h"
#include "core/text/ny_time.h"

namespace corvex {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::int64_t utc_ms(int y, unsigned m, unsigned d, int hh, int mm) {
  // days_from_civil
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return ((days * 24 + hh) * 60 + mm) * 60 * 1000;
}

TEST(NewYorkTime, MidnightWindowAcrossDaylightSaving) {
  struct Case {
    std::int64_t now;
    std::int64_t start;
  };
  for (const auto& c : {
           Case{utc_ms(2026, 3, 10, 3, 0), utc_ms(2026, 3, 9, 4, 0)},    // 23:00 on the 9th, daylight time
           Case{utc_ms(2026, 3, 8, 12, 0), utc_ms(2026, 3, 8, 5, 0)},    // the day daylight time begins
           Case{utc_ms(2026, 11, 1, 12, 0), utc_ms(2026, 11, 1, 4, 0)},  // the day daylight time ends
           Case{utc_ms(2026, 1, 15, 4, 59), utc_ms(2026, 1, 14, 5, 0)},  // one minute before New York midnight
       }) {
    EXPECT_EQ(new_york_midnight_ms(c.now), c.start) << c.now;
  }
  EXPECT_EQ(format_new_york_time(0), "19:00:00.000");
  EXPECT_EQ(format_new_york_time(utc_ms(2026, 7, 1, 13, 30) + 123), "09:30:00.123");
  EXPECT_EQ(format_new_york_time(-1500), "");
  EXPECT_EQ(format_new_york_time(std::numeric_limits<std::int64_t>::max()), "");
}

TEST(CloseQuantity, FractionRules) {
  struct Case {
    double position, fraction, expected;
  };
  // A fraction of 0 or below is no close at all: CloseFraction refuses it before any sizing.
  for (const auto& c : {Case{300, 1, 300}, Case{-300, 0.5, 150}, Case{3, 0.5, 2}, Case{1, 0.5, 1}, Case{0.4, 0.5, 0.4},
                        Case{10, 0.01, 1}, Case{7, 2, 7}}) {
    EXPECT_EQ(close_quantity(c.position, *CloseFraction::check(c.fraction)), c.expected)
        << c.position << " x " << c.fraction;
  }
}

// A broker that records every call and answers from a script.
class FakeBroker final : public Broker {
 public:
  struct PlacedOrder {
    std::string symbol, side, type;
    double quantity;
    std::optional<double> price, stop;
    std::string tif;
    std::optional<std::string> effect, instrument_id;
  };

  BrokerResult<RequestId> new_request_id() override { return *RequestId::of("req-" + std::to_string(++ids)); }
  BrokerResult<std::string> place_order(const OrderRequest& r, const RequestId&) override {
    wait_while_held();
    std::lock_guard lock(mutex);
    placed.push_back({r.symbol(), std::string(side_text(r.side())), std::string(order_type_text(r.type())), r.quantity(),
                      r.limit_price(), r.stop_price(), std::string(time_in_force_text(r.time_in_force())),
                      r.position_effect(), r.instrument_id()});
    // A back end that fails after the request left (its answer could not be read): the order may
    // be at the platform.
    if (throw_after_placing) throw std::runtime_error("the answer could not be read");
    return std::string("Order placed: ") + r.symbol();
  }
  BrokerResult<std::string> cancel_order(std::string_view account, std::string_view chain) override {
    wait_while_held();
    std::lock_guard lock(mutex);
    calls.push_back("cancel " + std::string(account) + " " + std::string(chain));
    return std::string("Cancelled");
  }
  BrokerResult<std::string> close_position(const PositionCloseRequest& r) override {
    std::lock_guard lock(mutex);
    calls.push_back("close " + r.position_code() + " " + r.symbol());
    return std::string("Closed ") + r.position_code() + " " + r.symbol();
  }
  BrokerResult<std::vector<SymbolMatch>> search_symbol(std::string_view query) override {
    std::lock_guard lock(mutex);
    calls.push_back("search " + std::string(query));
    return matches;
  }
  BrokerResult<Instrument> get_instrument(std::string_view symbol) override {
    std::lock_guard lock(mutex);
    calls.push_back("instrument " + std::string(symbol));
    if (!lookup) return std::unexpected(CoreError::http("HTTP 404"));
    return *lookup;
  }
  BrokerResult<void> switch_account(std::string_view id) override {
    std::lock_guard lock(mutex);
    calls.push_back("switch " + std::string(id));
    return {};
  }
  BrokerResult<void> subscribe_quotes(std::span<const std::string> symbols) override {
    std::lock_guard lock(mutex);
    calls.push_back("quotes " + (symbols.empty() ? std::string() : symbols[0]));
    return {};
  }
  BrokerResult<void> subscribe_depth(std::span<const std::string>, std::span<const std::string>) override { return {}; }
  BrokerResult<void> subscribe_time_and_sales(std::span<const std::string>, std::span<const std::string>) override {
    return {};
  }
  BrokerResult<std::vector<Position>> get_positions() override {
    return std::unexpected(CoreError::unavailable("not available from a snapshot"));
  }
  BrokerResult<std::vector<Order>> get_orders() override {
    return std::unexpected(CoreError::unavailable("not available from a snapshot"));
  }
  std::string broker_name() const override { return "dxtrade"; }
  BrokerResult<void> request_order_history(std::int64_t, std::int64_t) override {
    std::lock_guard lock(mutex);
    calls.push_back("history");
    return {};
  }
  BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t qty, std::string_view dest) override {
    std::lock_guard lock(mutex);
    calls.push_back("locate " + std::string(symbol) + " " + std::to_string(qty) + " " + std::string(dest));
    return {};
  }
  BrokerResult<void> accept_short_locate(std::string_view id) override {
    std::lock_guard lock(mutex);
    calls.push_back("accept " + std::string(id));
    return {};
  }
  BrokerResult<void> decline_short_locate(std::string_view id) override {
    return std::unexpected(CoreError::http("REJECTED: " + std::string(id)));
  }
  void disconnect() override {
    std::lock_guard lock(mutex);
    calls.push_back("disconnect");
  }

  // A platform slow to answer: while held, order and cancel calls wait (counted as they arrive).
  void hold() {
    std::lock_guard lock(hold_mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(hold_mutex);
      held = false;
    }
    hold_changed.notify_all();
  }
  bool wait_waiting(int count) {
    std::unique_lock lock(hold_mutex);
    return hold_changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
  }
  void wait_while_held() {
    std::unique_lock lock(hold_mutex);
    ++waiting;
    hold_changed.notify_all();
    hold_changed.wait(lock, [&] { return !held; });
  }

  std::vector<std::string> calls_copy() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool held = false;
  int waiting = 0;

  std::mutex mutex;
  bool throw_after_placing = false;
  std::atomic<int> ids{0};
  std::vector<PlacedOrder> placed;
  std::vector<std::string> calls;
  std::vector<SymbolMatch> matches;
  std::optional<Instrument> lookup;
};

Account account(std::string id, bool paper) { return Account{std::move(id), std::nullopt, paper, {}, {}, "USD"}; }

class Trading : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
    broker_ = std::make_shared<FakeBroker>();
    install_backend_connector([this](const Config&, const TransportFailed&) -> BrokerResult<ConnectedBroker> {
      stream_->connected();
      ConnectedBroker c;
      c.state = initial_;
      c.broker = broker_;
      // The stream starts on a pool thread after the command has answered, and may do so after
      // this test has ended: it reaches the test only through the shared holder.
      c.start_events = [stream = stream_]() {
        auto [tx, rx] = new_event_channel();
        stream->set(std::move(tx));
        return EventStream{std::move(rx), {}};
      };
      return c;
    });
    initial_.connected = true;
    initial_.status = "Connected";
    initial_.accounts = {account("P1", true), account("LIVE", false)};
    initial_.current_account = initial_.accounts[0];
    Position xyz;
    xyz.symbol = "XYZ";
    xyz.quantity = 3;
    xyz.positionKey = PositionKey{"7", "PC-XYZ"};
    Position shorted;
    shorted.symbol = "SHT";
    shorted.quantity = -50;
    initial_.positions = {xyz, shorted};
    Instrument i;
    i.id = "7";
    i.symbol = "XYZ";
    i.description = "Xyz Corp";
    i.additionalFields = TextMap{{"EASY_TO_BORROW", "true"}};
    initial_.instruments = {i};
    initial_.short_locate_requests = {ShortLocateRequest{"L1", "XYZ", 100, "D1", ShortLocateStatus::Pending, {}, ""}};
  }
  // A market-data session on `symbol` that runs on the broker's stream, as a session started with
  // that source leaves it: what the stream carries of the symbol is the session's.
  void watch_on_broker_stream(const std::string& symbol) {
    *state_->active_symbol.lock_blocking() = symbol;
    BrokerMarketData md;
    md.session.symbol = symbol;
    md.session.protocol = "broker";
    *state_->broker_market_data.lock_blocking() = md;
  }
  void TearDown() override {
    stream_->reset(true);  // lets a running stream see its channel close
    // A stream still running when the process exits would log into a torn-down logger registry:
    // wait until everything that holds the state (the stream, late commands) has let it go.
    corvex::testing::poll_until([&] { return state_.use_count() <= idle_holders_; }, std::chrono::seconds(5),
                                std::chrono::milliseconds(10));
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    install_backend_connector(nullptr);
    AppFixture::TearDown();
  }

  // A program started afresh in this test's folder: the exit runs once per program, so a case that
  // ends the program begins with a program of its own.
  void fresh_application() {
    stream_->reset();
    shell_ = shell::FakeShell::create();
    app_ = shell_->handle();
    shell_->open_main();
    state_ = setup_app(Corvex2Config{}, app_);
    idle_holders_ = state_.use_count();
  }

  // The sending end of the running stream, once the stream has started.
  class StreamEnd {
   public:
    // A connection was made: its stream starts after the command has answered.
    void connected() {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    void set(EventSender tx) {
      {
        std::lock_guard lock(mutex_);
        if (ended_) return;  // a stream that starts after the end sees its channel closed at once
        ++starts_;
        sender_ = std::move(tx);
      }
      started_.notify_all();
    }
    // Closes the current stream's channel; with `for_good`, also those of streams still to start.
    // The stream of the last connection made is waited for first (bounded): one that started after
    // this would take the place of the next connection's, with its channel closed by then.
    void reset(bool for_good = false) {
      std::unique_lock lock(mutex_);
      if (!for_good) started_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_ >= connections_; });
      sender_.reset();
      ended_ = ended_ || for_good;
    }
    bool send(BrokerEvent ev) {
      std::unique_lock lock(mutex_);
      if (!started_.wait_for(lock, std::chrono::seconds(5), [&] { return sender_.has_value(); })) return false;
      return sender_->send(std::move(ev)).has_value();
    }

   private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::optional<EventSender> sender_;
    bool ended_ = false;
    long connections_ = 0;
    long starts_ = 0;
  };

  void send(BrokerEvent ev) { ASSERT_TRUE(stream_->send(std::move(ev))); }

  std::shared_ptr<FakeBroker> broker_;
  AppState initial_;
  std::shared_ptr<StreamEnd> stream_ = std::make_shared<StreamEnd>();
  long idle_holders_ = 0;  // the state's owners while nothing runs
};

TEST_F(Trading, CommandsWithoutAConnection) {
  for (const char* name : {"cancel_order", "close_position", "accept_short_locate"}) {
    nlohmann::json args = {{"orderChainId", "c"}, {"positionCode", "p"}, {"symbol", "s"}, {"locateId", "l"}};
    EXPECT_EQ(call(name, args).payload, "Not connected") << name;
  }
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "x"}, {"fraction", 1}}).payload, "Not connected");
  EXPECT_EQ(call("refresh").payload, "Not connected");
  EXPECT_EQ(call("get_short_locate_destinations").payload, "[]");
  EXPECT_TRUE(wait_for_event("short-locate-destinations"));
  EXPECT_EQ(call("disconnect_broker").payload, "null");
  EXPECT_THAT(shell_->events().back().payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
}

TEST_F(Trading, ConnectPublishesTheSessionAndItsLocates) {
  auto r = call("connect_broker");
  ASSERT_TRUE(r.ok) << r.payload;
  // The known locate, the state after the first snapshot (the connect's first state goes out
  // before it unless that one replaced it first), and only then "Connected": nothing is shown live
  // before the connection's own first refresh is in.
  ASSERT_TRUE(wait_for_event("connection-status"));
  const auto events = shell_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_THAT(event_names(), ::testing::Contains("short-locate-update"));
  EXPECT_EQ(events.back().event, "connection-status");
  EXPECT_EQ(events.back().payload, R"({"connected":true,"account":"P1","status":"dxTrade: Connected"})");
  EXPECT_EQ(events[events.size() - 2].event, "state-update");
  EXPECT_THAT(events[events.size() - 2].payload, HasSubstr(R"("connected":true)"));
  EXPECT_THAT(events.size(), ::testing::AllOf(::testing::Ge(3u), ::testing::Le(4u)));
  // The snapshot's lists were not available: positions stay as the connect delivered them.
  auto state = call("get_trading_state").payload;
  EXPECT_THAT(state, HasSubstr(R"("account":"P1","connected":true)"));
  EXPECT_THAT(state, HasSubstr(R"("symbol":"SHT")"));
  EXPECT_THAT(broker_->calls_copy(), ::testing::Contains("history"));
}

TEST_F(Trading, OrdersCarryClosingEffectAndInstrument) {
  ASSERT_TRUE(call("connect_broker").ok);
  struct Case {
    const char* symbol;
    const char* side;
    std::optional<std::string> effect;
  };
  for (const auto& c : {Case{"xyz", "SELL", "CLOSING"}, Case{"XYZ", "BUY", std::nullopt},
                        Case{"SHT", "BUY", "CLOSING"}, Case{"SHT", "SELL", std::nullopt},
                        Case{"NEW", "SELL", std::nullopt}}) {
    auto r = call("place_order", {{"symbol", c.symbol}, {"side", c.side}, {"orderType", "LIMIT"}, {"quantity", 10},
                                  {"price", 10.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.payload, std::string("\"Order placed: ") + c.symbol + "\"");
    const auto& placed = broker_->placed.back();
    EXPECT_EQ(placed.effect, c.effect) << c.symbol << " " << c.side;
    EXPECT_EQ(placed.symbol, c.symbol);  // the broker gets the symbol as typed
    EXPECT_FALSE(placed.stop);
  }
  EXPECT_EQ(broker_->placed.front().instrument_id, "7");
}

// A back end that fails after the order left: the program lists the order as of unknown outcome,
// and its answer to the trader must say the same (that the order may be at the broker, to check
// the orders before sending again), never a failure that reads as "not sent".
TEST_F(Trading, AnOrderWhoseBackEndFailedAfterItLeftIsAnsweredAsOfUnknownOutcome) {
  ASSERT_TRUE(call("connect_broker").ok);
  broker_->throw_after_placing = true;
  auto r = call("place_order", {{"symbol", "NEW"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                {"price", 10.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_FALSE(r.ok);
  ASSERT_EQ(broker_->placed.size(), 1u);
  const auto state = nlohmann::json::parse(call("get_trading_state").payload);
  bool listed_unknown = false;
  for (const auto& o : state["state"].value("orders", nlohmann::json::array()))
    if (o.value("instrument", "") == "NEW" && o.value("status", "") == "OUTCOME UNKNOWN") listed_unknown = true;
  ASSERT_TRUE(listed_unknown) << state.dump();
  EXPECT_THAT(r.payload, ::testing::HasSubstr("check the orders before sending again"))
      << "the list says the outcome is unknown; the answer says: " << r.payload;
}

TEST_F(Trading, ClosesAndCancels) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "xyz"}, {"fraction", 0.5}}).ok);
  auto half = broker_->placed.back();
  EXPECT_EQ(half.symbol, "XYZ");
  EXPECT_EQ(half.side, "SELL");
  EXPECT_EQ(half.type, "MARKET");
  EXPECT_EQ(half.quantity, 2.0);
  EXPECT_EQ(half.tif, "DAY");
  EXPECT_EQ(half.effect, "CLOSING");
  EXPECT_EQ(half.instrument_id, "7");
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "SHT"}, {"fraction", 1}, {"price", 12.34}}).ok);
  EXPECT_EQ(broker_->placed.back().side, "BUY");
  EXPECT_EQ(broker_->placed.back().type, "LIMIT");
  EXPECT_EQ(broker_->placed.back().price, 12.34);
  EXPECT_EQ(broker_->placed.back().quantity, 50.0);
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "nope"}, {"fraction", 1}}).payload, "No position found for nope");
  EXPECT_EQ(call("cancel_order", {{"orderChainId", "CH1"}}).payload, "\"Cancelled\"");
  EXPECT_THAT(broker_->calls_copy(), ::testing::Contains("cancel P1 CH1"));
}

// The platform closes the position a code names: a close whose code and symbol name two positions,
// or a code the screen does not show, sends nothing (it would close one position while the other
// is counted as leaving). Code and symbol of one position go, the symbol in any letter case.
TEST_F(Trading, APositionCloseNamesOnePositionByItsCode) {
  ASSERT_TRUE(call("connect_broker").ok);
  struct Case {
    const char* code;
    const char* symbol;
    const char* refusal;
  };
  const Case cases[] = {
      {"PC-XYZ", "SHT", "Position PC-XYZ is XYZ, not SHT: nothing was sent"},
      {"PC-NONE", "XYZ", "No position PC-NONE found for XYZ: nothing was sent"},
      {"PC-NONE", "NOPE", "No position found for NOPE"},
  };
  const auto closes = [&] {
    std::vector<std::string> out;
    for (const auto& call : broker_->calls_copy())
      if (call.starts_with("close ")) out.push_back(call);
    return out;
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("close_position", {{"positionCode", c.code}, {"symbol", c.symbol}}).payload, c.refusal);
  EXPECT_TRUE(closes().empty());
  EXPECT_TRUE(call("close_position", {{"positionCode", "PC-XYZ"}, {"symbol", "xyz"}}).ok);
  EXPECT_THAT(closes(), ::testing::ElementsAre("close PC-XYZ xyz"));
  // The short position was not touched: it closes in full.
  ASSERT_TRUE(call("close_symbol_position", {{"symbol", "SHT"}, {"fraction", 1}}).ok);
  EXPECT_EQ(broker_->placed.back().quantity, 50.0);
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 1}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
}

// Orders, closes and cancels from any window or driver meet in the native commands: a price that
// is no price never leaves, and neither does a second copy of a request that is still on its way.
TEST_F(Trading, NoPriceThatIsNoPriceLeaves) {
  ASSERT_TRUE(call("connect_broker").ok);
  const nlohmann::json bad_prices[] = {0, -150.25, -1e-9};
  for (const auto& p : bad_prices) {
    auto order = call("place_order", {{"symbol", "XYZ"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1},
                                      {"price", p}, {"stopPrice", nullptr}, {"tif", "DAY"}});
    EXPECT_FALSE(order.ok) << p;
    EXPECT_THAT(order.payload, HasSubstr("a price must be a number above 0")) << p;
    auto close = call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 1}, {"price", p}});
    EXPECT_FALSE(close.ok) << p;
    EXPECT_THAT(close.payload, HasSubstr("a price must be a number above 0")) << p;
  }
  auto no_price = call("place_order", {{"symbol", "XYZ"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 1},
                                       {"price", nullptr}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  EXPECT_EQ(no_price.payload, "A LIMIT order needs a price");
  EXPECT_TRUE(broker_->placed.empty());
}

TEST_F(Trading, OneRequestPerIntentWhileThePlatformIsSlow) {
  ASSERT_TRUE(call("connect_broker").ok);
  broker_->hold();
  std::vector<std::future<testing_support::Answer>> first;
  auto start = [&](std::string name, nlohmann::json args) {
    first.push_back(std::async(std::launch::async, [this, name, args] { return call(name, args); }));
  };
  const nlohmann::json buy = {{"symbol", "XYZ"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                              {"price", 10.01}, {"stopPrice", nullptr}, {"tif", "DAY"}};
  start("close_symbol_position", {{"symbol", "xyz"}, {"fraction", 1}});
  start("place_order", buy);
  start("cancel_order", {{"orderChainId", "CH1"}});
  ASSERT_TRUE(broker_->wait_waiting(3));

  // The second press of each, from whichever path, is refused while the first is unanswered.
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 1}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 0.5}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
  // The platform's own close of the whole position is the same close, whichever window or driver
  // sends it.
  EXPECT_EQ(call("close_position", {{"positionCode", "PC-XYZ"}, {"symbol", "XYZ"}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
  EXPECT_EQ(call("place_order", buy).payload, "The same order is already on its way: BUY 10 XYZ LIMIT @ 10.01");
  EXPECT_EQ(call("cancel_order", {{"orderChainId", "CH1"}}).payload, "The order is already being cancelled");
  // A different order is not held back by the gate (only by the slow platform).
  nlohmann::json ladder = buy;
  ladder["price"] = 10.00;
  start("place_order", ladder);
  ASSERT_TRUE(broker_->wait_waiting(4));

  broker_->release();
  for (auto& f : first) EXPECT_TRUE(f.get().ok);
  ASSERT_EQ(broker_->placed.size(), 3u);
  const auto closes = std::count_if(broker_->placed.begin(), broker_->placed.end(),
                                    [](const auto& p) { return p.effect == "CLOSING" && p.quantity == 3.0; });
  EXPECT_EQ(closes, 1);

  // The close was taken; until the state shows its order it still counts.
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 1}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
  // The state shows it working, then cancelled: the position can be closed again, in full.
  Order close;
  close.orderChainId = "CH-CLOSE";
  close.instrument = "XYZ";
  close.side = "SELL";
  close.quantity = -3;
  close.status = "WORKING";
  shell_->clear_events();
  send(BrokerEvent::Orders{"P1", {close}});
  ASSERT_TRUE(wait_for_event("state-update"));
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 1}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
  // Part of it being closed: the platform's close of the whole position would close more than is
  // held.
  close.quantity = -1;
  close.version = 2;
  shell_->clear_events();
  send(BrokerEvent::Orders{"P1", {close}});
  ASSERT_TRUE(wait_for_event("state-update"));
  EXPECT_EQ(call("close_position", {{"positionCode", "PC-XYZ"}, {"symbol", "XYZ"}}).payload,
            "Close of the XYZ position not sent: 1 shares of XYZ already being closed");
  close.status = "CANCELED";
  close.version = 3;
  shell_->clear_events();
  send(BrokerEvent::Orders{"P1", {close}});
  ASSERT_TRUE(wait_for_event("state-update"));
  ASSERT_TRUE(call("close_position", {{"positionCode", "PC-XYZ"}, {"symbol", "XYZ"}}).ok);
  const auto calls = broker_->calls_copy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close PC-XYZ XYZ"), 1);
  // Its close is on its way until the state shows it, as a close by symbol is.
  EXPECT_EQ(call("close_symbol_position", {{"symbol", "XYZ"}, {"fraction", 1}}).payload,
            "Nothing left to close for XYZ: 3 shares already being closed");
}

// Closes are sized from what the working closes leave of the position.
TEST_F(Trading, CloseSizedNetOfWorkingCloses) {
  Position acme;
  acme.symbol = "ACME";
  acme.quantity = 100;
  initial_.positions.push_back(acme);
  ASSERT_TRUE(call("connect_broker").ok);
  struct Case {
    double working, fraction;
    const char* expected;  // the quantity sent, or the refusal
  };
  for (const auto& c : {Case{100, 1, "Nothing left to close for ACME: 100 shares already being closed"},
                        Case{40, 1, "60.0"}, Case{40, 0.5, "30.0"}}) {
    Order working;
    working.orderChainId = "W-" + std::to_string(c.working) + "-" + std::to_string(c.fraction);
    working.instrument = "ACME";
    working.side = "SELL";
    working.quantity = -c.working;
    working.status = "WORKING";
    shell_->clear_events();
    send(BrokerEvent::Orders{"P1", {working}});
    ASSERT_TRUE(wait_for_event("state-update"));
    const auto before = broker_->placed.size();
    auto r = call("close_symbol_position", {{"symbol", "ACME"}, {"fraction", c.fraction}});
    if (r.ok) {
      ASSERT_EQ(broker_->placed.size(), before + 1);
      EXPECT_EQ(nlohmann::json(broker_->placed.back().quantity).dump(), c.expected);
      // The close just sent counts as well until its order shows: take both off the board.
      Order sent;
      sent.orderChainId = "S-" + working.orderChainId.value();
      sent.instrument = "ACME";
      sent.side = "SELL";
      sent.quantity = -broker_->placed.back().quantity;
      sent.status = "CANCELED";
      working.status = "CANCELED";
      working.version = 2;
      shell_->clear_events();
      send(BrokerEvent::Orders{"P1", {working, sent}});
      ASSERT_TRUE(wait_for_event("state-update"));
    } else {
      EXPECT_EQ(r.payload, c.expected);
      working.status = "CANCELED";
      working.version = 2;
      shell_->clear_events();
      send(BrokerEvent::Orders{"P1", {working}});
      ASSERT_TRUE(wait_for_event("state-update"));
    }
  }
}

TEST_F(Trading, AccountSwitchGuardsLiveAccounts) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(call("switch_account", {{"accountId", "LIVE"}}).payload,
            "Blocked: LIVE is a live account (enable Allow Live Accounts in config)");
  EXPECT_EQ(call("switch_account", {{"accountId", "UNKNOWN"}}).payload,
            "Blocked: UNKNOWN is a live account (enable Allow Live Accounts in config)");
  shell_->clear_events();
  EXPECT_EQ(call("switch_account", {{"accountId", "P1"}}).payload, "null");
  auto events = shell_->events();
  auto status = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "connection-status"; });
  ASSERT_NE(status, events.end());
  EXPECT_EQ(status->payload, R"({"connected":true,"account":"P1","status":"dxTrade: Connected"})");
  state_->config.lock_blocking()->account.allow_live = true;
  EXPECT_EQ(call("switch_account", {{"accountId", "LIVE"}}).payload, "null");
}

TEST_F(Trading, SymbolSearchFromStateThenBroker) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(call("search_symbol", {{"query", "xy"}}).payload,
            R"({"borrow_status":"ETB","description":"Xyz Corp","symbol":"XYZ"})");
  broker_->matches = {SymbolMatch{"1", "AAX", "first", {}, {}, {}}, SymbolMatch{"2", "AA", "exact", {}, {}, {}}};
  EXPECT_EQ(call("search_symbol", {{"query", "aa"}}).payload, R"({"borrow_status":null,"description":"exact","symbol":"AA"})");
  broker_->matches.clear();
  Instrument htb;
  htb.symbol = "QQ";
  htb.additionalFields = TextMap{{"X_EASY_TO_BORROW_Y", "True"}};
  broker_->lookup = htb;
  EXPECT_EQ(call("search_symbol", {{"query", "qq"}}).payload, R"({"borrow_status":"HTB","description":"","symbol":"QQ"})");
  broker_->lookup.reset();
  EXPECT_EQ(call("search_symbol", {{"query", "zz"}}).payload, "null");
}

TEST_F(Trading, ShortLocateCommands) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(call("request_short_locate", {{"symbol", "abc"}, {"quantity", -5}, {"destination", "low"}}).payload, "null");
  EXPECT_THAT(broker_->calls_copy(), ::testing::Contains("locate ABC -5 low"));
  EXPECT_EQ(call("accept_short_locate", {{"locateId", "L1"}}).payload, "null");
  EXPECT_EQ(call("decline_short_locate", {{"locateId", "L1"}}).payload, "HTTP error: REJECTED: L1");
  shell_->clear_events();
  auto list = call("get_short_locate_requests");
  EXPECT_EQ(list.payload,
            R"([{"id":"L1","symbol":"XYZ","requestedQuantity":100,"destination":"D1","status":"PENDING","quote":null,)"
            R"("createdAt":""}])");
  EXPECT_THAT(event_names(), ElementsAre("short-locate-update"));
}

// A window that hears of a locate's change and then asks for the list finds the change in it:
// each locate event leaves only once the state holds it.
TEST_F(Trading, ALocateEventIsToldOnlyOnceTheListHoldsIt) {
  ASSERT_TRUE(call("connect_broker").ok);
  std::mutex m;
  std::vector<std::string> seen;  // for each locate event, the locate's status in the state then
  shell_->set_emit_observer([&](const shell::EmittedEvent& e) {
    if (e.event != "short-locate-update" && e.event != "short-locate-destinations") return;
    auto ts = state_->trading_state.lock_blocking();
    std::string held = "none";
    if (*ts) {
      if (e.event == "short-locate-destinations") {
        held = diag::list((*ts)->short_locate_destinations);
      } else {
        for (const auto& r : (*ts)->short_locate_requests)
          if (r.id == "L7") held = std::string(log_name(r.status));
      }
    }
    std::lock_guard lock(m);
    seen.push_back(e.event + " " + held);
  });
  ShortLocateRequest r;
  r.id = "L7";
  r.symbol = "AMC";
  for (auto status : {ShortLocateStatus::Pending, ShortLocateStatus::Quoted, ShortLocateStatus::Declined}) {
    r.status = status;
    send(BrokerEvent::ShortLocateUpdate{r});
  }
  send(BrokerEvent::ShortLocateDestinations{{"LOCA", "LOCB"}});
  ASSERT_TRUE(corvex::testing::poll_until(
      [&] {
        std::lock_guard lock(m);
        return seen.size() == 4;
      },
      std::chrono::milliseconds(5000)));
  shell_->set_emit_observer({});
  std::lock_guard lock(m);
  EXPECT_THAT(seen, ElementsAre("short-locate-update Pending", "short-locate-update Quoted",
                                "short-locate-update Declined", R"(short-locate-destinations ["LOCA", "LOCB"])"));
}

TEST_F(Trading, StreamAppliesEventsLogsOrdersAndReportsItsEnd) {
  ASSERT_TRUE(call("connect_broker").ok);
  watch_on_broker_stream("XYZ");
  Order o;
  o.orderId = "O1";
  o.version = 1;
  o.instrument = "XYZ";
  o.status = "WORKING";
  shell_->clear_events();
  send(BrokerEvent::Orders{"P1", {o}});
  send(BrokerEvent::Trade{"XYZ", "Q", 0, 5.0, 10.0});
  send(BrokerEvent::Trade{"ABC", "Q", 0, 5.0, 10.0});  // not the active symbol
  send(BrokerEvent::Depth{"XYZ", {DepthLevel{10.0, 100, {{"Q", 100}}}}, {}});
  ASSERT_TRUE(wait_for_event("depth-update"));
  ASSERT_TRUE(wait_for_event("state-update"));
  // The state goes out at its own pace; the print and the book in the order they came.
  std::vector<shell::EmittedEvent> states, others;
  for (auto& e : shell_->events()) (e.event == "state-update" ? states : others).push_back(e);
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].event, "trade-update");
  EXPECT_EQ(others[0].payload, R"({"time":"19:00:00.000","price":5.0,"size":10.0,"exchange":"Q"})");
  EXPECT_EQ(others[1].event, "depth-update");
  EXPECT_THAT(others[1].payload, HasSubstr(R"("best_bid":10.0,"best_ask":null,"update_count":0)"));
  EXPECT_THAT(others[1].payload, HasSubstr(R"("vwap":5.0})"));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_THAT(states[0].payload, HasSubstr(R"("orderId":"O1")"));
  EXPECT_THAT(states[0].targets, ElementsAre("main"));

  // The order reached the order log.
  std::vector<Order> logged;
  corvex::testing::poll_until(
      [&] {
        if (auto l = load_session_orders()) logged = *l;
        return !logged.empty();
      },
      std::chrono::seconds(2), std::chrono::milliseconds(20));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].orderId, "O1");

  // The back end goes away without a disconnect: the windows learn it, and that it was a loss.
  stream_->reset();
  ASSERT_TRUE(wait_for_event("connection-status"));
  std::string ended;
  for (const auto& e : shell_->events())
    if (e.event == "connection-status") ended = e.payload;
  EXPECT_EQ(ended, R"({"connected":false,"account":null,"status":"Disconnected","lost":true})");
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
}

// A broker may send its whole book; the page gets the session's depth from it, as from every
// other source, and the pressure is taken over the levels shown.
TEST_F(Trading, BrokerDepthReachesThePageAtTheSessionsDepth) {
  ASSERT_TRUE(call("connect_broker").ok);
  watch_on_broker_stream("XYZ");
  struct Case {
    std::uint64_t depth;  // the session's
    int sent;             // levels a side from the broker
    std::size_t shown;
  };
  for (const auto& c : {Case{10, 40, 10}, Case{30, 40, 30}, Case{30, 5, 5}, Case{25, 25, 25}}) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << ", " << c.sent << " levels sent");
    *state_->current_depth.lock_blocking() = c.depth;
    // Equal sizes on the levels shown; far more asks below them, which must not weigh in.
    BrokerEvent::Depth book{"XYZ", {}, {}};
    for (int i = 0; i < c.sent; ++i) {
      const bool shown = static_cast<std::size_t>(i) < c.shown;
      book.bids.push_back(DepthLevel{100.0 - i * 0.01, 100, {{"Q", 100}}});
      book.asks.push_back(DepthLevel{100.01 + i * 0.01, shown ? 100 : 100000, {{"Q", 100}}});
    }
    shell_->clear_events();
    send(std::move(book));
    ASSERT_TRUE(wait_for_event("depth-update"));
    nlohmann::json update;
    for (const auto& e : shell_->events())
      if (e.event == "depth-update") update = nlohmann::json::parse(e.payload);
    ASSERT_EQ(update["bids"].size(), c.shown);
    ASSERT_EQ(update["asks"].size(), c.shown);
    EXPECT_EQ(update["bids"][0]["price"], 100.0);
    EXPECT_DOUBLE_EQ(update["asks"][c.shown - 1]["price"].get<double>(), 100.01 + (c.shown - 1) * 0.01);
    EXPECT_EQ(update["best_bid"], 100.0);
    EXPECT_EQ(update["pressure"], 1.0);
  }
}

// A quote feed changes the state far more often than a page can take whole states: the windows get
// them at most ten times a second, the last push carries the last change (an order's fill among
// them) within a push interval, and the state read by command is the current one.
TEST_F(Trading, AQuoteBurstReachesTheWindowsAtTheirPaceEndingOnTheLastState) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(wait_for_event("connection-status"));  // after the connect's own pushes
  shell_->clear_events();
  Order o;
  o.orderId = "O9";
  o.version = 1;
  o.instrument = "XYZ";
  o.status = "WORKING";
  send(BrokerEvent::Orders{"P1", {o}});
  const auto start = std::chrono::steady_clock::now();
  constexpr int kQuotes = 3000;
  for (int i = 1; i <= kQuotes; ++i) {
    PriceQuote q;
    q.symbol = "XYZ";
    q.bid = i;
    send(BrokerEvent::PriceUpdate{q});
  }
  o.version = 2;
  o.status = "FILLED";
  send(BrokerEvent::Orders{"P1", {o}});
  const auto fed = std::chrono::steady_clock::now() - start;
  auto last_pushed = [&] {
    std::string last;
    for (const auto& e : shell_->events())
      if (e.event == "state-update") last = e.payload;
    return last;
  };
  const std::string fill = R"("orderId":"O9")";
  ASSERT_TRUE(corvex::testing::poll_until(
      [&] { return last_pushed().find(R"("status":"FILLED")") != std::string::npos; }, std::chrono::seconds(2)));
  const auto done = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(last_pushed(), HasSubstr(R"("bid":3000.0)"));
  std::size_t pushes = 0;
  for (const auto& e : shell_->events()) pushes += e.event == "state-update";
  EXPECT_LE(pushes, static_cast<std::size_t>(2 + done / std::chrono::milliseconds(100)))
      << "fed in " << std::chrono::duration_cast<std::chrono::milliseconds>(fed).count() << " ms";
  EXPECT_THAT(call("get_trading_state").payload, AllOf(HasSubstr(R"("status":"FILLED")"), HasSubstr(R"("bid":3000.0)")));
}

// The writer of a connection's order log finishes before the connection changes and before the
// program ends: every row handed to it just before a disconnect, a reconnect or the exit is in
// the file as soon as that command has answered.
TEST_F(Trading, OrderRowsHandedJustBeforeAConnectionChangeOrTheExitAreAllWritten) {
  constexpr int kOrders = 3000;
  const struct {
    const char* name;
    std::vector<const char*> then;
  } cases[] = {
      {"exit while connected", {"close_window"}},
      {"disconnect, then exit at once", {"disconnect_broker", "close_window"}},
      {"reconnect", {"connect_broker"}},
  };
  for (const auto& c : cases) {
    fresh_application();
    ASSERT_TRUE(call("connect_broker").ok) << c.name;
    std::vector<Order> orders;
    for (int i = 0; i < kOrders; ++i) {
      Order o;
      o.orderId = std::string(c.name) + " #" + std::to_string(i);
      o.version = 1;
      o.status = "WORKING";
      orders.push_back(std::move(o));
    }
    shell_->clear_events();
    send(BrokerEvent::Orders{"P1", std::move(orders)});
    ASSERT_TRUE(wait_for_event("state-update")) << c.name;  // the stream has handed the rows over
    for (const char* command : c.then) {
      ASSERT_TRUE(call(command).ok) << c.name << ": " << command;
      auto logged = load_session_orders();
      ASSERT_TRUE(logged) << logged.error();
      const auto ours = std::count_if(logged->begin(), logged->end(), [&](const Order& o) {
        return o.orderId && o.orderId->starts_with(std::string(c.name) + " #");
      });
      EXPECT_EQ(ours, kOrders) << c.name << ", right after " << command;
    }
  }
}

// However the program is asked to end, and however often (close_window, the window's close, an end
// signal, a second close_window), the one exit runs once: the first request's code ends the
// program, the host's end runs once after the order log is written out, and close_window answers
// only once the exit has run.
TEST_F(Trading, EveryWayToEndTheProgramRunsTheOneExitOnce) {
  ASSERT_TRUE(call("connect_broker").ok);
  std::mutex mutex;
  std::vector<int> ended;  // the host's end, with its code
  state_->after_exit = [&](int code) {
    std::lock_guard lock(mutex);
    ended.push_back(code);
  };
  // The order log held: the exit waits for it (bounded) while the other requests come.
  std::optional<decltype(state_->order_log_tx.lock_blocking())> held(state_->order_log_tx.lock_blocking());
  auto first = std::async(std::launch::async, [&] { return call("close_window"); });
  ASSERT_TRUE(corvex::testing::poll_until([&] { return state_->exiting.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(shell_->request_close("main")) << "the window stays while the exit runs";  // its close button
  commands::request_exit(CommandContext{state_, app_}, 3);  // an end signal, another code
  auto second = std::async(std::launch::async, [&] { return call("close_window"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(commands::wait_for_exit(*state_, std::chrono::milliseconds(0))) << "the exit did not wait for the log";
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "answered before the exit";
  held.reset();
  EXPECT_EQ(first.get().payload, "null");
  EXPECT_EQ(second.get().payload, "null");
  EXPECT_TRUE(commands::wait_for_exit(*state_, std::chrono::milliseconds(0)));
  EXPECT_EQ(shell_->exit_code(), 0);
  // The host's end follows the exit on the exit's own thread: waited for, so that it never runs
  // after this test's state is gone.
  const auto host_ended = [&] {
    std::lock_guard lock(mutex);
    return !ended.empty();
  };
  ASSERT_TRUE(corvex::testing::poll_until(host_ended, std::chrono::seconds(10))) << "the host's end never ran";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended, std::vector<int>{0});
}

// The order updates a broker sent are logged even when the stream had not yet taken them from
// its channel when the connection was closed: a disconnect, a reconnect and the exit all let the
// stream hand them over before the writer stops. Here the stream is held at the order log's lock
// with the rest of the burst still queued behind it; several versions of each order are among
// them, and every version must be in the file once the command has answered.
TEST_F(Trading, OrderUpdatesStillQueuedAtADisconnectReconnectOrExitAreAllWritten) {
  constexpr int kOrders = 200;
  constexpr int kVersions = 10;
  for (const char* command : {"disconnect_broker", "connect_broker", "close_window"}) {
    SCOPED_TRACE(command);
    fresh_application();
    ASSERT_TRUE(call("connect_broker").ok);
    auto stop = *state_->broker_stream_stop.lock_blocking();
    std::optional<decltype(state_->order_log_tx.lock_blocking())> held(state_->order_log_tx.lock_blocking());
    const std::string prefix = std::string(command) + " #";
    for (int v = 1; v <= kVersions; ++v) {
      for (int i = 0; i < kOrders; ++i) {
        Order o;
        o.orderId = prefix + std::to_string(i);
        o.version = v;
        o.status = v == kVersions ? "FILLED" : "WORKING";
        send(BrokerEvent::Orders{"P1", {o}});
      }
    }
    auto answer = std::async(std::launch::async, [&] { return call(command); });
    ASSERT_TRUE(corvex::testing::poll_until([&] { return stop->load(); }, std::chrono::seconds(10)))
        << "the connection was not being closed";
    held.reset();  // the stream goes on, with nearly the whole burst still in its channel
    ASSERT_TRUE(answer.get().ok);
    std::string error;
    auto path = order_log_path();
    ASSERT_TRUE(path);
    SqliteDb db = open_sqlite_for_test(*path, SQLITE_OPEN_READONLY, error);
    ASSERT_TRUE(db) << error;
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM orders WHERE order_id LIKE ?1", -1, &raw, nullptr),
              SQLITE_OK);
    SqliteStatement count(raw);
    const std::string like = prefix + "%";
    sqlite3_bind_text(count.get(), 1, like.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count.get(), 0), kOrders * kVersions);
  }
}

// The state a connection starts from holds each order's last version only; the order log gets
// every version the broker sent while the connection was being made, in order.
TEST_F(Trading, EveryOrderVersionSeenWhileConnectingIsLogged) {
  install_backend_connector([this](const Config&, const TransportFailed&) -> BrokerResult<ConnectedBroker> {
    ConnectedBroker c;
    c.state = initial_;
    c.broker = broker_;
    for (int v = 1; v <= 3; ++v) {
      Order o;
      o.orderId = "C1";
      o.version = v;
      o.status = v == 3 ? "FILLED" : "WORKING";
      c.order_updates.push_back(BrokerEvent::Orders{"P1", {o}});
    }
    c.start_events = [stream = stream_]() {
      auto [tx, rx] = new_event_channel();
      stream->set(std::move(tx));
      return EventStream{std::move(rx), {}};
    };
    return c;
  });
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("disconnect_broker").ok);  // the writer has written everything when this answers
  auto logged = load_session_orders();
  ASSERT_TRUE(logged) << logged.error();
  std::vector<std::string> versions;
  for (const auto& o : *logged) versions.push_back(o.status.value_or("") + " v" + std::to_string(o.version.value_or(0)));
  EXPECT_THAT(versions, ::testing::UnorderedElementsAre("WORKING v1", "WORKING v2", "FILLED v3"));
}

// Closing the main window hands the order log's drain to a thread of its own: the close returns
// at once while the writer waits for a locked file, and the application ends once the rows are in.
TEST_F(Trading, ClosingTheMainWindowDoesNotWaitForTheOrderLog) {
  ASSERT_TRUE(call("connect_broker").ok);
  auto path = order_log_path();
  ASSERT_TRUE(path);
  std::string error;
  // The writer makes its folder and file on its own thread.
  ASSERT_TRUE(corvex::testing::poll_until([&] { return std::filesystem::exists(*path); }, std::chrono::seconds(10)));
  SqliteDb holder = open_sqlite_for_test(*path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  ASSERT_TRUE(holder) << error;
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Order o;
  o.orderId = "W1";
  o.version = 1;
  shell_->clear_events();
  send(BrokerEvent::Orders{"P1", {o}});
  ASSERT_TRUE(wait_for_event("state-update"));  // handed to the writer, which cannot write it yet

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(shell_->request_close("main"));  // kept until the exit closes it
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, corvex::testing::scaled(std::chrono::milliseconds(500)));
  EXPECT_FALSE(shell_->exit_code()) << "the exit went on without the row";
  ASSERT_EQ(sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(corvex::testing::poll_until([&] { return shell_->exit_code().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(shell_->exit_code(), 0);
  auto logged = load_session_orders();
  ASSERT_TRUE(logged) << logged.error();
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0].orderId, "W1");
}

// A writer that cannot write is told to every window with the connection's status, which stays
// as it is; once the file can be written again the rows go in and the word is taken back.
TEST_F(Trading, AnOrderLogThatCannotWriteIsShownWithTheConnection) {
  // Losses are counted for the whole process and stay on screen: other tests here may have some.
  const std::uint64_t lost_before = order_log_rows_lost();
  ASSERT_TRUE(call("connect_broker").ok);
  auto path = order_log_path();
  ASSERT_TRUE(path);
  ASSERT_TRUE(corvex::testing::poll_until([&] { return std::filesystem::exists(*path); }, std::chrono::seconds(10)));
  std::string error;
  SqliteDb holder = open_sqlite_for_test(*path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  ASSERT_TRUE(holder) << error;
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  shell_->clear_events();
  Order o;
  o.orderId = "L1";
  o.version = 1;
  send(BrokerEvent::Orders{"P1", {o}});
  // The connection's statuses sent since, once one satisfies `done`.
  auto statuses_until = [&](auto done) {
    std::vector<shell::EmittedEvent> seen;
    const auto until = std::chrono::steady_clock::now() + corvex::testing::scaled(std::chrono::seconds(15));
    while (std::chrono::steady_clock::now() < until) {
      seen.clear();
      for (const auto& e : shell_->events())
        if (e.event == "connection-status") seen.push_back(e);
      if (!seen.empty() && done(seen.back().payload)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  };
  auto shown = statuses_until([](const std::string& p) { return p.find(R"("order_log":{"ok":false)") != std::string::npos; });
  ASSERT_FALSE(shown.empty());
  const auto trouble = nlohmann::json::parse(shown.back().payload);
  EXPECT_EQ(trouble["connected"], true);
  EXPECT_EQ(trouble["status"], "dxTrade: Connected");
  EXPECT_THAT(trouble["order_log"]["error"].get<std::string>(), HasSubstr("database is locked"));
  EXPECT_EQ(trouble["order_log"]["waiting"], 1);
  EXPECT_EQ(trouble["order_log"]["lost"], lost_before);

  ASSERT_EQ(sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  shown = statuses_until([](const std::string& p) { return p.find(R"("ok":false)") == std::string::npos; });
  ASSERT_FALSE(shown.empty());
  const std::string connected = R"({"connected":true,"account":"P1","status":"dxTrade: Connected")";
  // A log file another test here kept aside stays on screen too.
  const std::string kept = order_log_kept_aside();
  std::string kept_text;
  json::append_string(kept_text, kept);
  EXPECT_EQ(shown.back().payload,
            lost_before == 0 && kept.empty()
                ? connected + "}"
                : connected + R"(,"order_log":{"ok":true,"error":null,"waiting":0,"lost":)" +
                      std::to_string(lost_before) + (kept.empty() ? "" : R"(,"kept":)" + kept_text) + "}}");
  auto logged = load_session_orders();
  ASSERT_TRUE(logged) << logged.error();
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0].orderId, "L1");
}

// An order update applied just before the trader disconnects, or connects anew, is on screen
// before the news of the connection's end: the state the stream applied last is the one the windows
// keep, however soon after the previous push it came.
TEST_F(Trading, TheLastStateTheStreamAppliedIsShownBeforeTheConnectionsEnd) {
  for (const char* ending : {"disconnect_broker", "connect_broker"}) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(call("connect_broker").ok);
    ASSERT_TRUE(wait_for_event("connection-status"));
    Order o;
    o.orderId = "O5";
    o.orderChainId = "C5";
    o.version = 1;
    o.instrument = "XYZ";
    o.status = "WORKING";
    send(BrokerEvent::Orders{"P1", {o}});
    ASSERT_TRUE(corvex::testing::poll_until(
        [&] {
          std::string last;
          for (const auto& e : shell_->events())
            if (e.event == "state-update") last = e.payload;
          return last.find(R"("status":"WORKING")") != std::string::npos;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1)));
    // Within a push interval of the push that showed it working: the fill is held back for the
    // next push, and the connection ends before that is due.
    o.version = 2;
    o.status = "FILLED";
    shell_->clear_events();
    send(BrokerEvent::Orders{"P1", {o}});
    const auto applied_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (bool applied = false; !applied && std::chrono::steady_clock::now() < applied_by;) {
      auto ts = state_->trading_state.lock_blocking();
      applied = *ts && !(*ts)->orders.empty() && (*ts)->orders.front().status == "FILLED";
    }
    ASSERT_TRUE(call(ending).ok);
    std::string shown = "<no state pushed>";
    bool ended = false;
    for (const auto& e : shell_->events()) {
      if (e.event == "connection-status" && e.payload.find(R"("connected":false)") != std::string::npos) {
        ended = true;
        break;
      }
      if (e.event == "state-update") shown = e.payload;
    }
    ASSERT_TRUE(ended) << "the connection's end was not told";
    EXPECT_THAT(shown, HasSubstr(R"("status":"FILLED")")) << "the screen was left on an older state";
    ASSERT_TRUE(call("disconnect_broker").ok);
    stream_->reset();  // the next case sends to its own connection's stream, once that has started
  }
}

TEST_F(Trading, ReconnectStopsTheOldStream) {
  ASSERT_TRUE(call("connect_broker").ok);
  auto first_stop = *state_->broker_stream_stop.lock_blocking();
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_TRUE(first_stop->load());
  EXPECT_THAT(broker_->calls_copy(), ::testing::Contains("disconnect"));
  EXPECT_TRUE(*state_->broker_connected.lock_blocking());
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// A quote from the broker's stream that no book, tape or figure could show: its figures must not
// reach the state the windows are given (they price orders and show the quote).
TEST_F(Trading, AnInsaneBrokerQuoteNeverReachesTheWindows) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(wait_for_event("connection-status"));
  auto quote = [](auto set) {
    PriceQuote q;
    q.symbol = "XYZ";
    set(q);
    return q;
  };
  const struct {
    const char* name;
    PriceQuote quote;
    const char* shown;
  } cases[] = {
      {"bid of -5", quote([](PriceQuote& q) { q.bid = -5.0; }), R"("bid":-5.0)"},
      {"ask of 0", quote([](PriceQuote& q) { q.ask = 0.0; }), R"("ask":0.0)"},
      {"last of 1e308", quote([](PriceQuote& q) { q.last = 1e308; }), R"(1e+308)"},
      {"volume of -100", quote([](PriceQuote& q) { q.volume = -100; }), R"("volume":-100)"},
      {"volume of 2^60", quote([](PriceQuote& q) { q.volume = std::int64_t{1} << 60; }), R"("volume":1152921504606846976)"},
  };
  double mark = 100.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(BrokerEvent::PriceUpdate{c.quote});
    // A sane quote after it: once it is in the state, the bad one has been handled.
    mark += 1.0;
    PriceQuote marker;
    marker.symbol = "MARK";
    marker.bid = mark;
    send(BrokerEvent::PriceUpdate{marker});
    const std::string marked = "\"bid\":" + std::to_string(static_cast<int>(mark)) + ".0";
    ASSERT_TRUE(corvex::testing::poll_until(
        [&] { return call("get_trading_state").payload.find(marked) != std::string::npos; }, std::chrono::seconds(2)));
    EXPECT_THAT(call("get_trading_state").payload, ::testing::Not(HasSubstr(c.shown)))
        << "the quote went round the screen";
  }
}

}  // namespace
}  // namespace corvex
