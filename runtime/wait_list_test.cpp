#include "runtime/waiter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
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

}  // namespace
}  // namespace corvex::rt::detail
