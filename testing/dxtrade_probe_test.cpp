// The connect driver against the fake platform: the first state, then streamed events, as JSON
// lines. Runs when the build names the driver (CORVEX_DXTRADE_PROBE), as the tools' test does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <functional>

#include "core/config/test_dirs.h"
#include "testing/dxtrade_test_support.h"

namespace corvex::testing {
namespace {

struct ProbeRun {
  int status = -1;
  std::vector<nlohmann::json> lines;
};

// Runs the driver and reads its lines as they come; `on_line` sees each one as it is read.
ProbeRun run_probe(const std::string& args, const std::function<void(const nlohmann::json&)>& on_line = {}) {
  ProbeRun run;
  const char* probe = std::getenv("CORVEX_DXTRADE_PROBE");
  FILE* out = ::popen((std::string(probe) + " " + args + " 2>/dev/null").c_str(), "r");
  if (!out) return run;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, out)) {
    run.lines.push_back(nlohmann::json::parse(buf, nullptr, false));
    if (on_line) on_line(run.lines.back());
  }
  const int status = ::pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(DxTradeProbe, PrintsTheFirstStateThenTheStream) {
  if (!std::getenv("CORVEX_DXTRADE_PROBE")) GTEST_SKIP() << "the driver's path is given by its CTest entry";
  FakeDxTrade fake;
  testing_support::ScopedEnv env;
  env.set("DXTRADE_USERNAME", fake.username).set("DXTRADE_PASSWORD", fake.password);
  // The order is pushed once the driver has printed its first state, so that it can only come as
  // a streamed event, however long the connect took.
  ProbeRun run = run_probe("--quick --seconds 3 --account ACC-2 " + fake.base_url(), [&](const nlohmann::json& line) {
    if (line.is_object() && line.value("kind", "") == "state")
      fake.push_message("ORDERS", R"([{"orderId":9,"status":"FILLED","instruments":{"AAPL":1},"quantity":5}])",
                        "ACC-2");
  });
  ASSERT_EQ(run.status, 0);
  ASSERT_GE(run.lines.size(), 2u);
  const auto& state = run.lines[0];
  ASSERT_EQ(state.value("kind", ""), "state") << state.dump();
  EXPECT_EQ(state["state"]["current_account"]["id"], "ACC-2");
  EXPECT_EQ(state["state"]["connected"], true);
  bool heartbeat = false, order = false;
  for (std::size_t i = 1; i < run.lines.size(); ++i) {
    const auto& l = run.lines[i];
    EXPECT_EQ(l.value("kind", ""), "event") << l.dump();
    heartbeat = heartbeat || l.value("event", "") == "Heartbeat";
    order = order || (l.value("event", "") == "Orders" && l["orders"][0]["orderId"] == "9");
  }
  EXPECT_TRUE(heartbeat);
  EXPECT_TRUE(order);

  env.set("DXTRADE_PASSWORD", "wrong");
  ProbeRun refused = run_probe("--quick --seconds 1 " + fake.base_url());
  EXPECT_EQ(refused.status, 1);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0]["kind"], "error");
  EXPECT_EQ(refused.lines[0]["error"], "login failed: Invalid credentials");
}

}  // namespace
}  // namespace corvex::testing
