#include "app/shell/event_queue.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvex::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Taken = std::vector<std::pair<std::string, std::string>>;  // "event@targets", payload

Taken taken(EventQueue& q, const std::function<bool(const EventQueue::Item&)>& ready = {}) {
  Taken out;
  for (const auto& item : q.take(ready)) {
    std::string where = item.event + "@";
    for (const auto& t : item.targets) where += t + ";";
    out.emplace_back(where, *item.payload);
  }
  return out;
}

std::string print(int n) { return R"({"time":"09:30:00.000","price":)" + std::to_string(n) + R"(.5,"size":1.0,"exchange":"Q"})"; }

// What a reader that comes back finds, after a run of events it did not read.
TEST(EventQueue, WhatALateReaderFinds) {
  struct Push {
    const char* event;
    std::vector<std::string> targets;
    std::string payload;
  };
  const std::vector<std::string> main{"main"};
  const std::vector<std::string> panel{"detached-panel"};
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    Taken expected;
  };
  const Case cases[] = {
      {"a newer state replaces the waiting one and comes after what was sent before it",
       {{"state-update", main, "1"}, {"connection-status", main, R"({"connected":false})"}, {"state-update", main, "2"}},
       {{"connection-status@main;", R"({"connected":false})"}, {"state-update@main;", "2"}}},
      {"the pictures of different windows and of different kinds are each kept",
       {{"state-update", main, "1"}, {"state-update", panel, "2"}, {"depth-update", main, "3"}, {"state-update", main, "4"}},
       {{"state-update@detached-panel;", "2"}, {"depth-update@main;", "3"}, {"state-update@main;", "4"}}},
      {"prints are merged in the order they came",
       {{"trade-update", main, print(1)}, {"trade-update", main, print(2)}, {"trades-batch", main, "[" + print(3) + " , " + print(4) + "]"}},
       {{"trades-batch@main;", "[" + print(1) + "," + print(2) + "," + print(3) + "," + print(4) + "]"}}},
      {"prints pass a waiting picture but never an event that keeps its place",
       {{"trade-update", main, print(1)}, {"depth-update", main, "{}"}, {"trade-update", main, print(2)},
        {"luld-update", main, "{}"}, {"trade-update", main, print(3)}},
       {{"trades-batch@main;", "[" + print(1) + "," + print(2) + "]"}, {"depth-update@main;", "{}"},
        {"luld-update@main;", "{}"}, {"trade-update@main;", print(3)}}},
      {"every other event is kept, even when it repeats",
       {{"connection-status", main, "true"}, {"connection-status", main, "false"}, {"connection-status", main, "true"}},
       {{"connection-status@main;", "true"}, {"connection-status@main;", "false"}, {"connection-status@main;", "true"}}},
      {"an empty batch shows nothing",
       {{"trades-batch", main, "[]"}},
       {}},
  };
  for (const auto& c : cases) {
    EventQueue q;
    for (const auto& p : c.pushes) q.push(p.event, p.targets, p.payload);
    EXPECT_THAT(taken(q), ElementsAreArray(c.expected)) << c.name;
    EXPECT_EQ(q.size(), 0u) << c.name;
  }
}

// A feed far faster than a reader that has stopped: the queue holds one picture of each kind and
// the newest prints, and the reader that comes back gets the latest of each.
TEST(EventQueue, StaysBoundedWhileTheReaderStalls) {
  EventQueue q;
  const std::vector<std::string> main{"main"};
  std::string big(200 * 1024, ' ');
  for (int i = 0; i < 20000; ++i) {
    q.push("state-update", main, big + std::to_string(i));
    q.push("depth-update", main, std::to_string(i));
    q.push("trade-update", main, print(i));
    ASSERT_LE(q.size(), 3u);
  }
  auto items = q.take();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].event, "trades-batch");
  auto prints = json_array_elements(*items[0].payload);
  ASSERT_EQ(prints.size(), EventQueue::kPrintsKept);
  EXPECT_EQ(prints.front(), print(20000 - static_cast<int>(EventQueue::kPrintsKept)));
  EXPECT_EQ(prints.back(), print(19999));
  EXPECT_EQ(*items[1].payload, big + "19999");
  EXPECT_EQ(*items[2].payload, "19999");
}

// Events that can be neither replaced nor merged are never dropped: with the queue full of them, a
// sender waits until the reader has taken some.
TEST(EventQueue, ASenderWaitsForRoomRatherThanLoseAnEvent) {
  EventQueue q(2);
  q.push("connection-status", {"main"}, "1");
  q.push("connection-status", {"main"}, "2");
  q.push("state-update", {"main"}, "s");  // pictures never wait
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    q.push("connection-status", {"main"}, "3");
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  auto first = taken(q);
  sender.join();
  EXPECT_TRUE(sent);
  auto rest = taken(q);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_THAT(first, ElementsAre(std::pair<std::string, std::string>{"connection-status@main;", "1"},
                                 std::pair<std::string, std::string>{"connection-status@main;", "2"},
                                 std::pair<std::string, std::string>{"state-update@main;", "s"},
                                 std::pair<std::string, std::string>{"connection-status@main;", "3"}));
}

// A reader stuck for longer than the queue's room wait does not stop its senders for good: the
// event is kept past the bound rather than lost or waited on for ever.
TEST(EventQueue, AStuckReaderHoldsASenderOnlyForTheRoomWait) {
  EventQueue q(1, std::chrono::milliseconds(50));
  q.push("connection-status", {"main"}, "1");
  const auto start = std::chrono::steady_clock::now();
  q.push("connection-status", {"main"}, "2");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  q.push("connection-status", {"main"}, "3", {}, /*may_wait=*/false);  // the reader's own thread never waits
  // A queue made without a room wait of its own (the headless driver's) holds a sender for a
  // second at most.
  EventQueue by_default(1);
  by_default.push("connection-status", {"main"}, "1");
  const auto before = std::chrono::steady_clock::now();
  by_default.push("connection-status", {"main"}, "2");
  const auto held = std::chrono::steady_clock::now() - before;
  EXPECT_GE(held, EventQueue::kRoomWait);
  EXPECT_LT(held, EventQueue::kRoomWait * 10);
  EXPECT_EQ(by_default.size(), 2u);
  EXPECT_THAT(taken(q), ElementsAre(std::pair<std::string, std::string>{"connection-status@main;", "1"},
                                    std::pair<std::string, std::string>{"connection-status@main;", "2"},
                                    std::pair<std::string, std::string>{"connection-status@main;", "3"}));
}

// A reader that takes only what one window is ready for leaves the rest in its order.
TEST(EventQueue, TakesOnlyWhatIsReady) {
  EventQueue q;
  EXPECT_TRUE(q.push("connection-status", {"main"}, "1"));
  EXPECT_FALSE(q.push("connection-status", {"detached-panel"}, "2"));
  q.push("connection-status", {"main"}, "3");
  q.push("connection-status", {"detached-panel"}, "4");
  auto panel = taken(q, [](const EventQueue::Item& i) { return i.targets.front() == "detached-panel"; });
  EXPECT_THAT(panel, ElementsAre(std::pair<std::string, std::string>{"connection-status@detached-panel;", "2"},
                                 std::pair<std::string, std::string>{"connection-status@detached-panel;", "4"}));
  EXPECT_THAT(taken(q), ElementsAre(std::pair<std::string, std::string>{"connection-status@main;", "1"},
                                    std::pair<std::string, std::string>{"connection-status@main;", "3"}));
  EXPECT_TRUE(q.push("connection-status", {"main"}, "5"));  // empty again: the reader is to be woken
}

TEST(EventQueue, ArrayElements) {
  struct Case {
    std::string text;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ 1 , 2 ] ", {"1", "2"}},
      {R"([{"a":[1,2]},"x,]\"y",{}])", {R"({"a":[1,2]})", R"("x,]\"y")", "{}"}},
      {R"({"a":1})", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(json_array_elements(c.text), ElementsAreArray(c.expected)) << c.text;
}

}  // namespace
}  // namespace corvex::shell
