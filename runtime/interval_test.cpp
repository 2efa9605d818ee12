#include "runtime/interval.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

// Long beside how late a busy machine runs a thread that was woken (over 100 ms seen at a load of
// three times the cores), so that "at once" and "not yet" hold apart under load.
constexpr auto kPeriod = 200ms;

// The first tick is immediate, the following ones keep the period. Timing is checked
// against the schedule (origin + k * period), with no upper bounds on how fast the machine
// is, so the test holds under the sanitizers too.
TEST(Interval, FirstTickAtOnceThenEveryPeriod) {
  Runtime rt(1);
  Interval iv(rt.executor(), kPeriod);
  EXPECT_TRUE(iv.ready());
  const auto origin = iv.next_due();
  auto times = block_on(rt, [&]() -> awaitable<std::vector<Clock::time_point>> {
    std::vector<Clock::time_point> t;
    for (int i = 0; i < 4; ++i) {
      co_await iv.tick();
      t.push_back(Clock::now());
    }
    co_return t;
  }());
  EXPECT_LT(times[0], origin + kPeriod) << "the first tick did not wait a period";
  for (int i = 1; i < 4; ++i) EXPECT_GE(times[i], origin + i * kPeriod) << "tick " << i;
  EXPECT_FALSE(iv.ready());
}

// A caller busy for several periods gets one late tick at once and then goes back to the
// original schedule: the missed ticks are not delivered back to back.
TEST(Interval, MissedTicksAreSkippedNotBunched) {
  // Room between schedule points for a slow (sanitized or busy) machine: a thread of a full one
  // can wait a few hundred milliseconds for its turn.
  constexpr auto kSlow = 500ms;
  Runtime rt(1);
  Interval iv(rt.executor(), kSlow);
  const auto origin = iv.next_due();  // the schedule: origin + k * period
  block_on(rt, iv.tick());
  std::this_thread::sleep_for(kSlow * 3 + kSlow / 4);  // busy: ticks at 1, 2 and 3 periods missed
  EXPECT_TRUE(iv.ready());
  // A busy machine may stretch the sleep past more schedule points; what counts is where the late
  // tick falls, so the checks are made against the moments around it.
  const auto before = Clock::now();
  block_on(rt, iv.tick());
  const auto after = Clock::now();
  EXPECT_LT(after - before, kSlow) << "the late tick comes at once";
  const auto due = iv.next_due();
  EXPECT_EQ((due - origin) % kSlow, Clock::duration::zero()) << "back on the original schedule";
  EXPECT_GT(due, before) << "no second missed tick is pending";
  EXPECT_LE(due - kSlow, after) << "the next tick is the first schedule point after the late one";
  block_on(rt, iv.tick());
  EXPECT_GE(Clock::now(), due);
}

TEST(Interval, ResetStartsAFullPeriodFromNow) {
  Runtime rt(1);
  Interval iv(rt.executor(), kPeriod);
  ASSERT_TRUE(iv.ready());
  auto before = Clock::now();
  iv.reset();
  EXPECT_FALSE(iv.ready());
  block_on(rt, iv.tick());
  EXPECT_GE(Clock::now() - before, kPeriod);
}

// An aborted tick() leaves the tick due; it is not used up.
TEST(Interval, CancelledTickIsNotConsumed) {
  Runtime rt(2);
  Interval iv(rt.executor(), 10s);
  block_on(rt, iv.tick());
  auto due = iv.next_due();
  auto task = spawn(rt.executor(), [](Interval& i) -> awaitable<void> { co_await i.tick(); }(iv));
  EXPECT_TRUE(abort_once_parked(task));
  EXPECT_EQ(iv.next_due(), due);
}

TEST(Interval, NonPositivePeriodIsRejected) {
  Runtime rt(1);
  EXPECT_THROW(Interval(rt.executor(), 0ms), std::invalid_argument);
  EXPECT_THROW(Interval(rt.executor(), -1ms), std::invalid_argument);
}

}  // namespace
}  // namespace corvex::rt
