// A close never reverses a position, whatever the broker's timing, and no order request the
// program would not send reaches a broker: through the application's own commands, against the
// fake platform and the fake TWS, which answer before they list, fill market orders at once and
// report positions only on their own schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/testing/app_fixture.h"
#include "app/trading/backend.h"
#include "app/trading/ibkr_app_test_support.h"
#include "app/trading/order_gate.h"
#include "core/ibkr/ibkr_broker.h"
#include "testing/dxtrade_test_support.h"
#include "testing/fake_tws.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Answer;

enum class Peer { DxTrade, Ibkr };
// How far the first request is when the close comes.
enum class Timing { Unanswered, AnsweredNotListed, Working, FilledPositionOld, PositionUpdated };
// What the first request is: a close of the whole position (the close hotkey, the X of either
// window's positions pane: all the same command), Close Half, the platform's own close of the
// position by its code, or a plain order of the reducing side.
enum class Path { Close, CloseHalf, CloseByCode, PlainOrder };

const char* name_of(Peer p) { return p == Peer::DxTrade ? "DxTrade" : "Ibkr"; }
const char* name_of(Timing t) {
  switch (t) {
    case Timing::Unanswered: return "Unanswered";
    case Timing::AnsweredNotListed: return "AnsweredNotListed";
    case Timing::Working: return "Working";
    case Timing::FilledPositionOld: return "FilledPositionOld";
    case Timing::PositionUpdated: return "PositionUpdated";
  }
  return "?";
}
const char* name_of(Path p) {
  switch (p) {
    case Path::Close: return "Close";
    case Path::CloseHalf: return "CloseHalf";
    case Path::CloseByCode: return "CloseByCode";
    case Path::PlainOrder: return "PlainOrder";
  }
  return "?";
}

constexpr double kHeld = 100;
constexpr double kPlain = 40;  // the plain order's size
constexpr const char* kDxAccount = "ACC-1";
constexpr const char* kTwsAccount = "DU111111";

ibkr::IbkrTimings tws_timings(Timing timing) {
  ibkr::IbkrTimings t = ibkr_app_timings();
  // Positions are polled every 10 s, as the program does: within a case they do not come, except
  // where the case waits for them (a short poll stands in for the 10 s).
  t.poll_period = timing == Timing::PositionUpdated ? 300ms : 10000ms;
  // The order stream looks for news this often when quiet: slow, the broker's answer to an order
  // comes well before the order is listed.
  t.order_idle = timing == Timing::AnsweredNotListed ? 1500ms : 5ms;
  return t;
}

class Peers : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
  }
  void TearDown() override {
    (void)call("disconnect_broker");
    install_backend_connector(nullptr);
    poll_until([&] { return state_.use_count() <= idle_holders_; }, 5s, 10ms);
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    dx_.reset();
    tws_.reset();
    AppFixture::TearDown();
  }

  // Connects to a fresh fake peer holding `held` AAPL on the account; `prepare` sets the platform
  // up before the connect, `prepare_tws` TWS.
  void connect(Peer peer, double held, Timing timing = Timing::Working,
               const std::function<void(FakeDxTrade&)>& prepare = nullptr,
               const std::function<void(FakeTwsScenario&)>& prepare_tws = nullptr) {
    peer_ = peer;
    if (peer == Peer::DxTrade) {
      dx_ = std::make_unique<FakeDxTrade>();
      if (prepare) prepare(*dx_);
      dx_->set_position(kDxAccount, "AAPL", held);
      dx_->positions_delay = 150ms;
      install_backend_connector([this](const Config&, const TransportFailed&) {
        return connect_fake(*dx_, paper_account(kDxAccount), dx_timings_);
      });
    } else {
      FakeTwsScenario s;
      s.accounts = {kTwsAccount};
      s.next_valid_id = 100;
      FakePosition p;
      p.position = amount_text(held);
      s.positions = {p};
      if (prepare_tws) prepare_tws(s);
      tws_ = std::make_unique<FakeTws>(s);
      {
        auto cfg = state_->config.lock_blocking();
        cfg->broker.broker_type = BrokerType::Ibkr;
        cfg->broker.gateway_address = tws_->address();
        cfg->broker.client_id = 4100;
      }
      install_backend_connector([t = tws_timings(timing)](const Config& c, const TransportFailed& f) {
        return ibkr::IbkrBroker::connect(c, t, f);
      });
    }
    auto r = call("connect_broker");
    ASSERT_TRUE(r.ok) << r.payload;
    ASSERT_EQ(shown_position(), held);
  }

  json state() {
    auto r = call("get_trading_state");
    return json::parse(r.payload, nullptr, false);
  }
  // The AAPL position the screen shows (0 when none is listed).
  double shown_position() {
    auto s = state();
    if (!s.contains("state") || !s["state"].is_object()) return std::nan("");
    for (const auto& p : s["state"].value("positions", json::array()))
      if (p.value("symbol", std::string()) == "AAPL") return p.value("quantity", 0.0);
    return 0;
  }
  // Whether an orders row of the screen satisfies `pred`.
  bool order_shown(const std::function<bool(const json&)>& pred) {
    auto s = state();
    if (!s.contains("state") || !s["state"].is_object()) return false;
    for (const auto& o : s["state"].value("orders", json::array()))
      if (pred(o)) return true;
    return false;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds within = scaled(6000ms)) {
    return poll_until(done, within, 10ms);
  }

  // Every share of AAPL that reached the peer on `side`: orders, and the platform's own closes of
  // a whole position (`held` each).
  double sent(const char* side, double held) {
    double total = 0;
    if (dx_) {
      for (const auto& r : dx_->requests_to("/api/orders/single")) {
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("orderSide", std::string()) == side)
          total += std::fabs(body.value("quantity", 0.0));
      }
      // The platform's own close of a position trades on the side that closes it.
      const bool closing_side = std::string_view(side) == (held > 0 ? "SELL" : "BUY");
      if (closing_side) total += std::fabs(held) * static_cast<double>(dx_->requests_to("/api/positions/close").size());
    }
    if (tws_)
      for (const auto& f : tws_->received(3))
        if (f.size() > 17 && f[16] == side) total += std::stod(f[17]);
    return total;
  }
  // Requests that reached the peer to trade or close.
  std::size_t requests_sent() {
    if (dx_)
      return dx_->requests_to("/api/orders/single").size() + dx_->requests_to("/api/prospectiveMetrics/orders/single").size() +
             dx_->requests_to("/api/positions/close").size();
    return tws_ ? tws_->received(3).size() : 0;
  }

  Peer peer_ = Peer::DxTrade;
  std::unique_ptr<FakeDxTrade> dx_;
  std::unique_ptr<FakeTws> tws_;
  // The platform is on loopback and sends its first frames at once: its first seconds are short.
  dxtrade::ConnectTimings dx_timings_ = [] {
    auto t = fast_timings();
    t.snapshot_window = 400ms;
    t.grace_window = 100ms;
    return t;
  }();
  dxtrade::testing::StderrCapture quiet_{false};
  long idle_holders_ = 0;
};

// ---- a close never reverses a position ---------------------------------------------------------

struct Case {
  Peer peer;
  Timing timing;
  Path path;
  double held;  // long or short
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(name_of(c.peer)) + "_" + (c.held > 0 ? "Long" : "Short") + "_" + name_of(c.path) + "_" +
         name_of(c.timing);
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (Peer peer : {Peer::DxTrade, Peer::Ibkr})
    for (double held : {kHeld, -kHeld})
      for (Path path : {Path::Close, Path::CloseHalf, Path::CloseByCode, Path::PlainOrder})
        for (Timing timing : {Timing::Unanswered, Timing::AnsweredNotListed, Timing::Working, Timing::FilledPositionOld,
                              Timing::PositionUpdated}) {
          // TWS has no close by position code; the platform's own close is a market order, never
          // left working.
          if (path == Path::CloseByCode && (peer == Peer::Ibkr || timing == Timing::Working)) continue;
          out.push_back(Case{peer, timing, path, held});
        }
  return out;
}

class CloseNeverReverses : public Peers, public ::testing::WithParamInterface<Case> {
 protected:
  // The first request, as the path makes it; at market unless it is to stay working.
  Answer first_request(const Case& c) {
    const bool working = c.timing == Timing::Working;
    const json price = working ? json(150.0) : json(nullptr);
    const std::string side = c.held > 0 ? "SELL" : "BUY";
    switch (c.path) {
      case Path::Close: return call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", price}});
      case Path::CloseHalf:
        return call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}, {"price", price}});
      case Path::CloseByCode:
        return call("close_position", {{"positionCode", std::string("P-") + kDxAccount}, {"symbol", "AAPL"}});
      case Path::PlainOrder:
        return call("place_order", {{"symbol", "AAPL"}, {"side", side}, {"orderType", working ? "LIMIT" : "MARKET"},
                                    {"quantity", kPlain}, {"price", price}, {"stopPrice", nullptr}, {"tif", "DAY"}});
    }
    return {};
  }
  const char* order_path(const Case& c) const {
    return c.path == Path::CloseByCode ? "/api/positions/close" : "/api/orders/single";
  }
  // The peer holds back its answer to the first request; true once the request has reached it.
  void hold_the_answer() {
    if (dx_) {
      FakeReply late;
      late.act_first = true;
      late.delay = scaled(1500ms);
      dx_->fail_next("POST", order_path(GetParam()), late);
    } else {
      tws_->update([](FakeTwsScenario& s) {
        s.on_message = [](FakeTwsSession&, const Fields& f) {
          if (f[0] == "3") std::this_thread::sleep_for(scaled(1500ms));
          return false;
        };
      });
    }
  }
  bool first_reached_peer() {
    return wait_for([&] { return dx_ ? !dx_->requests_to(order_path(GetParam())).empty() : !tws_->received(3).empty(); });
  }
  bool first_is_listed_finished() {
    return wait_for([&] {
      return order_shown([](const json& o) {
        const auto status = o.value("status", std::string());
        return status == "FILLED" || status == "COMPLETED";
      });
    });
  }
};

TEST_P(CloseNeverReverses, TheSharesSentNeverExceedThePosition) {
  const Case c = GetParam();
  connect(c.peer, c.held, c.timing);
  const char* closing = c.held > 0 ? "SELL" : "BUY";
  std::future<Answer> first;
  switch (c.timing) {
    case Timing::Unanswered:
      hold_the_answer();
      first = std::async(std::launch::async, [&] { return first_request(c); });
      ASSERT_TRUE(first_reached_peer());
      break;
    case Timing::AnsweredNotListed:
      if (dx_) dx_->hold_order_updates = true;
      break;
    case Timing::FilledPositionOld:
      if (dx_) dx_->hold_position_updates = true;
      break;
    default:
      break;
  }
  if (!first.valid()) {
    auto answer = first_request(c);
    ASSERT_TRUE(answer.ok) << answer.payload;
  }
  switch (c.timing) {
    case Timing::Working:
      ASSERT_TRUE(wait_for([&] {
        return order_shown([](const json& o) {
          const auto status = o.value("status", std::string());
          return status == "WORKING";
        });
      })) << state().dump();
      break;
    case Timing::FilledPositionOld:
      ASSERT_TRUE(first_is_listed_finished()) << state().dump();
      EXPECT_EQ(shown_position(), c.held);  // the screen still shows the whole position
      break;
    case Timing::PositionUpdated:
      ASSERT_TRUE(first_is_listed_finished()) << state().dump();
      ASSERT_TRUE(wait_for([&] { return shown_position() != c.held; })) << state().dump();
      if (!dx_) {
        // TWS's position answers carry no time: one asked before the fill was seen here may hold
        // the fill or not, so the close rightly counts the fill as leaving until an answer asked
        // after it. On a loaded machine the figure shown may be such an early answer; a refresh
        // asks after the fill.
        auto refreshed = call("refresh");
        ASSERT_TRUE(refreshed.ok) << refreshed.payload;
      }
      break;
    default:
      break;
  }

  // The close, while the first request is where the timing left it.
  auto second = call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", nullptr}});

  if (dx_) {
    if (dx_->hold_order_updates) dx_->release_order_updates();
    if (dx_->hold_position_updates) dx_->release_position_updates();
  }
  if (first.valid()) {
    auto answer = first.get();
    EXPECT_TRUE(answer.ok) << answer.payload;
  }
  // Everything that was sent has had time to arrive.
  std::this_thread::sleep_for(scaled(300ms));
  const double total = sent(closing, c.held);
  EXPECT_LE(total, std::fabs(c.held)) << "second close: " << second.payload;
  // Nothing is lost either: what the first request left is closed by the second, unless the
  // first is a close still on its way (its size is not known to be final until answered).
  const bool left_open = c.path == Path::CloseHalf && c.timing == Timing::Unanswered;
  EXPECT_EQ(total, left_open ? std::fabs(c.held) / 2 : std::fabs(c.held)) << "second close: " << second.payload;
  EXPECT_EQ(sent(c.held > 0 ? "BUY" : "SELL", c.held), 0);
}

INSTANTIATE_TEST_SUITE_P(Timings, CloseNeverReverses, ::testing::ValuesIn(all_cases()), case_name);

// ---- a close whose order the platform does not list ---------------------------------------------

// The platform took a close and does not list its order: its listing is late (the close filled, its
// news held back) or lost (the platform never made the order). However long that lasts, a second
// close does not close the position again; once the request has gone unlisted for the gate's bound
// the platform is asked for its orders, and a whole list of them without it frees the position.
TEST_F(Peers, ACloseThePlatformDoesNotListCountsUntilItsOrdersShowWhatBecameOfIt) {
  set_order_gate_bound_for_tests(500ms);
  struct Restore {
    ~Restore() { set_order_gate_bound_for_tests(0ms); }
  } restore;
  struct Case {
    const char* what;
    bool lost;  // the platform answered, and made no order; else it filled it and holds the news
  };
  for (const Case c : {Case{"late", false}, Case{"lost", true}}) {
    SCOPED_TRACE(c.what);
    // The day's orders, as the platform lists them when asked: none, when it made none; when its
    // news is held back, its list is too.
    connect(Peer::DxTrade, kHeld, Timing::Working, [&](FakeDxTrade& dx) {
      if (c.lost)
        dx.order_history = [](const std::string& account) {
          return std::vector<std::string>{atmosphere_frame({ws_message("ORDERS", "[]", account)})};
        };
    });
    if (c.lost)
      dx_->fail_next("POST", "/api/orders/single", reply_with(200, R"({"orderId":"777","requestId":"r"})"));
    else
      dx_->hold_order_updates = true;
    const auto close = [&] { return call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", nullptr}}); };
    auto first = close();
    ASSERT_TRUE(first.ok) << first.payload;
    // Well past the bound: the platform is asked for its orders (once the list the connect asked
    // for is in, or given up on), and its list is taken once it settled.
    const auto asked = dx_->requests_to("/api/orders/historyToOrders").size();
    if (c.lost) {
      ASSERT_TRUE(wait_for([&] { return dx_->requests_to("/api/orders/historyToOrders").size() > asked; }));
    }
    std::this_thread::sleep_for(scaled(2500ms));
    auto second = close();
    if (!c.lost) {
      // The platform has the order; nothing it sent says otherwise.
      EXPECT_EQ(second.payload, "Nothing left to close for AAPL: 100 shares already being closed");
      dx_->release_order_updates();
      ASSERT_TRUE(wait_for([&] { return shown_position() == 0; })) << state().dump();
    } else {
      // The platform's whole list came without it: it never made the order.
      EXPECT_TRUE(second.ok) << second.payload;
      std::this_thread::sleep_for(scaled(300ms));
    }
    EXPECT_EQ(dx_->position(kDxAccount, "AAPL"), 0);
    EXPECT_EQ(sent("BUY", kHeld), 0);
    (void)call("disconnect_broker");
  }
}

// A close working at TWS fills while the program connects, after TWS answered the request for its
// positions and before it lists its open orders, and TWS is slow to answer the positions asked for
// next: until they come, the connection's first positions do not show the fill its first orders
// report, and a close does not sell the position again.
TEST_F(Peers, AFillWhileConnectingIsLeavingUntilPositionsShowIt) {
  namespace m = fake_tws_messages;
  FakeOrder working;
  working.order_id = 7;
  working.action = "SELL";
  working.quantity = "100";
  working.client_id = "4100";
  FakeStatus status;
  status.order_id = 7;
  status.client_id = "4100";
  FakeTwsScenario s;
  s.accounts = {kTwsAccount};
  s.next_valid_id = 100;
  s.positions = {FakePosition{}};
  s.open_orders = {FakeOpenOrder{working, status, false}};
  bool filled = false;
  s.on_message = [&](FakeTwsSession& session, const Fields& f) {
    if (f[0] == "61" && filled) std::this_thread::sleep_for(scaled(1500ms));
    if (f[0] != "16" || filled) return false;
    // The fill: TWS's positions move by it from now on, and its list of orders reports it.
    filled = true;
    tws_->update([](FakeTwsScenario& now) {
      now.positions[0].position = "0";
      now.open_orders.clear();
    });
    FakeOrder done = working;
    done.status = "Filled";
    FakeStatus report = status;
    report.status = "Filled";
    report.filled = "100";
    report.remaining = "0";
    report.avg_fill_price = "150.25";
    session.send(m::open_order(session.version(), done));
    session.send(m::order_status(session.version(), report));
    session.send(m::open_order_end());
    return true;
  };
  tws_ = std::make_unique<FakeTws>(s);
  {
    auto cfg = state_->config.lock_blocking();
    cfg->broker.broker_type = BrokerType::Ibkr;
    cfg->broker.gateway_address = tws_->address();
    cfg->broker.client_id = 4100;
  }
  install_backend_connector([t = tws_timings(Timing::FilledPositionOld)](const Config& c, const TransportFailed& f) {
    return ibkr::IbkrBroker::connect(c, t, f);
  });
  auto connecting = std::async(std::launch::async, [&] { return call("connect_broker"); });
  ASSERT_TRUE(wait_for([&] { return state().value("connected", false); }));
  ASSERT_EQ(shown_position(), kHeld);
  auto close = call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", nullptr}});
  EXPECT_EQ(close.payload, "Nothing left to close for AAPL: 100 shares already being closed");
  auto connected = connecting.get();
  ASSERT_TRUE(connected.ok) << connected.payload;
  EXPECT_EQ(shown_position(), 0);
  std::this_thread::sleep_for(scaled(300ms));
  EXPECT_EQ(sent("SELL", kHeld), 0);
}

// An order of one account fills while another account is on screen. Back on the first account,
// the positions asked for on the way show the fill: a close closes what they show, not less.
TEST_F(Peers, AFillWhileAnotherAccountIsShownIsInThePositionsOnTheWayBack) {
  constexpr const char* kOther = "DU222222";
  connect(Peer::Ibkr, kHeld, Timing::FilledPositionOld, nullptr, [&](FakeTwsScenario& s) {
    s.accounts = {kTwsAccount, kOther};
    FakePosition other;
    other.account = kOther;
    s.positions.push_back(other);
    s.keep_orders = true;
  });
  auto sell = call("place_order", {{"symbol", "AAPL"}, {"side", "SELL"}, {"orderType", "LIMIT"}, {"quantity", kPlain},
                                   {"price", 150.0}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  ASSERT_TRUE(sell.ok) << sell.payload;
  ASSERT_TRUE(wait_for([&] { return order_shown([](const json& o) { return o.value("status", "") == "WORKING"; }); }));
  ASSERT_TRUE(call("switch_account", {{"accountId", kOther}}).ok);
  ASSERT_TRUE(tws_->fill(100, kPlain, "150"));
  std::this_thread::sleep_for(scaled(200ms));  // TWS's reports of the fill are in
  ASSERT_TRUE(call("switch_account", {{"accountId", kTwsAccount}}).ok);
  ASSERT_EQ(shown_position(), kHeld - kPlain);
  auto close = call("close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", nullptr}});
  ASSERT_TRUE(close.ok) << close.payload;
  ASSERT_TRUE(wait_for([&] { return sent("SELL", kHeld) >= kHeld; }));
  std::this_thread::sleep_for(scaled(300ms));
  EXPECT_EQ(sent("SELL", kHeld), kHeld);
}

// The trader connects again while TWS has not answered an order: the order's wait ends with the
// old connection, whose client id the new connection takes again, so that the order stays this
// program's own to cancel.
TEST_F(Peers, AReconnectWhileAnOrderAwaitsTwsKeepsTheClientId) {
  connect(Peer::Ibkr, kHeld);
  tws_->update([](FakeTwsScenario& s) { s.answer_orders = false; });
  auto order = std::async(std::launch::async, [&] {
    return call("place_order", {{"symbol", "AAPL"}, {"side", "BUY"}, {"orderType", "LIMIT"}, {"quantity", 10},
                                {"price", 150.0}, {"stopPrice", nullptr}, {"tif", "DAY"}});
  });
  ASSERT_TRUE(wait_for([&] { return !tws_->received(3).empty(); }));
  auto again = call("connect_broker");
  ASSERT_TRUE(again.ok) << again.payload;
  auto answer = order.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.payload.find("check the orders before sending again"), std::string::npos) << answer.payload;
  const auto ids = tws_->client_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0]);
}

// ---- no unchecked request reaches a broker -----------------------------------------------------

class CheckedRequests : public Peers, public ::testing::WithParamInterface<Peer> {};

json order_args(std::function<void(json&)> change) {
  json a = {{"symbol", "AAPL"}, {"side", "BUY"},      {"orderType", "LIMIT"}, {"quantity", 10},
            {"price", 10.01},   {"stopPrice", nullptr}, {"tif", "DAY"}};
  change(a);
  return a;
}

// Every field of every command that makes a request, with each value the program refuses: the
// reason comes back and nothing reaches the broker. The values it takes do.
TEST_P(CheckedRequests, EveryBadFieldIsRefusedWithItsReasonAndNothingIsSent) {
  connect(GetParam(), kHeld);
  struct Case {
    const char* command;
    json args;
    const char* refusal;
  };
  const char* qty_rule = ": a quantity must be a number above 0 and below 10000000";
  const std::string q0 = std::string("Invalid quantity 0") + qty_rule;
  const std::string q3 = std::string("Invalid quantity -3") + qty_rule;
  const std::string q_billion = std::string("Invalid quantity 1000000000") + qty_rule;
  const std::string q_bound = std::string("Invalid quantity 10000000") + qty_rule;
  const Case cases[] = {
      {"place_order", order_args([](json& a) { a["symbol"] = ""; }), "No symbol given: an order needs a symbol"},
      {"place_order", order_args([](json& a) { a["side"] = "buy"; }), "Invalid side buy: an order is BUY or SELL"},
      {"place_order", order_args([](json& a) { a["side"] = "SSHORT"; }), "Invalid side SSHORT: an order is BUY or SELL"},
      {"place_order", order_args([](json& a) { a["orderType"] = "limit"; }),
       "Unknown order type limit: an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT"},
      {"place_order", order_args([](json& a) { a["orderType"] = "STOP"; }),
       "Unknown order type STOP: an order is MARKET, LIMIT, STOP_MARKET or STOP_LIMIT"},
      {"place_order", order_args([](json& a) { a["tif"] = "gtc"; }),
       "Unknown time in force gtc: an order is DAY, GTC, GTX or IOC"},
      {"place_order", order_args([](json& a) { a["quantity"] = 0; }), q0.c_str()},
      {"place_order", order_args([](json& a) { a["quantity"] = -3; }), q3.c_str()},
      {"place_order", order_args([](json& a) { a["quantity"] = 1000000000; }), q_billion.c_str()},
      {"place_order", order_args([](json& a) { a["quantity"] = 10000000; }), q_bound.c_str()},
      {"place_order", order_args([](json& a) { a["price"] = nullptr; }), "A LIMIT order needs a price"},
      {"place_order", order_args([](json& a) { a["price"] = 0; }), "Invalid price 0: a price must be a number above 0"},
      {"place_order", order_args([](json& a) { a["price"] = -150.25; }),
       "Invalid price -150.25: a price must be a number above 0"},
      {"place_order",
       order_args([](json& a) {
         a["orderType"] = "STOP_MARKET";
         a["price"] = nullptr;
       }),
       "A STOP order needs a stop price"},
      {"place_order", order_args([](json& a) { a["orderType"] = "STOP_LIMIT"; }), "A STOP order needs a stop price"},
      {"place_order",
       order_args([](json& a) {
         a["orderType"] = "STOP_LIMIT";
         a["stopPrice"] = -1;
       }),
       "Invalid stop price -1: a price must be a number above 0"},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0}, {"price", nullptr}},
       "Invalid fraction 0: a close takes a fraction above 0 (1 closes the whole position)"},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", -1}, {"price", nullptr}},
       "Invalid fraction -1: a close takes a fraction above 0 (1 closes the whole position)"},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}, {"price", 0}},
       "Invalid price 0: a price must be a number above 0"},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 0.5}, {"price", -1}},
       "Invalid price -1: a price must be a number above 0"},
      {"close_symbol_position", {{"symbol", ""}, {"fraction", 1}, {"price", nullptr}}, "No position found for "},
      {"close_position", {{"positionCode", ""}, {"symbol", "AAPL"}},
       "No position code given: a close names the position"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.payload, c.refusal) << c.command << " " << c.args.dump();
  }
  // A value of the wrong kind is refused when the arguments are read.
  for (const json& quantity : {json("-5"), json(""), json(nullptr)}) {
    auto r = call("place_order", order_args([&](json& a) { a["quantity"] = quantity; }));
    EXPECT_FALSE(r.ok) << quantity.dump();
  }
  EXPECT_EQ(requests_sent(), 0u);
  EXPECT_EQ(shown_position(), kHeld);

  // What it takes goes through as asked.
  const json good[] = {
      order_args([](json&) {}),
      order_args([](json& a) {
        a["side"] = "SELL";
        a["quantity"] = 9999999;
        a["price"] = 500.5;
        a["tif"] = "GTC";
      }),
      order_args([](json& a) {
        a["quantity"] = 2;
        a["tif"] = "IOC";
      }),
  };
  for (const auto& args : good) {
    auto r = call("place_order", args);
    EXPECT_TRUE(r.ok) << args.dump() << ": " << r.payload;
  }
  ASSERT_TRUE(wait_for([&] { return sent("BUY", kHeld) == 12 && sent("SELL", kHeld) == 9999999; }))
      << sent("BUY", kHeld) << " " << sent("SELL", kHeld);
}

INSTANTIATE_TEST_SUITE_P(Peers, CheckedRequests, ::testing::Values(Peer::DxTrade, Peer::Ibkr),
                         [](const ::testing::TestParamInfo<Peer>& p) { return std::string(name_of(p.param)); });

}  // namespace
}  // namespace corvex::testing
