// The DXtrade back end through the application's own commands, against the fake platform: a
// platform that freezes and a reconnect that fails both leave the windows showing the session as
// disconnected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/testing/app_fixture.h"
#include "app/trading/backend.h"
#include "core/dxtrade/test_support.h"
#include "testing/dxtrade_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Pings often, and a silence limit several Pings long, stretched in the slower builds, so that only
// a frozen platform reaches it, not a busy machine.
constexpr auto kPing = 100ms;
constexpr auto kSilence = scaled(std::chrono::milliseconds(600));

constexpr const char* kDisconnected = R"({"connected":false,"account":null,"status":"Disconnected"})";

class DxTradeThroughTheApp : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
    timings_.session.ping_interval = kPing;
    timings_.session.silence_limit = kSilence;
    install_backend_connector([this](const Config&) { return connect_fake(fake_, paper_account("ACC-1"), timings_); });
  }
  void TearDown() override {
    (void)call("disconnect_broker");
    install_backend_connector(nullptr);
    // The session thread ends at its next Heartbeat once the stream has let its channel go.
    for (int i = 0; i < 500 && state_.use_count() > idle_holders_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    AppFixture::TearDown();
  }

  // The payload of the last "connection-status" event, once `count` of them have been sent.
  std::string connection_status(std::size_t count) const {
    if (!wait_for_event("connection-status", count)) return "<not sent>";
    std::string last;
    for (const auto& e : shell_->events())
      if (e.event == "connection-status") last = e.payload;
    return last;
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
  EXPECT_EQ(connection_status(2), kDisconnected);
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
}

TEST_F(DxTradeThroughTheApp, AReconnectThatFailsShowsDisconnected) {
  ASSERT_TRUE(call("connect_broker").ok);
  EXPECT_EQ(connection_status(1), R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");
  fake_.set_reply("POST", "/api/auth/login", reply_with(503, "maintenance"));
  auto again = call("connect_broker");
  EXPECT_FALSE(again.ok);
  EXPECT_THAT(again.payload, HasSubstr("Connection failed: HTTP error: HTTP 503"));
  EXPECT_EQ(connection_status(2), kDisconnected);
  EXPECT_THAT(call("get_trading_state").payload, HasSubstr(R"("connected":false)"));
}

}  // namespace
}  // namespace corvex::testing
