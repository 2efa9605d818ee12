#include "runtime/select.h"

#include "runtime/runtime.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

// One of each kind of source, none of them ready.
struct Quiet {
  explicit Quiet(Runtime& rt, Clock::duration period = 10s) : iv(rt.executor(), period) {
    iv.reset();  // the first tick would be due at once
  }
  ChannelPair<int> ch = unbounded_channel<int>();
  WatchPair<int> w = watch<int>(0);
  Interval iv;
};

template <class A, class B>
void expect_first_ready_wins(Runtime& rt, A& a, B& b) {
  EXPECT_EQ(block_on(rt, select_biased(a, b)), 0u);
  EXPECT_EQ(block_on(rt, select_biased(b, a)), 0u);
  EXPECT_EQ(select_blocking(a, b), 0u);
  EXPECT_EQ(select_blocking(b, a), 0u);
}

// With several sources ready the one listed first wins, whatever the kinds, and selecting
// consumes nothing (the same sources are still ready for the next select).
TEST(Select, FirstReadySourceInArgumentOrderWins) {
  Runtime rt(1);
  Quiet q(rt);
  auto [tx2, rx2] = unbounded_channel<int>();
  auto [ctx, closed] = unbounded_channel<int>();
  ctx.close();
  ASSERT_TRUE(q.ch.tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  q.w.tx.send(1);
  Interval due(rt.executor(), 10s);  // first tick due at once
  auto past = Clock::now() - 1ms;

  expect_first_ready_wins(rt, q.ch.rx, rx2);
  expect_first_ready_wins(rt, q.w.rx, q.ch.rx);
  expect_first_ready_wins(rt, closed, q.w.rx);
  expect_first_ready_wins(rt, due, closed);
  expect_first_ready_wins(rt, past, due);

  // A quiet source ahead of a ready one does not hold it up.
  EXPECT_EQ(block_on(rt, select_biased(q.iv, q.ch.rx)), 1u);
  EXPECT_EQ(select_blocking(q.iv, 10s, q.w.rx), 2u);

  EXPECT_EQ(q.ch.rx.try_recv(), 1);
  EXPECT_EQ(rx2.try_recv(), 2);
  EXPECT_EQ(q.w.rx.borrow_and_update(), 1);
  EXPECT_TRUE(due.ready());
}

// A parked select wakes up for every kind of source becoming ready, in the coroutine and in
// the blocking flavour.
struct WakeCase {
  const char* name;
  std::function<void(Quiet&)> trigger;  // runs on another thread after a while
  std::size_t expected;
  Clock::duration period = 10s;
  Clock::duration deadline = kHang;
};

class SelectWakes : public ::testing::TestWithParam<std::tuple<WakeCase, bool>> {};

TEST_P(SelectWakes, ForEachKindOfSource) {
  const auto& [c, blocking] = GetParam();
  Runtime rt(2);
  Quiet q(rt, c.period);
  auto start = Clock::now();
  std::thread trigger([&] {
    std::this_thread::sleep_for(20ms);
    if (c.trigger) c.trigger(q);
  });
  std::size_t got = blocking ? select_blocking(q.ch.rx, q.w.rx, q.iv, c.deadline)
                             : block_on(rt, select_biased(q.ch.rx, q.w.rx, q.iv, c.deadline));
  trigger.join();
  EXPECT_EQ(got, c.expected);
  EXPECT_GE(Clock::now() - start, 15ms) << "returned before anything was ready";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SelectWakes,
    ::testing::Combine(
        ::testing::Values(WakeCase{"ChannelValue", [](Quiet& q) { (void)q.ch.tx.send(1); }, 0},
                          WakeCase{"ChannelClosed", [](Quiet& q) { q.ch.tx.close(); }, 0},
                          WakeCase{"WatchSend", [](Quiet& q) { q.w.tx.send(1); }, 1},
                          WakeCase{"WatchSenderDropped",
                                   [](Quiet& q) { WatchSender<int> gone = std::move(q.w.tx); }, 1},
                          WakeCase{"IntervalDue", nullptr, 2, 30ms},
                          WakeCase{"Deadline", nullptr, 3, 10s, 30ms}),
        ::testing::Bool()),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Blocking" : "Async");
    });

// time_point::max() never comes: a select that also waits on it parks until another source is
// ready, in both flavours, and is not woken by it.
TEST(Select, TheEndOfTimeNeverComes) {
  Runtime rt(2);
  for (bool blocking : {false, true}) {
    auto [tx, rx] = unbounded_channel<int>();
    // Taken before the sender starts: the value comes at least 30 ms after this, however late the
    // test's own thread runs on a loaded machine.
    const auto start = Clock::now();
    std::thread sender([&tx] {
      std::this_thread::sleep_for(30ms);
      (void)tx.send(1);
    });
    const std::size_t got = blocking ? select_blocking(Clock::time_point::max(), rx)
                                     : block_on(rt, select_biased(Clock::time_point::max(), rx));
    sender.join();
    EXPECT_EQ(got, 1u) << (blocking ? "blocking" : "async");
    EXPECT_GE(Clock::now() - start, 25ms) << "returned before the value was sent";
  }
}

// An aborted select has consumed nothing and left nothing behind: the value sent afterwards
// is there for the next receive.
TEST(Select, CancelledSelectConsumesNothing) {
  Runtime rt(2);
  Quiet q(rt);
  auto task = spawn(rt.executor(), [](Quiet& qs) -> awaitable<void> {
    (void)co_await select_biased(qs.w.rx, qs.ch.rx, qs.iv);
    ADD_FAILURE() << "select returned with nothing ready";
  }(q));
  EXPECT_TRUE(abort_once_parked(task));
  ASSERT_TRUE(q.ch.tx.send(3));
  q.w.tx.send(4);
  EXPECT_EQ(block_on(rt, select_biased(q.ch.rx, q.w.rx)), 0u);
  EXPECT_EQ(q.ch.rx.try_recv(), 3);
  EXPECT_EQ(q.w.rx.borrow_and_update(), 4);
}

// The typical loop: a shutdown watch first, then two data channels fed from threads. Every
// value arrives once; the loop ends on shutdown.
TEST(Select, LoopOverSeveralChannelsLosesNothing) {
  constexpr int kPerChannel = 1000;
  Runtime rt(3);
  auto [stop_tx, stop_rx] = watch<bool>(false);
  auto [atx, arx] = channel<int>(4);
  auto [btx, brx] = unbounded_channel<int>();
  std::thread pa([s = atx]() mutable { for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(s.send(i)); });
  std::thread pb([s = btx]() mutable { for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(s.send(i)); });

  auto counts = block_on(rt, [&]() -> awaitable<std::pair<int, int>> {
    int a = 0, b = 0;
    for (;;) {
      switch (co_await select_biased(stop_rx, arx, brx)) {
        case 0:
          co_return std::pair{a, b};
        case 1:
          EXPECT_EQ(arx.try_recv(), a++);
          break;
        case 2:
          EXPECT_EQ(brx.try_recv(), b++);
          break;
      }
      if (a == kPerChannel && b == kPerChannel) stop_tx.send(true);
    }
  }());
  pa.join();
  pb.join();
  EXPECT_EQ(counts, (std::pair{kPerChannel, kPerChannel}));
}

}  // namespace
}  // namespace corvex::rt
