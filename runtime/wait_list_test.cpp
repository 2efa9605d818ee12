#include "runtime/waiter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvex::rt::detail {
namespace {

// A list that never runs empty for long (two parties join for every one woken, as under a busy
// channel), with parties that time out elsewhere or leave the list before their turn: every
// party still waiting is woken once, in the order it joined, and nobody else is.
TEST(WaitList, WakesInJoiningOrderThroughAListThatNeverRunsEmpty) {
  boost::asio::io_context io;
  WaitList list;
  std::vector<std::shared_ptr<Waiter>> parties;
  std::vector<int> woken;
  std::vector<int> expected;
  auto join = [&] {
    const int id = static_cast<int>(parties.size());
    auto w = std::make_shared<Waiter>();
    w->arm(io.get_executor(), [&woken, id](Wake why) {
      if (why == Wake::Notified) woken.push_back(id);
    });
    list.add(w);
    parties.push_back(w);
    if (id % 7 == 3) {
      w->wake(Wake::TimedOut);  // gone before its turn: skipped, and no wake is spent on it
    } else if (id % 11 == 5) {
      list.remove(w);
    } else {
      expected.push_back(id);
    }
  };

  for (int round = 0; round < 300; ++round) {
    join();
    join();
    list.wake_one();
    if (round % 50 == 49) {
      io.poll();
      io.restart();
    }
  }
  EXPECT_FALSE(list.empty());
  list.wake_all();
  EXPECT_TRUE(list.empty());
  io.poll();
  EXPECT_EQ(woken, expected);

  // Emptied, it works as new.
  io.restart();
  woken.clear();
  expected.clear();
  join();
  join();
  EXPECT_TRUE(list.wake_one());
  EXPECT_TRUE(list.wake_one());
  EXPECT_FALSE(list.wake_one());
  EXPECT_TRUE(list.empty());
  io.poll();
  EXPECT_EQ(woken, expected);
}

// A coroutine woken while a ResumeHere collects runs neither inside the wake (its waker may hold a
// lock) nor a loop turn later, but inside resume_here(), where it may: on the strand that is
// running. Anything else keeps the usual posting: a coroutine of another io_context, a wake after
// resume_here(), a collector left without calling it.
TEST(ResumeHere, ResumesInPlaceOnlyWhereAndWhenItMay) {
  enum class Then { ResumeHere, DropCollector, WakeAfterResumeHere };
  struct Case {
    std::string name;
    bool other_context;
    Then then;
    bool resumed_in_place;
  };
  const std::vector<Case> cases = {
      {"same strand", false, Then::ResumeHere, true},
      {"another io_context", true, Then::ResumeHere, false},
      {"collector dropped unused", false, Then::DropCollector, false},
      {"woken after resume_here", false, Then::WakeAfterResumeHere, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::io_context other;
    auto strand = boost::asio::make_strand(io.get_executor());
    auto w = std::make_shared<Waiter>();
    bool resumed = false;
    auto parked = [](std::shared_ptr<Waiter> on, bool& flag) -> boost::asio::awaitable<void> {
      co_await park(std::move(on), std::nullopt);
      flag = true;
    };
    if (c.other_context) {
      boost::asio::co_spawn(other, parked(w, resumed), boost::asio::detached);
      other.poll();
    } else {
      boost::asio::co_spawn(strand, parked(w, resumed), boost::asio::detached);
      io.poll();
    }
    io.restart();
    ASSERT_FALSE(resumed);

    std::optional<bool> during_wake;
    std::optional<bool> in_place;
    boost::asio::post(strand, [&] {
      ResumeHere here;
      if (c.then != Then::WakeAfterResumeHere) {
        w->wake(Wake::Notified);
        during_wake = resumed;
      }
      if (c.then != Then::DropCollector) here.resume_here();
      if (c.then == Then::WakeAfterResumeHere) w->wake(Wake::Notified);
      in_place = resumed;
    });
    io.poll();
    ASSERT_TRUE(in_place.has_value());
    if (during_wake) {
      EXPECT_FALSE(*during_wake);
    }
    EXPECT_EQ(*in_place, c.resumed_in_place);
    // Never lost: posted wake-ups run at the next turn of their own io_context.
    io.restart();
    io.poll();
    other.poll();
    EXPECT_TRUE(resumed);
  }
}

}  // namespace
}  // namespace corvex::rt::detail
