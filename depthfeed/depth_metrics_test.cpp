/*
 * Drives update_depth_metrics through sequences of Step inputs and checks the resulting
 * DepthStats. The tests cover the pressure and imbalance of single updates, saturation at the
 * 64-bit limits, when the z-score starts and how its window rolls, and the reach of each imbalance
 * window. They also cover best-bid tick counting and reset. run feeds steps in order against one
 * DepthMetrics and returns only the last update's stats.
 */
#include "depthfeed/depth_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvex {
namespace {

// Each size becomes a level with a price 0.01 above the last, starting from 10.0, and a single
// exchange entry of the same size; only the sizes reach the metrics.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> sizes) {
  std::vector<AggregatedLevel> out;
  double price = 10.0;
  for (auto s : sizes) out.push_back(AggregatedLevel{price += 0.01, s, {{"NSDQ", s}}});
  return out;
}

// One update's input: bid sizes, ask sizes, best bid.
struct Step {
  std::vector<std::int64_t> bids;
  std::vector<std::int64_t> asks;
  std::optional<double> best_bid;
};

DepthStats run(DepthMetrics& m, const std::vector<Step>& steps) {
  DepthStats last;
  for (const Step& s : steps) {
    std::vector<AggregatedLevel> b, a;
    // Each size is built as a one-element list, so every level here has price 10.01.
    for (auto v : s.bids) b.push_back(levels({v})[0]);
    for (auto v : s.asks) a.push_back(levels({v})[0]);
    last = update_depth_metrics(m, b, a, s.best_bid);
  }
  return last;
}

// Bid and ask sizes summing to 1000 whose imbalance is x.
Step imbalance_step(double x) {
  // Then (b - a)/1000 = (2b - 1000)/1000 = x: for x = 0.3, b = 650 and a = 350.
  const auto b = static_cast<std::int64_t>(std::llround(500 * (1 + x)));
  return Step{{b}, {1000 - b}, std::nullopt};
}

TEST(DepthMetrics, PressureAndImbalanceOfOneUpdate) {
  const struct {
    const char* name;
    Step step;
    double pressure;
    double cum;  // every imbalance sum after this one update from a fresh state
  } cases[] = {
      {"bids 300 over asks 100", {{100, 200}, {60, 40}, 10.0}, 3.0, 0.5},
      {"no ask size: pressure 1 whatever the bids", {{500}, {}, std::nullopt}, 1.0, 1.0},
      {"asks summing to zero", {{500}, {50, -50}, std::nullopt}, 1.0, 1.0},
      {"no levels at all leave the sums alone", {{}, {}, std::nullopt}, 1.0, 0.0},
      {"more ask than bid", {{100}, {300}, std::nullopt}, 1.0 / 3.0, -0.5},
  };
  // Traces: 100+200 over 60+40 gives 300/100 = 3 and (300-100)/400 = 0.5; asks of 50 and -50 total
  // 0, so pressure falls back to 1 while the imbalance is 500/500 = 1; with no levels the combined
  // size is 0 and no sum moves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DepthMetrics m = new_depth_metrics();
    const DepthStats s = run(m, {c.step});
    EXPECT_DOUBLE_EQ(s.pressure, c.pressure);
    EXPECT_EQ(s.pressure_z, std::nullopt) << "the first update has no z-score";
    EXPECT_DOUBLE_EQ(s.cum5, c.cum);
    EXPECT_DOUBLE_EQ(s.cum20, c.cum);
    EXPECT_DOUBLE_EQ(s.cum100, c.cum);
    EXPECT_EQ(s.upticks + s.downticks, 0u);
  }
}

TEST(DepthMetrics, SizesAtThe64BitLimitSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  DepthMetrics m = new_depth_metrics();
  // kMax + kMax saturates to kMax, and with asks of 1 the combined size stays kMax, giving an
  // imbalance of (kMax - 1)/kMax, near 1.
  DepthStats s = run(m, {{{kMax, kMax}, {1}, std::nullopt}});
  EXPECT_DOUBLE_EQ(s.pressure, static_cast<double>(kMax));
  EXPECT_NEAR(s.cum5, 1.0, 1e-12);

  s = run(m, {{{kMax}, {kMax}, std::nullopt}});
  EXPECT_DOUBLE_EQ(s.pressure, 1.0);
  EXPECT_NEAR(s.cum5, 1.0, 1e-12) << "an even book adds an imbalance of 0";

  // Bids at the minimum and asks at the maximum: the combined size saturates to -1, so no
  // imbalance is pushed, and the pressure is about -1.
  s = run(m, {{{std::numeric_limits<std::int64_t>::min()}, {kMax}, std::nullopt}});
  EXPECT_TRUE(std::isfinite(s.pressure));
}

TEST(DepthMetrics, ZScoreStartsAtTheFifthUpdateOverAPopulationWindow) {
  DepthMetrics m = new_depth_metrics();
  // Pressures 1, 2, 3, 4: no z-score yet.
  for (std::int64_t b : {100, 200, 300, 400}) EXPECT_EQ(run(m, {{{b}, {100}, std::nullopt}}).pressure_z, std::nullopt);
  // The fifth, pressure 5: mean 3, population variance 2.
  const DepthStats s = run(m, {{{500}, {100}, std::nullopt}});
  ASSERT_TRUE(s.pressure_z.has_value());
  EXPECT_DOUBLE_EQ(*s.pressure_z, 2.0 / std::sqrt(2.0));

  DepthMetrics flat = new_depth_metrics();
  DepthStats f;
  for (int i = 0; i < 5; ++i) f = run(flat, {{{100}, {100}, std::nullopt}});
  EXPECT_EQ(f.pressure_z, 0.0) << "five equal pressures give 0, not none";

  // The window holds the last 20 pressures: 20 equal ones after a spike forget it.
  DepthMetrics rolling = new_depth_metrics();
  // The spike of 9 is the oldest entry until the 20th flat update pushes it out, leaving a flat
  // window and a z-score of 0.
  run(rolling, {{{900}, {100}, std::nullopt}});
  DepthStats r;
  for (int i = 0; i < 20; ++i) r = run(rolling, {{{100}, {100}, std::nullopt}});
  EXPECT_EQ(r.pressure_z, 0.0);
}

TEST(DepthMetrics, ImbalanceSumsCoverTheirWindows) {
  DepthMetrics m = new_depth_metrics();
  DepthStats s;
  // The six imbalances sum to 2.1; the 5-window has dropped 0.1, leaving 2.0.
  for (double x : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}) s = run(m, {imbalance_step(x)});
  EXPECT_NEAR(s.cum5, 2.0, 1e-9);
  EXPECT_NEAR(s.cum20, 2.1, 1e-9);
  EXPECT_NEAR(s.cum100, 2.1, 1e-9);

  // 120 updates: the 100-window keeps the last 100 (imbalance 0.5 each), after 20 of -0.5.
  DepthMetrics long_run = new_depth_metrics();
  for (int i = 0; i < 20; ++i) run(long_run, {imbalance_step(-0.5)});
  for (int i = 0; i < 100; ++i) s = run(long_run, {imbalance_step(0.5)});
  EXPECT_NEAR(s.cum100, 50.0, 1e-9);
  EXPECT_NEAR(s.cum20, 10.0, 1e-9);
  EXPECT_NEAR(s.cum5, 2.5, 1e-9);
}

TEST(DepthMetrics, BestBidMovesCountUpAndDownTicks) {
  const struct {
    const char* name;
    std::vector<std::optional<double>> best_bids;
    std::uint32_t up, down;
  } cases[] = {
      {"repeats and a missing best bid add nothing", {10.00, 10.01, 10.01, 10.005, std::nullopt, 10.02}, 2, 1},
      {"half the band is no move", {10.0, 10.0 + 0.000005, 10.0}, 0, 0},
      {"twice the band is a move", {10.0, 10.00002, 10.0}, 1, 1},
      {"the first best bid only sets the reference", {10.0}, 0, 0},
      {"no best bid at all", {std::nullopt, std::nullopt}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DepthMetrics m = new_depth_metrics();
    DepthStats s;
    // In the first case 10.01 is an up, the repeat no move, 10.005 a down, the missing bid keeps
    // 10.005 as reference, and 10.02 another up.
    for (auto b : c.best_bids) s = run(m, {{{100}, {100}, b}});
    EXPECT_EQ(s.upticks, c.up);
    EXPECT_EQ(s.downticks, c.down);
  }

  DepthMetrics m = new_depth_metrics();
  DepthStats s;
  for (int i = 0; i <= 25; ++i) s = run(m, {{{100}, {100}, 10.0 + 0.01 * i}});
  EXPECT_EQ(s.upticks, 20u) << "25 upward moves, the last 20 kept";
  // 9.0 is below the last reference of 10.25, so all five are downs, each pushing out the oldest
  // up.
  for (int i = 0; i < 5; ++i) s = run(m, {{{100}, {100}, 9.0 - 0.01 * i}});
  EXPECT_EQ(s.upticks, 15u);
  EXPECT_EQ(s.downticks, 5u);
}

TEST(DepthMetrics, ResetForgetsEverything) {
  DepthMetrics m = new_depth_metrics();
  for (int i = 0; i < 10; ++i) run(m, {{{300}, {100}, 10.0 + i}});
  reset_depth_metrics(m);
  // After reset, one update with 100 bids and 300 asks gives an imbalance of -0.5 and, with no
  // reference, no tick.
  const DepthStats s = run(m, {{{100}, {300}, 50.0}});
  EXPECT_EQ(s.pressure_z, std::nullopt);
  EXPECT_DOUBLE_EQ(s.cum100, -0.5);
  EXPECT_EQ(s.upticks + s.downticks, 0u) << "the previous best bid is gone too";
}

}  // namespace
}  // namespace corvex
