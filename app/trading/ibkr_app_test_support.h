#pragma once
// The application with an Interactive Brokers connection to the fake TWS, for the tests that drive
// it through its own commands: the configured gateway, the windows' events, the trading state and
// the order log, and a check at the end that nothing of the connection keeps running.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/order_log/order_log.h"
#include "app/order_log/sqlite_handle.h"
#include "app/order_log/sqlite_test_open.h"
#include "app/testing/app_fixture.h"
#include "app/trading/backend.h"
#include "core/ibkr/ibkr_broker.h"
#include "testing/fake_tws.h"
#include "testing/time_scale.h"

namespace corvex::testing {

using namespace std::chrono_literals;

// The back end's waits for the tests that drive it through the application.
inline ibkr::IbkrTimings ibkr_app_timings() {
  ibkr::IbkrTimings t;
  // The program's deadlines are stretched for sanitizer builds, which must not run into them by
  // their own slowness; the fake's delays below are TWS's slowness and stay as they are.
  t.connect.connect_timeout = scaled(2000ms);
  t.connect.handshake_timeout = scaled(2000ms);
  t.connect.keepalive_interval = 200ms;
  // A slowed TWS answers nothing for up to 2 s: the silence limit is well above that.
  t.connect.silence_limit = scaled(6000ms);
  t.reply_timeout = scaled(6000ms);
  t.cancel_timeout = scaled(3000ms);
  t.place_ack_timeout = scaled(3000ms);
  // Positions are read by the refreshes here; a poll would only queue behind the slowed answers.
  t.poll_period = 60000ms;
  t.poll_step = 30ms;
  t.order_idle = 5ms;
  t.receiver_check = 20ms;
  return t;
}

// TWS's status of order `o`, nothing of it filled yet.
inline FakeStatus status_of(const FakeOrder& o, const char* status) {
  FakeStatus s;
  s.order_id = o.order_id;
  s.client_id = o.client_id;
  s.perm_id = o.perm_id;
  s.status = status;
  s.remaining = o.quantity;
  return s;
}

class IbkrAppFixture : public testing_support::AppFixture {
 protected:
  // The fake TWS the application connects to; with `timings` the back end runs with them instead
  // of its real waits.
  void start_fake(FakeTwsScenario s, std::optional<ibkr::IbkrTimings> timings = std::nullopt) {
    fake_ = std::make_unique<FakeTws>(std::move(s));
    use_gateway(fake_->address());
    if (timings)
      install_backend_connector(
          [t = *timings](const Config& c, const TransportFailed& f) { return ibkr::IbkrBroker::connect(c, t, f); });
  }

  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
  }
  void TearDown() override {
    (void)call("disconnect_broker");
    // The back end's threads hold the broker until they have ended; the stream holds the state.
    poll_until([&] { return broker_.expired(); }, 5s, 10ms);
    EXPECT_TRUE(broker_.expired()) << "a thread of the back end still runs";
    // The order log's writer ends on the disconnect's stop request, before its folder goes.
    for (auto& finished : loggers_)
      EXPECT_EQ(finished.wait_for(5s), std::future_status::ready) << "the order-log writer still runs";
    poll_until([&] { return state_.use_count() <= idle_holders_; }, 5s, 10ms);
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    install_backend_connector(nullptr);
    fake_.reset();
    AppFixture::TearDown();
  }

  void use_gateway(const std::string& address) {
    auto cfg = state_->config.lock_blocking();
    cfg->broker.broker_type = BrokerType::Ibkr;
    cfg->broker.gateway_address = address;
    cfg->broker.client_id = 4000;
  }

  void connect() {
    auto r = call("connect_broker");
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.payload, "null");
    broker_ = *state_->broker_session.lock_blocking();
    ASSERT_FALSE(broker_.expired());
    auto logger = state_->order_log_tx.lock_blocking();
    ASSERT_TRUE(*logger);
    loggers_.push_back((*logger)->finished);
  }

  // Waits until an event of that name has a payload containing `text`, at most `within` (by the
  // clock, not by a count of naps, which a slow build stretches).
  bool wait_for_payload(const std::string& name, const std::string& text,
                        std::chrono::milliseconds within = scaled(4000ms)) const {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (const auto& e : shell_->events())
        if (e.event == name && e.payload.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // get_trading_state's answer.
  nlohmann::json trading_state() {
    auto r = call("get_trading_state");
    EXPECT_TRUE(r.ok) << r.payload;
    return nlohmann::json::parse(r.payload, nullptr, false);
  }

  // The trading state once `done` holds for it, or the last one read when the time ran out.
  template <class Done>
  nlohmann::json wait_for_state(Done done, std::chrono::milliseconds within = 3s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto s = trading_state();
      if (done(s) || std::chrono::steady_clock::now() >= until) return s;
      std::this_thread::sleep_for(10ms);
    }
  }

  struct LogRow {
    std::string account_id;
    std::string order_id;
    std::string status;
    double filled = 0;
  };
  // The order log's rows, in the order they were written.
  std::vector<LogRow> log_rows() const {
    std::vector<LogRow> rows;
    auto path = order_log_path();
    if (!path) return rows;
    std::string error;
    SqliteDb db = open_sqlite_for_test(*path, SQLITE_OPEN_READONLY, error);
    if (!db) return rows;
    sqlite3_stmt* raw = nullptr;
    const char* sql = "SELECT account_id, order_id, status, filled_quantity FROM orders ORDER BY id";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return rows;
    SqliteStatement stmt(raw);
    auto text = [&](int col) {
      const auto* t = sqlite3_column_text(stmt.get(), col);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("<null>");
    };
    while (sqlite3_step(stmt.get()) == SQLITE_ROW)
      rows.push_back({text(0), text(1), text(2), sqlite3_column_double(stmt.get(), 3)});
    return rows;
  }

  std::unique_ptr<FakeTws> fake_;
  std::weak_ptr<Broker> broker_;
  std::vector<std::shared_future<void>> loggers_;
  long idle_holders_ = 0;
};

}  // namespace corvex::testing
