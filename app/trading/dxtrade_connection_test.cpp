// The DXtrade back end through the application's own commands, against the fake platform: a
// platform that freezes and a reconnect that fails both leave the windows showing the session as
// disconnected, a market-depth session on the broker's stream is live only while the broker's
// connection brings its depth, and every order update the platform pushes reaches the order log,
// through a disconnect, a full disk and a read-only file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/l2/broker_source.h"
#include "app/order_log/order_log.h"
#include "app/order_log/order_log_test_support.h"
#include "app/testing/app_fixture.h"
#include "app/testing/order_burst.h"
#include "app/testing/test_child.h"
#include "app/testing/trading_commands.h"
#include "app/trading/backend.h"
#include "core/dxtrade/test_support.h"
#include "core/text/peer_text.h"
#include "testing/dxtrade_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Answer;

// Pings often, and a silence limit many Pings long, stretched in the slower builds, so that only a
// frozen platform reaches it, not a busy machine: at 600 ms a loaded machine (a full test run beside
// a build) stalled the session past it, and the connection ended in the middle of a test.
constexpr auto kPing = 100ms;
constexpr auto kSilence = scaled(std::chrono::milliseconds(2000));

constexpr const char* kConnected = R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})";
constexpr const char* kDisconnected = R"({"connected":false,"account":null,"status":"Disconnected"})";
// The connection ended by itself, not at the trader's word.
constexpr const char* kLost = R"({"connected":false,"account":null,"status":"Disconnected","lost":true})";

class DxTradeThroughTheApp : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
    timings_.session.ping_interval = kPing;
    timings_.session.silence_limit = kSilence;
    install_backend_connector([this](const Config&, const TransportFailed&) {
      return connect_fake(fake_, paper_account("ACC-1"), timings_);
    });
  }
  void TearDown() override {
    set_connect_bound_for_tests(0ms);
    (void)call("disconnect_broker");
    install_backend_connector(nullptr);
    // The session thread ends at its next Heartbeat once the stream has let its channel go.
    poll_until([&] { return state_.use_count() <= idle_holders_; }, 5s, 10ms);
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    AppFixture::TearDown();
  }

  // The payload of the last event of that name, or "<not sent>".
  std::string last_event(const std::string& name) const {
    std::string last = "<not sent>";
    for (const auto& e : shell_->events())
      if (e.event == name) last = e.payload;
    return last;
  }

  // Waits (bounded) until `done` holds.
  template <class Done>
  static bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Waits (bounded) until the last event of that name holds `text`.
  bool wait_for_last(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return last_event(name).find(text) != std::string::npos; }, limit);
  }

  // The orders row of unknown outcome in a state payload ("state-update" or get_trading_state's
  // answer), as JSON text; "" when there is none, "<two>" when there are more.
  static std::string unknown_row(const std::string& payload) {
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("state") || !parsed["state"].is_object()) return "<no state>";
    std::string found;
    for (const auto& o : parsed["state"].value("orders", nlohmann::json::array())) {
      if (o.value("status", nlohmann::json()) != "OUTCOME UNKNOWN") continue;
      if (!found.empty()) return "<two>";
      found = o.dump();
    }
    return found;
  }

  // The payload of the last "connection-status" event, once `count` of them have been sent.
  std::string connection_status(std::size_t count) const {
    if (!wait_for_event("connection-status", count)) return "<not sent>";
    std::string last;
    for (const auto& e : shell_->events())
      if (e.event == "connection-status") last = e.payload;
    return last;
  }

  using Rows = std::vector<std::string>;
  struct Step {
    const char* what;
    std::function<void()> act;
    Rows shown;
  };
  // Runs the steps in turn; after each, every window shows `shown` (`show` reads it from a state
  // payload): the last state pushed, and the state a page loaded again asks for.
  // The connection never ends by itself on the way: each step reads what this connection shows.
  void run_steps(const std::vector<Step>& steps, const std::function<Rows(const std::string&)>& show) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      wait_until([&] { return show(last_event("state-update")) == step.shown; }, scaled(10000ms));
      ASSERT_FALSE(connection_lost()) << "the connection ended by itself; the program's last words:\n"
                                      << last_words();
      EXPECT_EQ(show(last_event("state-update")), step.shown);
      EXPECT_EQ(show(call("get_trading_state").payload), step.shown);
    }
  }

  // The end of what the program wrote to stderr so far (read once: the capture ends with it).
  std::string last_words() {
    const std::string all = quiet_.take();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  }

  // Whether a window was told the broker's connection was lost (not ended at the trader's word).
  bool connection_lost() const {
    for (const auto& e : shell_->events())
      if (e.event == "connection-status" && e.payload.find(R"("lost":true)") != std::string::npos) return true;
    return false;
  }

  // The orders rows of a state payload: chain id, status and the filled quantity where there is one.
  static Rows order_rows(const std::string& payload) {
    Rows rows;
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("state") || !parsed["state"].is_object()) return rows;
    for (const auto& o : parsed["state"].value("orders", nlohmann::json::array())) {
      std::string row = o.value("orderChainId", std::string("?")) + " " + o.value("status", std::string("?"));
      const auto filled = o.value("filledQuantity", nlohmann::json());
      if (filled.is_number() && filled.get<double>() > 0) row += " filled " + std::to_string(filled.get<int>());
      rows.push_back(row);
    }
    return rows;
  }

  FakeDxTrade fake_;
  dxtrade::ConnectTimings timings_ = fast_timings();
  dxtrade::testing::StderrCapture quiet_{false};
  long idle_holders_ = 0;
};

TEST_F(DxTradeThroughTheApp, AFrozenPlatformShowsDisconnected) {
  auto r = call("connect_broker");
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(connection_status(1), R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");
  // Quiet, and answering the session's Pings, for well over two silence limits.
  const int pings = fake_.pings_received();
  std::this_thread::sleep_for(kSilence * 5 / 2);
  EXPECT_GE(fake_.pings_received() - pings, 5);
  EXPECT_EQ(connection_status(1), R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");

  fake_.freeze();
  EXPECT_EQ(connection_status(2), kLost);
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
}

TEST_F(DxTradeThroughTheApp, AReconnectThatFailsShowsDisconnected) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(connection_status(1), R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");
  fake_.set_reply("POST", "/api/auth/login", reply_with(503, "maintenance"));
  auto again = call("connect_broker");
  EXPECT_FALSE(again.ok);
  EXPECT_THAT(again.payload, HasSubstr("Connection failed: login failed: HTTP 503: maintenance"));
  EXPECT_EQ(connection_status(2), kDisconnected);
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
}

// connect_broker is bounded as a whole, whatever the back end does: past the bound it answers with a
// plain text, and a connection the back end makes afterwards is closed unused, never published.
TEST_F(DxTradeThroughTheApp, AConnectPastItsBoundIsGivenUpAndItsLateConnectionClosed) {
  EXPECT_EQ(connect_bound(), 45s);  // the bound the program runs with
  set_connect_bound_for_tests(300ms);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto made = std::make_shared<std::atomic<bool>>(false);
  install_backend_connector([this, released, made](const Config&, const TransportFailed&) {
    released.wait();
    auto c = connect_fake(fake_, paper_account("ACC-1"), timings_);
    made->store(true);
    return c;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = call("connect_broker");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "Connection failed: no answer from the broker within 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 3s);
  release->set_value();
  ASSERT_TRUE(fake_.wait_until([&] { return made->load() && fake_.sockets_open() == 0; }, 10s))
      << "the late connection's socket was left open";
  EXPECT_EQ(fake_.sockets_opened(), 1);
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
  for (const auto& e : shell_->events()) {
    EXPECT_NE(e.event, "connection-status") << e.payload;
  }
  EXPECT_EQ(call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "MARKET"}, {"quantity", 1},
                                 {"tif", "DAY"}})
                .payload,
            "Not connected");
  set_connect_bound_for_tests(0ms);
}

// Once the platform has ended the stream, no trading command reaches it, until a new connect.
TEST_F(DxTradeThroughTheApp, ALostConnectionTradesNothing) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(connection_status(1), R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");
  fake_.close_socket();
  EXPECT_EQ(connection_status(2), kLost);
  const std::size_t before = fake_.requests().size();

  const auto cases = testing_support::broker_commands("P-ACC-1", "ACC-1");
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_THAT(r.payload, HasSubstr("Not connected")) << c.command;
  }
  const auto after = fake_.requests();
  for (std::size_t i = before; i < after.size(); ++i)
    ADD_FAILURE() << "reached the platform after the loss: " << after[i].method << " " << after[i].path;
  EXPECT_EQ(fake_.orders_placed(), 0);

  // A new connect trades again.
  ASSERT_TRUE(call("connect_broker").ok);
  auto placed = call("place_order", cases[0].args);
  EXPECT_TRUE(placed.ok) << placed.payload;
  EXPECT_EQ(fake_.orders_placed(), 1);
}

// The orders of the state every window gets are the connection's whole list, whatever changed it:
// the platform's order messages name only the orders that moved, and each new connection or
// account starts from its own list, so an order the platform no longer lists is not shown as
// working. A page loaded again asks for the state and gets the same list.
TEST_F(DxTradeThroughTheApp, TheStateListsTheConnectionsWholeOrderList) {
  using nlohmann::json;
  auto order = [](int id, const std::string& status) {
    return json{{"orderId", id},       {"orderChainId", "chain-" + std::to_string(id)},
                {"status", status},    {"instruments", {{"AAPL", 1}}},
                {"quantity", 10},      {"finalStatus", status != "WORKING"}};
  };
  // What the platform lists on a new socket and after a switch, by account.
  std::mutex lists_mutex;
  std::map<std::string, json> listed = {{"ACC-1", json::array({order(1, "WORKING"), order(2, "WORKING")})},
                                        {"ACC-2", json::array({order(7, "WORKING")})}};
  auto list_of = [&](const std::string& account) {
    std::lock_guard lock(lists_mutex);
    return listed[account].dump();
  };
  // The account's data, as a new socket gets it and as the platform pushes it after a switch.
  auto account_frames = [&](const std::string& account) {
    auto frames = fake_.default_snapshot(account);
    frames.push_back(atmosphere_frame({ws_message("ORDERS", list_of(account), account)}));
    return frames;
  };
  fake_.snapshot = [&](const std::string& account, int) { return account_frames(account); };
  fake_.after_switch = account_frames;
  auto push_orders = [&](json list) { fake_.push_message("ORDERS", list.dump(), "ACC-1"); };
  run_steps({
      {"connect", [&] { ASSERT_TRUE(call("connect_broker").ok); }, {"chain-1 WORKING", "chain-2 WORKING"}},
      {"an order moves", [&] { push_orders(json::array({order(2, "FILLED")})); },
       {"chain-1 WORKING", "chain-2 FILLED"}},
      {"a new order", [&] { push_orders(json::array({order(3, "WORKING")})); },
       {"chain-1 WORKING", "chain-2 FILLED", "chain-3 WORKING"}},
      {"refresh", [&] { EXPECT_EQ(call("refresh").payload, "null"); },
       {"chain-1 WORKING", "chain-2 FILLED", "chain-3 WORKING"}},
      {"switch to the other account",
       [&] { EXPECT_EQ(call("switch_account", {{"accountId", "ACC-2"}}).payload, "null"); }, {"chain-7 WORKING"}},
      {"switch back, the platform listing less",
       [&] {
         {
           std::lock_guard lock(lists_mutex);
           listed["ACC-1"] = json::array({order(3, "WORKING")});
         }
         EXPECT_EQ(call("switch_account", {{"accountId", "ACC-1"}}).payload, "null");
       },
       {"chain-3 WORKING"}},
      {"reconnect, the platform no longer listing a working order",
       [&] {
         {
           std::lock_guard lock(lists_mutex);
           listed["ACC-1"] = json::array({order(4, "WORKING")});
         }
         ASSERT_TRUE(call("connect_broker").ok);
       },
       {"chain-4 WORKING"}},
  }, order_rows);
}

// Every message by which the platform changes an account or its orders reaches every window as the
// platform has it (the pushed state and the state a page loaded again asks for), and what is sent
// next goes to the account on screen, also when the platform moved the session to another account.
TEST_F(DxTradeThroughTheApp, EveryAccountAndOrderMessageLeavesTheScreenAsThePlatformHasIt) {
  using nlohmann::json;
  // One line: the current account, its figures, positions and orders.
  auto shown = [](const std::string& payload) {
    const auto parsed = json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("state") || !parsed["state"].is_object()) return Rows{"<none>"};
    const json& st = parsed["state"];
    std::string out = "account=";
    const json current = st.value("current_account", json());
    out += current.is_object() ? current.value("id", std::string("?")) : "none";
    out += " equity=";
    const json metrics = st.value("metrics", json());
    const json equity = metrics.is_object() ? metrics.value("equity", json()) : json();
    out += equity.is_number() ? equity.dump() : "-";
    for (const auto& p : st.value("positions", json::array()))
      out += " pos:" + p.value("symbol", std::string("?")) + "=" + p.value("quantity", json()).dump();
    for (const auto& o : st.value("orders", json::array())) {
      out += " order:" + o.value("orderChainId", std::string("?")) + "=" + o.value("status", std::string("?"));
      const json reason = o.value("rejectReason", json());
      if (reason.is_string()) out += "(" + reason.get<std::string>() + ")";
    }
    return Rows{out};
  };
  auto position = [](const std::string& account, int quantity) {
    return json::array({{{"accountId", account},
                         {"positionKey", {{"instrumentId", 4242}, {"positionCode", "P-" + account}}},
                         {"symbol", "AAPL"},
                         {"quantity", quantity}}})
        .dump();
  };
  auto order = [](const std::string& chain, const std::string& status) {
    return json::array({{{"orderId", chain}, {"orderCode", chain}, {"orderChainId", chain}, {"status", status},
                         {"instrument", "MSFT"}, {"quantity", 5}, {"finalStatus", status != "WORKING"}}})
        .dump();
  };
  auto accounts_naming = [](const std::string& current) {
    const json a1 = {{"id", "ACC-1"}, {"accountCode", "ACC-1-code"}, {"currency", "USD"}, {"paperMoney", true}};
    const json a2 = {{"id", "ACC-2"}, {"accountCode", "ACC-2-code"}, {"currency", "USD"}, {"paperMoney", true}};
    return json{{"availableAccounts", {a1, a2}}, {"currentAccount", current == "ACC-1" ? a1 : a2}}.dump();
  };
  run_steps({
      {"connect", [&] { ASSERT_TRUE(call("connect_broker").ok); }, {"account=ACC-1 equity=- pos:AAPL=100.0"}},
      {"a position moves", [&] { fake_.push_message("POSITIONS", position("ACC-1", 60), "ACC-1"); },
       {"account=ACC-1 equity=- pos:AAPL=60.0"}},
      {"the account's figures",
       [&] { fake_.push_message("ACCOUNT_METRICS", R"({"allMetrics":{"equity":25000.5}})", "ACC-1"); },
       {"account=ACC-1 equity=25000.5 pos:AAPL=60.0"}},
      {"another account's figures and positions",
       [&] {
         fake_.push_message("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1.0}})", "ACC-2");
         fake_.push_message("POSITIONS", position("ACC-2", 7), "ACC-2");
         fake_.push_message("ORDERS", order("other-1", "WORKING"), "ACC-2");
       },
       {"account=ACC-1 equity=25000.5 pos:AAPL=60.0"}},
      {"an order is rejected", [&] { fake_.push_message("ORDERS", order("rej-1", "REJECTED"), "ACC-1"); },
       {"account=ACC-1 equity=25000.5 pos:AAPL=60.0 order:rej-1=REJECTED"}},
      {"the rejection's reason",
       [&] {
         fake_.push_message("MESSAGE", json::array({{{"messageCategory", "TRADE_LOG"},
                                                     {"parametersTO",
                                                      {{"orderStatus", "REJECTED"},
                                                       {"rejectReason", "Not enough buying power"},
                                                       {"symbol", "MSFT"},
                                                       {"orderKey", "rej-1"}}}}})
                                             .dump());
       },
       {"account=ACC-1 equity=25000.5 pos:AAPL=60.0 order:rej-1=REJECTED(Not enough buying power)"}},
      {"the platform moves the session to the other account",
       [&] { fake_.push_message("ACCOUNT_SWITCHED", R"({"accountId":"ACC-2"})"); }, {"account=ACC-2 equity=1.0"}},
      {"the platform names the first account current again",
       [&] { fake_.push_message("ACCOUNTS", accounts_naming("ACC-1")); }, {"account=ACC-1 equity=25000.5"}},
  }, shown);
  // Orders and closes go to the account the screen shows, wherever the platform put the session.
  fake_.push_message("ACCOUNT_SWITCHED", R"({"accountId":"ACC-2"})");
  ASSERT_TRUE(wait_until([&] { return shown(last_event("state-update"))[0].starts_with("account=ACC-2"); }, scaled(5000ms)));
  const auto answer = call("place_order", {{"symbol", "MSFT"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 5},
                                           {"price", 10.5}, {"tif", "DAY"}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  const auto placed = fake_.requests_to("/api/orders/single");
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(json::parse(placed.back().body, nullptr, false).value("accountId", std::string("?")), "ACC-2");
}

// An order the platform may have taken but did not answer is an unknown outcome: the command says
// so, the orders are asked for again, and every window lists it until the platform's orders show
// what became of it (here it never lists it: the connection's end came before it acted).
TEST_F(DxTradeThroughTheApp, AnUnansweredOrderIsListedAsUnknown) {
  ASSERT_TRUE(call("connect_broker").ok);
  const std::size_t history = fake_.requests_to("/api/orders/historyToOrders").size();
  fake_.fail_next("POST", "/api/orders/single", hang_up_reply());
  auto r = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100},
                                {"price", 10.5}, {"tif", "DAY"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("The platform may have received the order and did not answer: check the orders "
                                   "before sending again"));
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 1u) << "sent once, never again";
  EXPECT_GT(fake_.requests_to("/api/orders/historyToOrders").size(), history) << "the orders were not asked again";
  // Listed in the state every window gets, and in the one a window opened later asks for.
  ASSERT_TRUE(wait_for_last("state-update", R"("status":"OUTCOME UNKNOWN")"));
  const std::string row = unknown_row(last_event("state-update"));
  EXPECT_THAT(row, HasSubstr(R"("instrument":"AAPL")"));
  EXPECT_THAT(row, HasSubstr(R"("side":"BUY")"));
  EXPECT_THAT(row, HasSubstr(R"("quantity":100)"));
  EXPECT_THAT(row, HasSubstr(R"("limitPrice":10.5)"));
  EXPECT_THAT(row, HasSubstr("The platform may have received the order"));
  EXPECT_EQ(unknown_row(call("get_trading_state").payload), row);

  // While it is listed, the very same order is refused however long it takes; another price goes.
  const nlohmann::json same = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100},
                               {"price", 10.5}, {"tif", "DAY"}};
  auto again = call("place_order", same);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "The same order's outcome is unknown: BUY 100 AAPL LIMIT @ 10.5 (not sent again)");
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 1u);
  nlohmann::json other = same;
  other["price"] = 10.49;
  EXPECT_TRUE(call("place_order", other).ok);
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 2u);

  // The next connection's orders tell what became of it; then the same order may go again.
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_TRUE(wait_until([&] { return unknown_row(last_event("state-update")).empty(); }))
      << last_event("state-update");
  EXPECT_EQ(unknown_row(call("get_trading_state").payload), "");
  EXPECT_TRUE(call("place_order", same).ok);
}

// The rows of a state payload for one symbol, as "orderChainId status" ("-" for no chain).
std::vector<std::string> rows_of(const std::string& payload, const std::string& symbol) {
  std::vector<std::string> out;
  const auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("state") || !parsed["state"].is_object()) return {"<no state>"};
  for (const auto& o : parsed["state"].value("orders", nlohmann::json::array())) {
    if (o.value("instrument", std::string()) != symbol) continue;
    const auto text = [&](const char* key, const char* absent) {
      return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string(absent);
    };
    out.push_back(text("orderChainId", "-") + " " + text("status", "?"));
  }
  return out;
}

// An order the platform took and did not answer, then listed under the request's id: the unknown
// row becomes that order, one row with the platform's status; the same order waits until that
// order is finished, then goes.
TEST_F(DxTradeThroughTheApp, AnUnansweredOrderThePlatformListsBecomesThatOrder) {
  ASSERT_TRUE(call("connect_broker").ok);
  fake_.fail_next("POST", "/api/orders/single", act_then_hang_up());
  const nlohmann::json same = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100},
                               {"price", 10.5}, {"tif", "DAY"}};
  auto r = call("place_order", same);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("did not answer"));
  ASSERT_EQ(fake_.orders_placed(), 1);
  const std::vector<std::string> working = {"chain-1 WORKING"};
  EXPECT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == working; }))
      << last_event("state-update");
  EXPECT_EQ(rows_of(call("get_trading_state").payload, "AAPL"), working);
  // Working at the platform: the same order again would trade twice.
  auto again = call("place_order", same);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload,
            "The same order is working at the broker: BUY 100 AAPL LIMIT @ 10.5 (not sent again until it is finished or "
            "cancelled)");
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 1u);
  // Cancelled: the hold goes with it, without a new connection.
  ASSERT_TRUE(call("cancel_order", {{"orderChainId", "chain-1"}}).ok);
  const std::vector<std::string> cancelled = {"chain-1 CANCELED"};
  EXPECT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == cancelled; }))
      << last_event("state-update");
  auto resent = call("place_order", same);
  EXPECT_TRUE(resent.ok) << resent.payload;
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 2u);
}

// An order on its way when the stream ends: the platform took it and is slow to answer. The
// trader connects again at once, and the new connection lists that order (under the request's
// id) while its answer is still on the way: the unknown row is that order, one row, not the order
// and a second row of unknown outcome beside it.
TEST_F(DxTradeThroughTheApp, AnOrderTheNextConnectionListsWhileItsAnswerIsOnTheWayIsOneRow) {
  // The answer comes long after the reconnect and its list (which take well under a second).
  timings_.http.timeout = scaled(std::chrono::milliseconds(12000));
  ASSERT_TRUE(call("connect_broker").ok);
  FakeReply taken_slow;
  taken_slow.act_first = true;
  taken_slow.delay = scaled(std::chrono::milliseconds(8000));
  fake_.fail_next("POST", "/api/orders/single", taken_slow);
  Answer r;
  std::atomic<bool> answered{false};
  std::thread sending([&] {
    r = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 7},
                             {"price", 10.5}, {"stopPrice", nullptr}, {"tif", "DAY"}});
    answered = true;
  });
  ASSERT_TRUE(fake_.wait_until([&] { return fake_.orders_placed() == 1; }, 5000ms));
  // The platform lists the order it took to the next connection, under the request's id.
  const auto sent = nlohmann::json::parse(fake_.requests_to("/api/orders/single").at(0).body);
  const nlohmann::json taken = {{"orderChainId", "chain-1"}, {"orderId", 1}, {"clientOrderId", sent.value("requestId", "")},
                                {"instrument", "AAPL"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", 7},
                                {"limitPrice", 10.5}, {"status", "WORKING"}};
  fake_.snapshot = [&, taken](const std::string& account, int) {
    auto frames = fake_.default_snapshot(account);
    frames.push_back(atmosphere_frame({ws_message("ORDERS", nlohmann::json::array({taken}).dump(), account)}));
    return frames;
  };
  fake_.close_socket();
  EXPECT_TRUE(wait_for_last("connection-status", kLost));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_EQ(last_event("connection-status"), kConnected);
  // The new connection's list names the order; its answer has not come yet.
  const bool listed = wait_until([&] {
    for (const auto& row : rows_of(last_event("state-update"), "AAPL"))
      if (row.starts_with("chain-")) return true;
    return false;
  }, scaled(std::chrono::milliseconds(3000)));
  const auto rows = rows_of(call("get_trading_state").payload, "AAPL");
  const bool answered_before = answered.load();
  sending.join();
  ASSERT_TRUE(listed) << last_event("state-update");
  ASSERT_FALSE(answered_before) << "the answer came before the check: " << r.payload;
  EXPECT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
}

// An order still on its way when the stream ends stays on screen: the platform listed it under the
// id it carried before the stream ended, so its row is that order's, filled, and no second row of
// unknown outcome stands beside it; the answer, lost, says the outcome is unknown.
TEST_F(DxTradeThroughTheApp, AnOrderUnderWayWhenTheConnectionIsLostIsListedAsUnknown) {
  timings_.http.timeout = 1500ms;
  ASSERT_TRUE(call("connect_broker").ok);
  FakeReply taken_no_answer;
  taken_no_answer.act_first = true;
  taken_no_answer.silent = true;
  fake_.fail_next("POST", "/api/orders/single", taken_no_answer);
  Answer r;
  std::thread sending([&] {
    r = call("place_order", {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "MARKET"}, {"quantity", 5},
                             {"tif", "DAY"}});
  });
  ASSERT_TRUE(fake_.wait_until([&] { return fake_.orders_placed() == 1; }, 5000ms));
  // The platform filled it and said so on its stream before the stream ended.
  const std::vector<std::string> filled = {"chain-1 COMPLETED"};
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == filled; }))
      << last_event("state-update");
  fake_.close_socket();
  EXPECT_EQ(connection_status(2), kLost);
  EXPECT_EQ(rows_of(call("get_trading_state").payload, "AAPL"), filled);
  sending.join();
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("The platform may have received the order"));
  // The answer names the id the order carried, and the platform listed an order under it: the
  // unknown row is that order, finished; one row stays.
  EXPECT_EQ(rows_of(call("get_trading_state").payload, "AAPL"), filled);
}

// Every way an order, a cancel or a close leaves: one under way when the platform ends the stream
// is listed with the orders as an unknown outcome, under the instrument it concerns, until the
// next connection's orders show what became of it.
TEST_F(DxTradeThroughTheApp, EveryRequestUnderWayAtALossIsListedUntilTheNextConnection) {
  timings_.http.timeout = 1500ms;
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* method;
    const char* path;
    const char* reason;  // how its row's reason begins
  };
  const Case cases[] = {
      {"place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 7}, {"price", 10.5},
                       {"tif", "DAY"}},
       "POST", "/api/orders/single", ""},
      {"cancel_order", {{"orderChainId", "chain-9"}}, "DELETE", "/api/orders/cancel", "Cancel of the order: "},
      {"close_position", {{"positionCode", "P-ACC-1"}, {"symbol", "AAPL"}}, "POST", "/api/positions/close",
       "Close of the AAPL position: "},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}}, "POST", "/api/orders/single", "Close: "},
  };
  // The platform does not act on it: an order it listed under the request's id would be that
  // order, not an unknown outcome.
  FakeReply no_answer;
  no_answer.silent = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Each case starts from the position the closes are for (an earlier case's close took it).
    fake_.set_position("ACC-1", "AAPL", 100);
    ASSERT_TRUE(call("connect_broker").ok);
    ASSERT_EQ(last_event("connection-status"), kConnected);
    // The order the cancel is for: a buy, which closes nothing of the long position the closes are for.
    fake_.push_message("ORDERS",
                       R"([{"orderChainId":"chain-9","orderId":9,"instrument":"AAPL","side":"BUY","type":"LIMIT",)"
                       R"("quantity":5,"limitPrice":200,"status":"WORKING"}])",
                       "ACC-1");
    ASSERT_TRUE(wait_for_last("state-update", R"("orderChainId":"chain-9")"));
    const std::size_t before = fake_.requests_to(c.path).size();
    fake_.fail_next(c.method, c.path, no_answer);
    Answer r;
    std::thread sending([&] { r = call(c.command, c.args); });
    const bool reached = fake_.wait_until([&] { return fake_.requests_to(c.path).size() > before; }, 5000ms);
    fake_.close_socket();
    sending.join();
    ASSERT_TRUE(reached) << r.payload;
    EXPECT_TRUE(wait_for_last("connection-status", kLost));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.payload, HasSubstr("check the orders before sending again"));

    ASSERT_TRUE(wait_for_last("state-update", R"("status":"OUTCOME UNKNOWN")")) << last_event("state-update");
    const auto row = nlohmann::json::parse(unknown_row(last_event("state-update")), nullptr, false);
    ASSERT_TRUE(row.is_object()) << last_event("state-update");
    EXPECT_EQ(row.value("instrument", ""), "AAPL");
    // Whichever came first: the loss, or the request's own time-out.
    const std::string reason = row.value("rejectReason", "");
    EXPECT_THAT(reason, ::testing::StartsWith(c.reason));
    EXPECT_THAT(reason, ::testing::AnyOf(HasSubstr("The connection was lost before the broker answered"),
                                         HasSubstr("may have received")));
    EXPECT_TRUE(row["orderChainId"].is_null()) << "nothing may cancel it by an id of the broker's";
    EXPECT_EQ(unknown_row(call("get_trading_state").payload), row.dump());
    // A lost connection trades nothing, not even the same request again.
    EXPECT_EQ(call(c.command, c.args).payload, "Not connected");

    // The next connection's orders take its place.
    ASSERT_TRUE(call("connect_broker").ok);
    EXPECT_EQ(last_event("connection-status"), kConnected);
    EXPECT_TRUE(wait_until([&] { return unknown_row(last_event("state-update")).empty(); }))
        << last_event("state-update");
    EXPECT_EQ(unknown_row(call("get_trading_state").payload), "");
    ASSERT_TRUE(call("disconnect_broker").ok);
  }
}

// The day's orders the platform lists on a refresh are as they stood when it made the list; an
// order that filled meanwhile is reported filled on the stream first and listed working after it.
// The order's newer record stands: the state every window opened from now on lists (and the close
// and cancel checks read) shows it filled, not working again with a Cancel to press.
TEST_F(DxTradeThroughTheApp, AnOlderRecordOfAnOrderListedAfterANewerOneLeavesTheNewerStanding) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_EQ(last_event("connection-status"), kConnected);
  fake_.push_message("ORDERS",
                     R"([{"orderChainId":"chain-5","orderId":5,"version":3,"instrument":"AAPL","side":"BUY",)"
                     R"("type":"LIMIT","quantity":5,"limitPrice":200,"filledQuantity":5,"averagePrice":199.9,)"
                     R"("status":"COMPLETED","transactionTime":"2024-05-01T14:20:00.000Z"}])",
                     "ACC-1");
  const std::vector<std::string> filled = {"chain-5 COMPLETED"};
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == filled; }))
      << last_event("state-update");
  // The listing made before the fill, then another order, so that the first is surely applied.
  fake_.push_message("ORDERS",
                     R"([{"orderChainId":"chain-5","orderId":5,"version":1,"instrument":"AAPL","side":"BUY",)"
                     R"("type":"LIMIT","quantity":5,"limitPrice":200,"filledQuantity":0,)"
                     R"("status":"WORKING","transactionTime":"2024-05-01T14:10:00.000Z"}])",
                     "ACC-1");
  fake_.push_message("ORDERS",
                     R"([{"orderChainId":"chain-6","orderId":6,"version":1,"instrument":"MSFT","side":"BUY",)"
                     R"("type":"LIMIT","quantity":1,"limitPrice":300,"status":"WORKING",)"
                     R"("transactionTime":"2024-05-01T14:21:00.000Z"}])",
                     "ACC-1");
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "MSFT").size() == 1; }))
      << last_event("state-update");
  EXPECT_EQ(rows_of(call("get_trading_state").payload, "AAPL"), filled);
}

// A platform whose session ended answers an order by sending the browser to its start page (a
// redirect, which the client follows to a page of HTML). Nothing took the order: the answer must
// not read as sent, and no order is listed as working for it.
TEST_F(DxTradeThroughTheApp, AnOrderAnsweredWithARedirectToTheStartPageIsNotReportedSent) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* path;
  };
  const Case cases[] = {
      {"place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10}, {"price", 10.5},
                       {"stopPrice", nullptr}, {"tif", "DAY"}},
       "/api/orders/single"},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", nullptr}}, "/api/orders/single"},
      {"close_position", {{"positionCode", "P-ACC-1"}, {"symbol", "AAPL"}}, "/api/positions/close"},
  };
  fake_.set_position("ACC-1", "AAPL", 100);
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_EQ(last_event("connection-status"), kConnected);
  ASSERT_TRUE(wait_for_last("state-update", R"("symbol":"AAPL")")) << last_event("state-update");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fake_.fail_next("POST", c.path, reply_with(302, "", {{"Location", "/"}}));
    const Answer r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << "reported as sent: " << r.payload;
  }
}

// The refresh key asks the platform for the day's orders again. When the platform refuses that
// request, nothing was refreshed: the trader reads so, in the platform's words, from the command's
// answer or from what the windows are told; a refresh that silently did nothing reads as done.
TEST_F(DxTradeThroughTheApp, ARefreshThePlatformRefusesSaysSoInItsWords) {
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_EQ(last_event("connection-status"), kConnected);
  constexpr const char* kWords = "Order history is temporarily unavailable";
  fake_.fail_next("POST", "/api/orders/historyToOrders",
                  reply_with(503, std::string(R"({"message":")") + kWords + R"("})"));
  const std::size_t from = shell_->events().size();
  const Answer r = call("refresh");
  bool told = !r.ok && r.payload.find(kWords) != std::string::npos;
  const auto events = shell_->events();
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].payload.find(kWords) != std::string::npos) told = true;
  EXPECT_TRUE(told) << "refresh answered " << (r.ok ? "ok: " : "failed: ") << r.payload;
}

// What the windows were last told about the market-depth session since event `from`: its
// "connected" flags in order, and the last depth-status text and best bid.
struct SessionSeen {
  std::vector<bool> connected;
  std::optional<std::string> status_text;
  std::optional<double> best_bid;
};

// The broker as the market-data source follows the broker's connection. A session started with
// no broker says so; each connection subscribes the symbol, and the session is live from the
// first depth that connection brings, showing that depth's book. Every way a connection ends (the
// platform cuts it, the user disconnects, a new connect replaces it) shows the session not live
// within seconds, and the next connection subscribes the symbol again.
TEST_F(DxTradeThroughTheApp, TheBrokerAsMarketDataSourceFollowsTheBrokersConnection) {
  state_->config.lock_blocking()->l2.market_data_source = "broker";
  auto seen_since = [&](std::size_t from) {
    SessionSeen seen;
    const auto events = shell_->events();
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto payload = nlohmann::json::parse(events[i].payload);
      if (events[i].event == "l2-connection-status") seen.connected.push_back(payload.at("connected").get<bool>());
      if (events[i].event == "depth-status") seen.status_text = payload.get<std::string>();
      if (events[i].event == "depth-update" && payload.contains("best_bid") && !payload["best_bid"].is_null())
        seen.best_bid = payload["best_bid"].get<double>();
    }
    return seen;
  };
  auto depth_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : fake_.requests_to("/api/marketdepth"))
      if (r.body.find(R"("symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"})") != std::string::npos) ++n;
    return n;
  };

  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  SessionSeen start = seen_since(0);
  EXPECT_THAT(start.connected, ElementsAre(false));
  EXPECT_EQ(start.status_text, kBrokerNotConnectedText);

  // A connection subscribes the symbol (the connect itself, or the case's own reconnect, after
  // `from`); the session is not live until that connection's first depth, and then shows its book.
  double bid = 10;
  auto goes_live = [&](std::size_t subscribed, std::size_t from) {
    ASSERT_TRUE(wait_until([&] { return depth_requests() > subscribed; }, scaled(5000ms))) << "subscribed again";
    SessionSeen waiting = seen_since(from);
    EXPECT_THAT(waiting.connected, Not(Contains(true)));
    EXPECT_EQ(waiting.status_text, kBrokerWaitingText);
    const std::size_t before_depth = shell_->events().size();
    fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":)" +
                                     std::to_string(bid) + R"(,"size":100}],"asks":[{"price":)" +
                                     std::to_string(bid + 1) + R"(,"size":5}]}])");
    ASSERT_TRUE(wait_until([&] { return seen_since(before_depth).best_bid.has_value(); }, scaled(5000ms)));
    SessionSeen live = seen_since(before_depth);
    EXPECT_THAT(live.connected, ElementsAre(true)) << "live with the first depth, told before it is shown";
    EXPECT_EQ(live.status_text, "");
    EXPECT_EQ(live.best_bid, bid);
    bid += 1;
  };
  {
    const std::size_t subscribed = depth_requests();
    const std::size_t from = shell_->events().size();
    ASSERT_TRUE(call("connect_broker").ok);
    goes_live(subscribed, from);
  }

  struct Case {
    const char* name;
    std::function<void()> end;
    bool reconnects;  // the way of ending makes the next connection itself
  };
  const Case cases[] = {
      {"the platform cuts the connection", [&] { fake_.drop_socket(); }, false},
      {"the platform closes the socket", [&] { fake_.close_socket(); }, false},
      {"the user disconnects", [&] { ASSERT_TRUE(call("disconnect_broker").ok); }, false},
      {"a new connect replaces the connection", [&] { ASSERT_TRUE(call("connect_broker").ok); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t subscribed = depth_requests();
    const std::size_t from = shell_->events().size();
    const auto ended = std::chrono::steady_clock::now();
    c.end();
    ASSERT_TRUE(wait_until([&] { return !seen_since(from).connected.empty(); }, scaled(10000ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, scaled(6000ms));
    SessionSeen lost = seen_since(from);
    EXPECT_FALSE(lost.connected.front()) << "not live first";
    if (!c.reconnects) {
      EXPECT_THAT(lost.connected, Not(Contains(true)));
      EXPECT_EQ(lost.status_text, kBrokerLostText);
      ASSERT_TRUE(call("connect_broker").ok);
    }
    goes_live(subscribed, from);
  }
}

// The platform takes the depth but refuses the time and sales (HTTP 403): the session's prints
// will never come, and the trader reads the platform's words for it, as for a refused depth.
// Taking the depth alone and saying nothing leaves an empty tape that reads as a quiet market.
TEST_F(DxTradeThroughTheApp, ARefusedTimeAndSalesSubscriptionIsShownInThePlatformsWords) {
  state_->config.lock_blocking()->l2.market_data_source = "broker";
  const std::string words = "Time and sales is not permitted for this account";
  fake_.set_reply("PUT", "/api/timeandsale", reply_with(403, nlohmann::json{{"message", words}}.dump()));
  auto told = [&] {
    for (const auto& e : shell_->events())
      if (e.payload.find(words) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(call("connect_broker").ok);
  auto started = call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}});
  ASSERT_TRUE(started.ok) << started.payload;
  ASSERT_TRUE(wait_until([&] { return !fake_.requests_to("/api/timeandsale").empty(); }, scaled(5000ms)));
  // The depth comes and the session goes live; the prints' refusal must be on screen by then.
  fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":10,"size":100}],"asks":[{"price":10.5,"size":5}]}])");
  EXPECT_TRUE(wait_until(told, scaled(3000ms))) << "the platform's refusal of the prints was never shown";
  fake_.clear_reply("PUT", "/api/timeandsale");
  ASSERT_TRUE(call("disconnect_l2").ok);
}

// The platform refuses the depth (HTTP 403): the trader reads its words, cleaned, in the depth
// status, never a live flag, and the depth is asked for again no sooner than every five seconds
// until the platform takes it; its first depth then makes the session live.
TEST_F(DxTradeThroughTheApp, ARefusedBrokerDepthIsShownAndAskedAgainAtItsPace) {
  state_->config.lock_blocking()->l2.market_data_source = "broker";
  const std::string words = "Market depth is not permitted\a for this account " + std::string(400, 'x');
  fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, nlohmann::json{{"message", words}}.dump()));
  // When the platform got each subscription of AAPL's depth.
  auto depth_asks = [&] {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& r : fake_.requests_to("/api/marketdepth"))
      if (r.body.find(R"("symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"})") != std::string::npos)
        at.push_back(r.arrived);
    return at;
  };
  auto depth_requests = [&] { return depth_asks().size(); };
  auto last_status = [&]() -> std::optional<std::string> {
    std::optional<std::string> text;
    for (const auto& e : shell_->events())
      if (e.event == "depth-status") text = nlohmann::json::parse(e.payload).get<std::string>();
    return text;
  };
  auto ever_live = [&] {
    for (const auto& e : shell_->events())
      if (e.event == "l2-connection-status" && nlohmann::json::parse(e.payload).at("connected").get<bool>()) return true;
    return false;
  };
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}}).ok);
  const std::string refused = std::string(kBrokerDepthRefusedText) + ": Market depth is not permitted";
  ASSERT_TRUE(wait_until([&] { return last_status().value_or("").starts_with(refused); }, scaled(5000ms)));
  const std::string shown = *last_status();
  EXPECT_NE(shown.find("Market depth is not permitted\\x07 for this account"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\a'), std::string::npos) << "a control character shown raw";
  EXPECT_LT(shown.size(), refused.size() + 2 * text::kPeerTextLimit) << "the platform's text is cut";
  EXPECT_FALSE(ever_live());

  // Asked again, at its pace: the gaps between the asks the platform got are never shorter than
  // the pause.
  const std::size_t first = depth_requests() - 1;  // the ask refused above
  ASSERT_TRUE(wait_until([&] { return depth_requests() >= first + 3; }, scaled(14000ms)))
      << "the refused depth was not asked for again";
  const auto asks = depth_asks();
  std::size_t seen = asks.size();
  for (std::size_t i = first + 1; i < asks.size(); ++i) EXPECT_GE(asks[i] - asks[i - 1], kBrokerDepthRetry) << i;
  EXPECT_FALSE(ever_live());

  // The platform takes it: waiting for the depth, then live with it.
  fake_.clear_reply("PUT", "/api/marketdepth");
  ASSERT_TRUE(wait_until([&] { return last_status() == std::string(kBrokerWaitingText) || depth_requests() > seen; },
                         scaled(8000ms)));
  fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},"bids":[{"price":10,"size":100}],"asks":[{"price":10.5,"size":5}]}])");
  ASSERT_TRUE(wait_until([&] { return ever_live(); }, scaled(5000ms)));
  EXPECT_EQ(last_status(), "");
  const std::size_t asked = depth_requests();
  std::this_thread::sleep_for(kBrokerDepthRetry + 500ms);
  EXPECT_EQ(depth_requests(), asked) << "asked again once live";
  ASSERT_TRUE(call("disconnect_l2").ok);
}

// ---- the order log -------------------------------------------------------------------------------

// One ORDERS message from the platform: order `id` (chain "<prefix><id>") at `version`.
std::string order_message(const std::string& prefix, int id, int version, const char* status = "WORKING") {
  return R"([{"orderChainId":")" + prefix + std::to_string(id) + R"(","orderId":)" + std::to_string(id) +
         R"(,"version":)" + std::to_string(version) +
         R"(,"instrument":"AAPL","side":"BUY","type":"LIMIT","quantity":5,"limitPrice":10.5,"status":")" + status +
         R"("}])";
}

// Rows in the order log whose chain id begins with `prefix`; -1 while the file cannot be read.
long logged_rows(const std::string& prefix) {
  const auto path = order_log_path();
  if (!path || !std::filesystem::exists(*path)) return -1;
  std::string error;
  auto db = open_sqlite_for_test(*path, SQLITE_OPEN_READONLY, error);
  if (!db) return -1;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM orders WHERE order_chain_id LIKE ?1", -1, &raw, nullptr) !=
      SQLITE_OK)
    return -1;
  SqliteStatement count(raw);
  const std::string like = prefix + "%";
  sqlite3_bind_text(count.get(), 1, like.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : -1;
}

// The rows the order log holds for one order chain, oldest first, each column as text ("NULL" for
// NULL), from a query whose one parameter is the chain; empty while the file cannot be read.
std::vector<std::vector<std::string>> chain_rows(const char* query, const std::string& chain) {
  const auto path = order_log_path();
  if (!path || !std::filesystem::exists(*path)) return {};
  std::string error;
  auto db = open_sqlite_for_test(*path, SQLITE_OPEN_READONLY, error);
  if (!db) return {};
  std::string sql = query;
  std::string quoted = "'";
  for (char c : chain) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  sql.replace(sql.find("?1"), 2, quoted + "'");
  return testing_support::rows_of(db.get(), sql);
}

// The statuses the order log holds for one order, oldest first; empty while the file cannot be read.
std::vector<std::string> logged_statuses(const std::string& chain) {
  std::vector<std::string> out;
  for (auto& row : chain_rows("SELECT status FROM orders WHERE order_chain_id = ?1 ORDER BY rowid", chain))
    out.push_back(row[0] == "NULL" ? "" : row[0]);
  return out;
}

// What the platform sends when a refresh asks for the day's orders is the account's whole list:
// an order it no longer lists and never finished is not shown as working in any window (nor to a
// page loaded again) but with an unknown outcome, and the order log gets that. An order the platform
// accepted while its list was on the way stays, and a final status that comes later is shown. A
// slow platform's list, with an order moving before it comes, marks only the order it left out.
TEST_F(DxTradeThroughTheApp, TheRefreshListingIsTheTruthForOpenOrders) {
  using nlohmann::json;
  auto order = [](int id, const std::string& status, int filled = 0) {
    return json{{"orderId", id},
                {"orderChainId", "listed-" + std::to_string(id)},
                {"status", status},
                {"instruments", {{"AAPL", 1}}},
                {"quantity", 10},
                {"filledQuantity", filled},
                {"remainingQuantity", 10 - filled},
                {"finalStatus", status != "WORKING"}};
  };
  std::mutex script_mutex;
  std::vector<std::string> history_frames;  // what the platform sends when asked for the day's orders
  auto answer_history_with = [&](const std::vector<json>& messages) {
    std::lock_guard lock(script_mutex);
    history_frames.clear();
    for (const auto& m : messages) history_frames.push_back(atmosphere_frame({ws_message("ORDERS", m.dump(), "ACC-1")}));
  };
  fake_.order_history = [&](const std::string&) {
    std::lock_guard lock(script_mutex);
    return history_frames;
  };
  fake_.snapshot = [&](const std::string& account, int) {
    auto frames = fake_.default_snapshot(account);
    frames.push_back(atmosphere_frame(
        {ws_message("ORDERS", json::array({order(1, "WORKING"), order(2, "WORKING", 4)}).dump(), account)}));
    return frames;
  };
  auto refresh = [&] { EXPECT_EQ(call("refresh").payload, "null"); };
  run_steps({
      {"connect, the platform sending no list", [&] { ASSERT_TRUE(call("connect_broker").ok); },
       {"listed-1 WORKING", "listed-2 WORKING filled 4"}},
      {"dropped while working",
       [&] {
         answer_history_with({json::array({order(2, "WORKING", 4)})});
         refresh();
       },
       {"listed-1 OUTCOME UNKNOWN", "listed-2 WORKING filled 4"}},
      {"dropped after a partial fill",
       [&] {
         answer_history_with({json::array()});
         refresh();
       },
       {"listed-1 OUTCOME UNKNOWN", "listed-2 OUTCOME UNKNOWN filled 4"}},
      {"accepted while the list was on its way",
       [&] {
         answer_history_with({json::array({order(3, "WORKING")}), json::array()});
         refresh();
       },
       {"listed-1 OUTCOME UNKNOWN", "listed-2 OUTCOME UNKNOWN filled 4", "listed-3 WORKING"}},
      {"a final status after the refresh",
       [&] { fake_.push_message("ORDERS", json::array({order(1, "CANCELED")}).dump(), "ACC-1"); },
       {"listed-1 CANCELED", "listed-2 OUTCOME UNKNOWN filled 4", "listed-3 WORKING"}},
      {"two more orders", [&] { fake_.push_message("ORDERS", json::array({order(4, "WORKING"), order(5, "WORKING")}).dump(), "ACC-1"); },
       {"listed-1 CANCELED", "listed-2 OUTCOME UNKNOWN filled 4", "listed-3 WORKING", "listed-4 WORKING",
        "listed-5 WORKING"}},
      // The platform slow: its reply comes 3 s after the request. Meanwhile one order moves on the
      // stream, and only then the list comes, naming an order as it is held and leaving out one
      // that has not moved since the request.
      {"a held answer, an update before the list",
       [&] {
         answer_history_with({});
         FakeReply held = reply_with(200, "{}");
         held.delay = 3000ms;
         fake_.fail_next("POST", "/api/orders/historyToOrders", held);
         const auto asked = fake_.requests_to("/api/orders/historyToOrders").size();
         auto refreshed = std::async(std::launch::async, [&] { return call("refresh"); });
         ASSERT_TRUE(fake_.wait_until([&] { return fake_.requests_to("/api/orders/historyToOrders").size() > asked; },
                                      scaled(5000ms)));
         fake_.push_message("ORDERS", json::array({order(4, "WORKING", 2)}).dump(), "ACC-1");
         ASSERT_TRUE(wait_until([&] { return order_rows(last_event("state-update")).size() == 5 &&
                                            order_rows(last_event("state-update"))[3] == "listed-4 WORKING filled 2"; },
                                scaled(5000ms)));
         fake_.push_message("ORDERS", json::array({order(3, "WORKING")}).dump(), "ACC-1");
         EXPECT_EQ(refreshed.get().payload, "null");
       },
       {"listed-1 CANCELED", "listed-2 OUTCOME UNKNOWN filled 4", "listed-3 WORKING", "listed-4 WORKING filled 2",
        "listed-5 OUTCOME UNKNOWN"}},
      // The reply at once, the list only well after it: the listing waits for it, and until it
      // comes nothing is marked.
      {"a list that comes long after the reply",
       [&] {
         fake_.push_message("ORDERS", json::array({order(6, "WORKING"), order(7, "WORKING")}).dump(), "ACC-1");
         ASSERT_TRUE(wait_until([&] { return order_rows(last_event("state-update")).size() == 7; }, scaled(5000ms)));
         answer_history_with({});
         refresh();
         std::this_thread::sleep_for(2500ms);
         EXPECT_EQ(order_rows(last_event("state-update")).back(), "listed-7 WORKING");
         fake_.push_message("ORDERS", json::array({order(3, "WORKING"), order(4, "WORKING", 2), order(6, "WORKING")}).dump(),
                            "ACC-1");
       },
       {"listed-1 CANCELED", "listed-2 OUTCOME UNKNOWN filled 4", "listed-3 WORKING", "listed-4 WORKING filled 2",
        "listed-5 OUTCOME UNKNOWN", "listed-6 WORKING", "listed-7 OUTCOME UNKNOWN"}},
  }, order_rows);
  // No window was ever told a live order's outcome is unknown.
  for (const auto& e : shell_->events()) {
    if (e.event != "state-update") continue;
    for (const auto& row : order_rows(e.payload)) {
      if (row.starts_with("listed-3") || row.starts_with("listed-4") || row.starts_with("listed-6")) {
        EXPECT_EQ(row.find("OUTCOME UNKNOWN"), std::string::npos) << row;
      }
    }
  }
  const std::map<std::string, Rows> logged = {{"listed-1", {"WORKING", "OUTCOME UNKNOWN", "CANCELED"}},
                                              {"listed-2", {"WORKING", "OUTCOME UNKNOWN"}},
                                              {"listed-3", {"WORKING"}},
                                              {"listed-4", {"WORKING", "WORKING"}},
                                              {"listed-5", {"WORKING", "OUTCOME UNKNOWN"}},
                                              {"listed-6", {"WORKING"}},
                                              {"listed-7", {"WORKING", "OUTCOME UNKNOWN"}}};
  for (const auto& [chain, statuses] : logged) {
    wait_until([&] { return logged_statuses(chain) == statuses; }, scaled(5000ms));
    EXPECT_EQ(logged_statuses(chain), statuses) << chain;
  }
}

// Each row the order log holds for the chain, oldest first, as "STATUS vN" ("STATUS own" for a row
// that stands on its own, without a version in its column), and the version raw_json holds.
std::vector<std::string> logged_history(const std::string& chain) {
  std::vector<std::string> out;
  for (auto& row : chain_rows("SELECT status, version, json_extract(raw_json, '$.version') FROM orders "
                              "WHERE order_chain_id = ?1 ORDER BY id",
                              chain))
    out.push_back(row[0] + (row[1] == "NULL" ? " own" : " v" + row[1]) + " (" + row[2] + ")");
  return out;
}

// An order the platform no longer lists is shown with an unknown outcome, keeping its version. The
// order log keeps its whole history as it happened: the working row stays, the unknown outcome is a
// row of its own, and so is the order's return when the platform names it again, before its fill.
TEST_F(DxTradeThroughTheApp, AnOrderShownUnknownKeepsItsWholeHistoryInTheLog) {
  using nlohmann::json;
  auto order = [](int version, const std::string& status, int filled = 0) {
    return json{{"orderId", 4711},
                {"orderChainId", "kept-4711"},
                {"version", version},
                {"status", status},
                {"instruments", {{"AAPL", 1}}},
                {"quantity", 10},
                {"filledQuantity", filled},
                {"remainingQuantity", 10 - filled},
                {"finalStatus", status == "FILLED"}};
  };
  std::mutex script_mutex;
  std::vector<std::string> history_frames;
  fake_.order_history = [&](const std::string&) {
    std::lock_guard lock(script_mutex);
    return history_frames;
  };
  fake_.snapshot = [&](const std::string& account, int) {
    auto frames = fake_.default_snapshot(account);
    frames.push_back(atmosphere_frame({ws_message("ORDERS", json::array({order(1, "WORKING")}).dump(), account)}));
    return frames;
  };
  run_steps({
      {"connect", [&] { ASSERT_TRUE(call("connect_broker").ok); }, {"kept-4711 WORKING"}},
      {"the platform's list leaves it out",
       [&] {
         {
           std::lock_guard lock(script_mutex);
           history_frames = {atmosphere_frame({ws_message("ORDERS", json::array().dump(), "ACC-1")})};
         }
         EXPECT_EQ(call("refresh").payload, "null");
       },
       {"kept-4711 OUTCOME UNKNOWN"}},
      {"named again as it was",
       [&] { fake_.push_message("ORDERS", json::array({order(1, "WORKING")}).dump(), "ACC-1"); },
       {"kept-4711 WORKING"}},
      {"filled", [&] { fake_.push_message("ORDERS", json::array({order(2, "FILLED", 10)}).dump(), "ACC-1"); },
       {"kept-4711 FILLED filled 10"}},
  }, order_rows);
  const std::vector<std::string> history = {"WORKING v1 (1)", "OUTCOME UNKNOWN own (1)", "WORKING own (1)",
                                            "FILLED v2 (2)"};
  wait_until([&] { return logged_history("kept-4711") == history; }, scaled(5000ms));
  EXPECT_EQ(logged_history("kept-4711"), history);
  // The day's orders read back from the log: every row, newest first.
  auto day = call("get_session_orders");
  ASSERT_TRUE(day.ok) << day.payload;
  std::vector<std::string> statuses;
  for (const auto& o : nlohmann::json::parse(day.payload)) statuses.push_back(o.value("status", ""));
  EXPECT_EQ(statuses, (std::vector<std::string>{"FILLED", "WORKING", "OUTCOME UNKNOWN", "WORKING"}));
}

// A window that stops taking events (a page hung, a reader of the driver's output that stopped
// reading) costs that window only. With every event to it held, and the order log kept from its
// file for a while by another program (so that it has trouble to tell the window of, which it
// cannot), a burst of order updates still reaches the file as soon as the file is free, and the
// stream goes on taking the platform's messages.
TEST_F(DxTradeThroughTheApp, AWindowThatStopsTakingEventsNeverHoldsTheOrderLog) {
  constexpr int kListed = 1000;
  constexpr int kUpdates = 5000;
  fake_.open_orders = kListed;
  ASSERT_TRUE(call("connect_broker").ok);
  const auto db = *order_log_path();
  ASSERT_TRUE(poll_until([&] { return testing_support::logged_order_rows(db) >= kListed; }, 20000ms, 10ms));
  std::string error;
  auto holder = open_sqlite_for_test(db, SQLITE_OPEN_READWRITE, error);
  ASSERT_TRUE(holder) << error;
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The events the window never took; shared with the emitting threads, which outlive the wait.
  struct Held {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> events;
  };
  auto stuck = std::make_shared<Held>();
  shell_->set_emit_observer([stuck](const shell::EmittedEvent& e) {
    {
      std::lock_guard lock(stuck->mutex);
      stuck->events.push_back(e.event);
    }
    (void)stuck->released.wait_for(std::chrono::seconds(60));  // the page takes nothing more
  });
  const auto read = testing_support::push_order_burst(fake_, "ACC-1", kUpdates, kListed, 1000ms, scaled(20000ms));
  EXPECT_FALSE(fake_.pongs().empty()) << "the stream stopped taking the platform's messages";
  // A second of trouble is told to the windows: the writer has had its word for the window that
  // takes nothing (the word itself waits behind the events held before it).
  std::this_thread::sleep_until(read + 1500ms);
  ASSERT_EQ(sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  holder.reset();
  const auto freed = std::chrono::steady_clock::now();
  const bool written = poll_until([&] { return testing_support::logged_order_rows(db) >= kListed + kUpdates; },
                                  scaled(5000ms), 5ms);
  const auto after = std::chrono::steady_clock::now() - freed;
  {
    std::lock_guard lock(stuck->mutex);
    EXPECT_FALSE(stuck->events.empty()) << "no event was held: the test shows nothing";
  }
  stuck->release.set_value();
  shell_->set_emit_observer(nullptr);  // once every held event has gone
  ASSERT_TRUE(written) << testing_support::logged_order_rows(db) - kListed << " of " << kUpdates
                       << " rows written " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
                       << " ms after the file was free (" 
                       << std::chrono::duration_cast<std::chrono::milliseconds>(freed - read).count()
                       << " ms after the burst was read)";
}

// A cancel or a close the platform accepted is not yet done: every window keeps showing the order
// working, and the position held, until the platform reports the cancelled order, or the close's
// order filled and the position gone, on its stream, however late that comes.
TEST_F(DxTradeThroughTheApp, ACancelOrCloseIsShownOnceThePlatformReportsIt) {
  // The orders placed here and the positions: "chain-1 WORKING", "position AAPL 100".
  auto shown = [](const std::string& payload) {
    Rows rows;
    for (auto& row : order_rows(payload))
      if (row.starts_with("chain-") || row.starts_with("close-")) rows.push_back(row);
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("state")) return rows;
    for (const auto& p : parsed["state"].value("positions", nlohmann::json::array()))
      rows.push_back("position " + p.value("symbol", std::string("?")) + " " +
                     std::to_string(p.value("quantity", nlohmann::json(0)).get<int>()));
    return rows;
  };
  run_steps({
      {"connect", [&] { ASSERT_TRUE(call("connect_broker").ok); }, {"position AAPL 100"}},
      {"an order placed",
       [&] {
         auto r = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                       {"price", 10.5}, {"tif", "DAY"}});
         ASSERT_TRUE(r.ok) << r.payload;
       },
       {"chain-1 WORKING", "position AAPL 100"}},
      {"its cancel accepted, the platform's report of it late",
       [&] {
         fake_.hold_order_updates = true;
         auto r = call("cancel_order", {{"orderChainId", "chain-1"}});
         ASSERT_TRUE(r.ok) << r.payload;
         // The cancel is under way until the platform reports the order finished: a second
         // Cancel meanwhile is not sent.
         auto again = call("cancel_order", {{"orderChainId", "chain-1"}});
         EXPECT_FALSE(again.ok);
         EXPECT_EQ(again.payload, "BUY 10 AAPL LIMIT @ 10.5 is already being cancelled");
         EXPECT_EQ(fake_.requests_to("/api/orders/cancel").size(), 1u);
       },
       {"chain-1 WORKING", "position AAPL 100"}},
      {"the platform reports it cancelled", [&] { fake_.release_order_updates(); },
       {"chain-1 CANCELED", "position AAPL 100"}},
      {"a close accepted, the platform's report of it late",
       [&] {
         ASSERT_TRUE(fake_.wait_until([&] { return !fake_.hold_order_updates; }, scaled(5000ms)));
         fake_.hold_order_updates = true;
         auto r = call("close_position", {{"positionCode", "P-ACC-1"}, {"symbol", "AAPL"}});
         ASSERT_TRUE(r.ok) << r.payload;
       },
       {"chain-1 CANCELED", "position AAPL 100"}},
      {"the platform reports the close's order filled and the position gone", [&] { fake_.release_order_updates(); },
       {"chain-1 CANCELED", "close-1 COMPLETED filled 100"}},
  }, shown);
}

// Order updates the platform pushed that the stream had not yet taken from the back end's channel
// when the trader disconnects: the stream is held at the order log while a burst of versions comes
// in, the session has read all of it (the platform's Ping sent after the burst is answered), and
// only then is the connection closed. Every version is in the file once the command has answered.
TEST_F(DxTradeThroughTheApp, OrderUpdatesQueuedAtADisconnectAreAllInTheFile) {
  constexpr int kOrders = 100;
  constexpr int kVersions = 5;
  ASSERT_TRUE(call("connect_broker").ok);
  auto stop = *state_->broker_stream_stop.lock_blocking();
  ASSERT_TRUE(stop);
  std::optional<decltype(state_->order_log_tx.lock_blocking())> held(state_->order_log_tx.lock_blocking());
  for (int v = 1; v <= kVersions; ++v)
    for (int i = 0; i < kOrders; ++i)
      fake_.push_message("ORDERS", order_message("queued-", 7000 + i, v, v == kVersions ? "COMPLETED" : "WORKING"),
                         "ACC-1");
  fake_.ping("after the burst");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto pongs = fake_.pongs();
        return std::find(pongs.begin(), pongs.end(), "after the burst") != pongs.end();
      },
      scaled(20000ms)))
      << "the session did not read the burst";
  auto answer = std::async(std::launch::async, [&] { return call("disconnect_broker"); });
  ASSERT_TRUE(wait_until([&] { return stop->load(); }, scaled(10000ms))) << "the connection was not being closed";
  held.reset();  // the stream goes on, with nearly the whole burst still in its channel
  ASSERT_TRUE(answer.get().ok);
  EXPECT_EQ(logged_rows("queued-"), kOrders * kVersions);
}

constexpr const char* kSmallFsVar = "CORVEX_ORDER_LOG_SMALL_FS";
constexpr const char* kSmallFsFaultVar = "CORVEX_ORDER_LOG_SMALL_FS_FAULT";

// The child's half of the test below: the configuration folder is a 16 MB tmpfs of this process's
// own. With a connection writing to it, the file system is filled up ("full"), or made read-only
// between two connections ("read-only"); the platform pushes 1,300 order updates meanwhile.
TEST_F(DxTradeThroughTheApp, ChildOrderLogOnASmallFileSystem) {
  const char* root_text = std::getenv(kSmallFsVar);
  const char* fault_text = std::getenv(kSmallFsFaultVar);
  if (root_text == nullptr || fault_text == nullptr) GTEST_SKIP() << "runs as the child of OrderLogOnASmallFileSystem";
  const std::filesystem::path root = root_text;
  const std::string fault = fault_text;
  env_.set("XDG_CONFIG_HOME", root.string());
  ASSERT_TRUE(call("connect_broker").ok);
  for (int i = 0; i < 10; ++i) fake_.push_message("ORDERS", order_message("before-", i, 1), "ACC-1");
  ASSERT_TRUE(wait_until([] { return logged_rows("before-") == 10; }, scaled(10000ms)));

  if (fault == "full") {
    ASSERT_GT(testing_support::fill_disk(root / "filler"), 0u);
  } else {
    // A file system with a file open for writing cannot be made read-only: the first connection's
    // writer closes the file as that connection ends.
    ASSERT_TRUE(call("disconnect_broker").ok);
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(call("connect_broker").ok);
  }
  constexpr int kRows = 1300;
  for (int i = 0; i < kRows; ++i) fake_.push_message("ORDERS", order_message("during-", 1000 + i, 1), "ACC-1");

  // The trader is told, with the connection's status: connected, the log cannot write, the rows wait.
  // The bounds are for a machine busy with other tests: taking in the 1,300 updates takes seconds
  // alone and several times that beside them.
  nlohmann::json shown;
  const bool told = wait_until(
      [&] {
        shown = nlohmann::json::parse(last_event("connection-status"), nullptr, false);
        return shown.is_object() && shown.contains("order_log") && shown["order_log"].value("ok", true) == false &&
               shown["order_log"].value("waiting", 0) >= kRows;
      },
      scaled(60000ms));
  ASSERT_TRUE(told) << last_event("connection-status");
  EXPECT_EQ(shown["connected"], true);
  EXPECT_EQ(shown["status"], "dxTrade: Connected");
  const std::string error = shown["order_log"].value("error", "");
  // SQLite's own words: "database or disk is full"; a read-only folder already fails the opening,
  // and the trader is told which folder and why.
  if (fault == "full") {
    EXPECT_THAT(error, HasSubstr("database or disk is full"));
  } else {
    EXPECT_THAT(error, HasSubstr("unable to open database file"));
    EXPECT_THAT(error, HasSubstr("the folder " + (root / "corvex2").string() + " is on a read-only file system"));
  }
  EXPECT_EQ(shown["order_log"]["lost"], 0);
  EXPECT_LE(logged_rows("during-"), 0) << "none written (a read-only file in WAL mode cannot even be read)";

  // Space, or write access, comes back: every row goes in and the word is taken back.
  if (fault == "full")
    std::filesystem::remove(root / "filler");
  else
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  EXPECT_TRUE(wait_until([] { return logged_rows("during-") == kRows; }, scaled(60000ms))) << logged_rows("during-");
  EXPECT_TRUE(wait_until([&] { return last_event("connection-status") == kConnected; }, scaled(10000ms)))
      << last_event("connection-status");
  ASSERT_TRUE(call("disconnect_broker").ok);
  EXPECT_EQ(logged_rows("before-"), 10);
  EXPECT_EQ(logged_rows("during-"), kRows);
}

// The order log on a file system that fails under it: a tmpfs of 16 MB, mounted in a namespace of
// the child's own so that nothing of it reaches the host, filled up while a connection writes to
// it, or made read-only. The error is shown to the trader and every row is written once it clears.
TEST(OrderLogOnASmallFileSystem, TheTraderSeesTheErrorAndEveryRowIsWrittenOnceItClears) {
  for (const char* fault : {"full", "read-only"}) {
    SCOPED_TRACE(fault);
    testing_support::TempDir dir;
    const auto root = dir / "fs";
    std::filesystem::create_directories(root);
    testing_support::TestChild child("DxTradeThroughTheApp.ChildOrderLogOnASmallFileSystem",
                                     {{kSmallFsVar, root.string()}, {kSmallFsFaultVar, fault}}, dir / "output.txt",
                                     testing_support::PrivateTmpfs{root, "size=16m"});
    if (!child.started()) GTEST_SKIP() << "needs a mount namespace and a tmpfs of its own: " << child.why_not_started();
    const auto status = child.wait_for(scaled(180000ms));
    const std::string output = child.output();
    ASSERT_TRUE(status) << "the child did not end in time:\n" << output;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    EXPECT_THAT(output, HasSubstr("[       OK ] DxTradeThroughTheApp.ChildOrderLogOnASmallFileSystem")) << output;
  }
}

// The platform refuses an account switch with its own words. The trader reads those words, not the
// transport's account of the exchange (status line, address, raw body).
TEST_F(DxTradeThroughTheApp, ARefusedAccountSwitchShowsThePlatformsWords) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(connection_status(1), kConnected);
  fake_.set_reply("POST", "/api/accounts/switch",
                  reply_with(403, nlohmann::json{{"message", "Account ACC-2 is suspended"}}.dump()));
  auto r = call("switch_account", {{"accountId", "ACC-2"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("Account ACC-2 is suspended"));
  EXPECT_THAT(r.payload, Not(HasSubstr("HTTP 403 from http"))) << "the transport's wording, with the address";
  EXPECT_THAT(r.payload, Not(HasSubstr("failed"))) << "a refusal is no failure";
}

// From here on every new socket's snapshot lists the order "chain-1" (BUY 100 AAPL LIMIT @ 10.5)
// still working, under the request id it carried.
void list_still_working_in_snapshots(FakeDxTrade& fake, const std::string& request_id) {
  const nlohmann::json still_working = {
      {"orderId", 1}, {"orderChainId", "chain-1"}, {"clientOrderId", request_id}, {"version", 1},
      {"type", "LIMIT"}, {"status", "WORKING"}, {"instruments", {{"AAPL", 1}}}, {"quantity", 100},
      {"filledQuantity", 0}, {"remainingQuantity", 100}, {"limitPrice", 10.5}, {"timeInForce", "DAY"},
      {"finalStatus", false},
      {"legs", nlohmann::json::array({{{"instrument", "AAPL"}, {"positionEffect", "OPENING"}, {"legRatio", 1},
                                       {"quantity", 100}, {"filledQuantity", 0}, {"remainingQuantity", 100},
                                       {"price", 10.5}}})}};
  fake.snapshot = [&fake, still_working](const std::string& account, int) {
    auto frames = fake.default_snapshot(account);
    frames.push_back(
        atmosphere_frame({ws_message("ORDERS", nlohmann::json::array({still_working}).dump(), account)}));
    return frames;
  };
}

// The platform turns the login down: the trader reads the platform's own words (its JSON's message,
// else its status and the start of its answer), not the transport's account of the exchange (the
// address, the raw or re-indented body).
TEST_F(DxTradeThroughTheApp, ARefusedLoginShowsThePlatformsWords) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* words;  // what the trader must read
  };
  const Case cases[] = {
      {"turned down in a 200 answer",
       reply_with(200, R"({"loginInfoTO":{"message":"Invalid credentials","successful":false}})"),
       "Invalid credentials"},
      {"401 with the platform's message", reply_with(401, R"({"message":"Invalid username or password"})"),
       "Invalid username or password"},
      {"403 page of a gateway", reply_with(403, "<html><body><h1>403 Forbidden</h1></body></html>", {{"Content-Type", "text/html"}}),
       "403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fail_next("POST", "/api/auth/login", c.reply);
    auto r = call("connect_broker");
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.payload, HasSubstr(c.words));
    EXPECT_THAT(r.payload, Not(HasSubstr("from http"))) << "the transport's wording, with the address";
    EXPECT_THAT(r.payload, Not(HasSubstr("HTTP error"))) << "the transport's wording";
    EXPECT_THAT(r.payload, Not(HasSubstr("loginInfoTO"))) << "the platform's answer as JSON";
  }
}

// An unanswered order the platform lists as working under its request id holds the same order back
// while it works, and a reconnect that lists it as still working keeps holding it.
TEST_F(DxTradeThroughTheApp, AReconnectKeepsHoldingAnUnknownOrderThatStillWorks) {
  ASSERT_TRUE(call("connect_broker").ok);
  fake_.fail_next("POST", "/api/orders/single", act_then_hang_up());
  const nlohmann::json same = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100},
                               {"price", 10.5}, {"tif", "DAY"}};
  auto r = call("place_order", same);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(fake_.orders_placed(), 1);
  const std::vector<std::string> working = {"chain-1 WORKING"};
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == working; }))
      << last_event("state-update");
  EXPECT_FALSE(call("place_order", same).ok) << "held while it works";
  // The connection is made again; the platform lists the same order, still working, under the
  // request's id as it did before.
  const auto sent = nlohmann::json::parse(fake_.requests_to("/api/orders/single").at(0).body);
  list_still_working_in_snapshots(fake_, sent.value("requestId", ""));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == working; }))
      << last_event("state-update");
  auto again = call("place_order", same);
  EXPECT_FALSE(again.ok) << "the same order went again while the first still works";
  EXPECT_EQ(again.payload,
            "The same order is working at the broker: BUY 100 AAPL LIMIT @ 10.5 (not sent again until it is finished or "
            "cancelled)");
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 1u);
}

// The stream ends while an order is on its way, the trader connects again at once, and only then
// does the order's request end without an answer. The new connection's list names the order under
// the request's id, still working: the unknown order is that order, and the same order is held
// back while it works, as it is when the answer comes before the reconnect.
TEST_F(DxTradeThroughTheApp, AnOrderUnansweredUntilAfterAReconnectIsHeldWhileThePlatformListsItWorking) {
  // Room for the reconnect below before the order's request gives up waiting.
  timings_.http.timeout = scaled(std::chrono::milliseconds(3000));
  ASSERT_TRUE(call("connect_broker").ok);
  // The platform takes the order and answers nothing.
  FakeReply taken_no_answer;
  taken_no_answer.act_first = true;
  taken_no_answer.silent = true;
  fake_.fail_next("POST", "/api/orders/single", taken_no_answer);
  const nlohmann::json same = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100},
                               {"price", 10.5}, {"tif", "DAY"}};
  std::atomic<bool> answered{false};
  Answer first;
  std::thread sending([&] {
    first = call("place_order", same);
    answered = true;
  });
  ASSERT_TRUE(fake_.wait_until([&] { return fake_.orders_placed() == 1; }, 5000ms));
  const auto sent = nlohmann::json::parse(fake_.requests_to("/api/orders/single").at(0).body);
  list_still_working_in_snapshots(fake_, sent.value("requestId", ""));
  fake_.close_socket();
  ASSERT_TRUE(wait_for_last("connection-status", kLost));
  ASSERT_TRUE(call("connect_broker").ok);
  ASSERT_FALSE(answered.load()) << "setup: the order was answered before the reconnect: " << first.payload;
  sending.join();
  EXPECT_FALSE(first.ok);
  EXPECT_THAT(first.payload, HasSubstr("check the orders before sending again"));
  const std::vector<std::string> working = {"chain-1 WORKING"};
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == working; }))
      << last_event("state-update");

  auto again = call("place_order", same);
  EXPECT_FALSE(again.ok) << "the same order went again while the first still works";
  EXPECT_EQ(fake_.requests_to("/api/orders/single").size(), 1u);
}

// A gateway in front of the platform that gives up waiting for it (504) passed the order on: the
// platform may act on it. That answer is no refusal of the platform's; the order's outcome is
// unknown, and the same order is held back.
TEST_F(DxTradeThroughTheApp, AGatewayTimeOutIsAnUnknownOutcomeNotARefusal) {
  ASSERT_TRUE(call("connect_broker").ok);
  fake_.fail_next("POST", "/api/orders/single",
                  reply_with(504, "<html><body><h1>504 Gateway Time-out</h1>The server didn't respond in time.</body></html>",
                             {{"Content-Type", "text/html"}}));
  const nlohmann::json same = {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 100},
                               {"price", 10.5}, {"tif", "DAY"}};
  auto r = call("place_order", same);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("check the orders before sending again")) << "shown: " << r.payload;
  EXPECT_THAT(r.payload, Not(HasSubstr("refused"))) << "shown: " << r.payload;
  EXPECT_TRUE(wait_for_last("state-update", R"("status":"OUTCOME UNKNOWN")", 3s)) << last_event("state-update");
  auto again = call("place_order", same);
  EXPECT_FALSE(again.ok) << "the same order went again: " << again.payload;
}

// The platform cancels the order but its answer to the cancel is lost. The platform's own list
// then reports the order cancelled: what became of the cancel is known, and no row goes on calling
// it unknown beside the cancelled order.
TEST_F(DxTradeThroughTheApp, ACancelOfUnknownOutcomeGoesOnceTheListShowsTheOrderCancelled) {
  ASSERT_TRUE(call("connect_broker").ok);
  auto placed = call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                     {"price", 10.5}, {"tif", "DAY"}});
  ASSERT_TRUE(placed.ok) << placed.payload;
  ASSERT_TRUE(wait_until([&] { return rows_of(last_event("state-update"), "AAPL") == std::vector<std::string>{"chain-1 WORKING"}; }))
      << last_event("state-update");
  fake_.fail_next("DELETE", "/api/orders/cancel", act_then_hang_up());
  auto r = call("cancel_order", {{"orderChainId", "chain-1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("check the orders before sending again"));
  const auto listed_cancelled = [&] {
    const auto rows = rows_of(last_event("state-update"), "AAPL");
    return std::find(rows.begin(), rows.end(), "chain-1 CANCELED") != rows.end();
  };
  ASSERT_TRUE(wait_until(listed_cancelled, 5s)) << last_event("state-update");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rows_of(last_event("state-update"), "AAPL"), std::vector<std::string>{"chain-1 CANCELED"})
      << "the cancel is still called unknown beside the cancelled order";
  EXPECT_EQ(unknown_row(last_event("state-update")), "") << "the cancel is still called unknown";
  EXPECT_EQ(unknown_row(call("get_trading_state").payload), "");
}

}  // namespace
}  // namespace corvex::testing
