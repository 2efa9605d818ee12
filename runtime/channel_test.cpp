#include "runtime/channel.h"

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvex::rt {
namespace {

using namespace testing;

struct Item {
  int producer;
  int seq;
};

// Many producers on plain threads and on coroutines, one consumer: every value arrives
// exactly once and each producer's values arrive in the order it sent them. A lost wake-up
// shows as a hang (the consumer or a sender never wakes), a double take as a duplicate.
struct StressCase {
  const char* name;
  std::size_t capacity;  // 0: unbounded
  bool blocking_consumer;
};

class ChannelStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(ChannelStress, EveryValueArrivesOnceInPerProducerOrder) {
  constexpr int kThreads = 3, kTasks = 3, kPerProducer = 500;
  const StressCase& c = GetParam();
  Runtime rt(4);
  auto [tx, rx] = c.capacity == 0 ? unbounded_channel<Item>() : channel<Item>(c.capacity);

  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(Item{p, i}));
    });
  }
  for (int p = kThreads; p < kThreads + kTasks; ++p) {
    spawn(rt.executor(), [](Sender<Item> s, int id) -> awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await s.async_send(Item{id, i}));
    }(tx, p));
  }
  tx.close();  // only the producers' copies keep the channel open now

  std::map<int, int> next;  // producer -> next expected seq
  int received = 0;
  auto take = [&](const Item& it) {
    EXPECT_EQ(it.seq, next[it.producer]) << "producer " << it.producer;
    next[it.producer] = it.seq + 1;
    ++received;
  };
  // A lost wake-up shows as a receive that times out (rather than a suite that hangs).
  std::expected<Item, RecvError> it;
  if (c.blocking_consumer) {
    while ((it = rx.recv_for(kHang))) take(*it);
  } else {
    block_on(rt, [&]() -> awaitable<void> {
      while ((it = co_await rx.async_recv_for(kHang))) take(*it);
    }());
  }
  EXPECT_EQ(it.error(), RecvError::Closed);
  rx.close();  // on failure, lets parked producers fail and end
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, (kThreads + kTasks) * kPerProducer);
  for (int p = 0; p < kThreads + kTasks; ++p) EXPECT_EQ(next[p], kPerProducer);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChannelStress,
    ::testing::Values(StressCase{"Capacity1Coroutine", 1, false}, StressCase{"Capacity1Thread", 1, true},
                      StressCase{"Capacity16Coroutine", 16, false},
                      StressCase{"UnboundedCoroutine", 0, false}, StressCase{"UnboundedThread", 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Closing never loses what is already buffered, whichever side closes.
TEST(Channel, BufferedValuesStayReadableAfterClose) {
  enum class How { ReceiverCloses, LastSenderDropped, EverySenderClosed };
  for (How how : {How::ReceiverCloses, How::LastSenderDropped, How::EverySenderClosed}) {
    SCOPED_TRACE(static_cast<int>(how));
    Runtime rt(1);
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
    switch (how) {
      case How::ReceiverCloses:
        rx.close();
        EXPECT_EQ(tx.send(4).error(), 4) << "a closed receiver takes no more";
        break;
      case How::LastSenderDropped: {
        Sender<int> gone1 = std::move(tx), gone2 = std::move(tx2);
        break;
      }
      case How::EverySenderClosed:
        tx.close();
        tx2.close();
        break;
    }
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(block_on(rt, rx.recv()), 2);
    EXPECT_EQ(rx.recv_for(1s), 3);
    EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Closed);
    EXPECT_EQ(block_on(rt, rx.async_recv_for(1s)).error(), RecvError::Closed);
  }
}

TEST(Channel, OneOfSeveralSendersLeavingKeepsItOpen) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    auto copy = tx;
    ASSERT_TRUE(copy.send(1));
  }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 2);
}

// Once the receiver is gone every kind of send fails and gives the very same value back.
TEST(Channel, SendAfterReceiverDroppedReturnsTheValue) {
  Runtime rt(1);
  for (std::size_t cap : {std::size_t{0}, std::size_t{2}}) {
    auto [tx, rx] = cap == 0 ? unbounded_channel<std::unique_ptr<int>>() : channel<std::unique_ptr<int>>(cap);
    { Receiver<std::unique_ptr<int>> gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());

    auto v = std::make_unique<int>(7);
    int* raw = v.get();
    auto r = tx.send(std::move(v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get(), raw);

    auto t = tx.try_send(std::move(r.error()));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().first, TrySendError::Closed);
    EXPECT_EQ(t.error().second.get(), raw);

    auto a = block_on(rt, tx.async_send(std::move(t.error().second)));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().get(), raw);
  }
}

// Senders parked on a full buffer wake up when the receiver leaves, with their value back.
TEST(Channel, SendersWaitingOnFullBufferFailWhenReceiverLeaves) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto full = tx.try_send(1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().first, TrySendError::Full);

  std::atomic<int> thread_got = -1;
  std::thread blocked([&, s = tx]() mutable { thread_got = s.send(41).error(); });
  auto task_result = std::make_shared<std::atomic<int>>(-1);
  auto task = spawn(rt.executor(), [](Sender<int> s, std::shared_ptr<std::atomic<int>> out) -> awaitable<void> {
    auto r = co_await s.async_send(42);
    *out = r ? 0 : r.error();
  }(tx, task_result));

  std::this_thread::sleep_for(20ms);  // let both park
  EXPECT_EQ(thread_got, -1);
  EXPECT_FALSE(task.is_finished());
  { Receiver<int> gone = std::move(rx); }
  blocked.join();
  task.join_blocking();
  EXPECT_EQ(thread_got, 41);
  EXPECT_EQ(*task_result, 42);
}

// A receive that is aborted or times out takes nothing: the value stays for the next call.
TEST(Channel, CancelledOrTimedOutReceiveConsumesNothing) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();

  auto waiting = spawn(rt.executor(), [](Receiver<int>& r) -> awaitable<void> {
    (void)co_await r.recv();
    ADD_FAILURE() << "recv returned although nothing was sent";
  }(rx));
  EXPECT_TRUE(abort_once_parked(waiting));

  EXPECT_EQ(block_on(rt, rx.async_recv_for(10ms)).error(), RecvError::Timeout);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);

  ASSERT_TRUE(tx.send(5));
  ASSERT_TRUE(tx.send(6));
  EXPECT_EQ(block_on(rt, rx.recv()), 5);
  EXPECT_EQ(rx.try_recv(), 6);
}

// An aborted async_send on a full channel has not sent its value.
TEST(Channel, CancelledSendDoesNotSend) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto sending = spawn(rt.executor(), [](Sender<int> s) -> awaitable<void> {
    (void)co_await s.async_send(2);
    ADD_FAILURE() << "async_send completed on a full channel";
  }(tx));
  EXPECT_TRUE(abort_once_parked(sending));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
  ASSERT_TRUE(tx.try_send(3)) << "the aborted sender must not hold on to the freed slot";
  EXPECT_EQ(rx.try_recv(), 3);
}

// A value that arrives while the receiver is parked (in any of its waits) wakes it.
TEST(Channel, ParkedReceiverWakesForLateValue) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  std::thread late([s = tx]() mutable {
    std::this_thread::sleep_for(30ms);
    (void)s.send(1);
    std::this_thread::sleep_for(30ms);
    (void)s.send(2);
    std::this_thread::sleep_for(30ms);
    (void)s.send(3);
  });
  EXPECT_EQ(block_on(rt, rx.recv()), 1);
  EXPECT_EQ(block_on(rt, rx.async_recv_for(kHang)), 2);
  EXPECT_EQ(rx.recv_for(kHang), 3);
  late.join();
}

// The canonical consumer loop ends when the producers go away instead of spinning on a
// closed channel.
TEST(Channel, ReceiveLoopEndsWhenSendersGo) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(4);
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.send(i));
  });
  int rounds = block_on(rt, [&]() -> awaitable<int> {
    int n = 0;
    while (auto v = co_await rx.recv()) ++n;
    co_return n;
  }());
  producer.join();
  EXPECT_EQ(rounds, 100);
}

// Batches: everything buffered comes out in order under one take (a limit respected), the room
// made lets parked senders in, and the end shows only once the buffer is drained.
TEST(Channel, TakingAllAtOnceKeepsOrderFreesRoomAndEndsAfterTheLast) {
  auto [tx, rx] = channel<int>(4);
  std::vector<int> got;
  EXPECT_EQ(rx.try_recv_all(got), 0u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(i));
  std::thread blocked([s = tx]() mutable {
    for (int i = 4; i < 8; ++i) ASSERT_TRUE(s.send(i));  // waits for room
  });
  EXPECT_EQ(rx.try_recv_all(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(eventually([&] {
    (void)rx.try_recv_all(got);
    return got.size() == 8;
  }));
  blocked.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(tx.send(8));
  tx.close();
  got.clear();
  EXPECT_EQ(rx.try_recv_all(got), 1u) << "buffered values come before the end";
  EXPECT_EQ(got, std::vector<int>{8});
  EXPECT_EQ(rx.try_recv_all(got).error(), RecvError::Closed);
}

// at_least(rx, n) in a select: fewer than n values do not wake the receiver, the n-th does, and a
// channel that closes with fewer buffered wakes it too, so its last values are not held back. A
// plain select on the same receiver afterwards wakes for one value again.
TEST(Channel, AtLeastWakesForTheNthValueOrTheEnd) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(block_on(rt, select_biased(at_least(rx, 3), 50ms)), 1u) << "two of three woke it";
  std::thread third([s = tx]() mutable {
    std::this_thread::sleep_for(30ms);
    (void)s.send(3);
  });
  EXPECT_EQ(block_on(rt, select_biased(at_least(rx, 3), kHang)), 0u);
  third.join();
  std::vector<int> got;
  ASSERT_EQ(rx.try_recv_all(got), 3u);

  std::thread one([s = tx]() mutable {
    std::this_thread::sleep_for(30ms);
    (void)s.send(4);
  });
  EXPECT_EQ(block_on(rt, select_biased(rx, kHang)), 0u) << "a plain select after at_least waits for one";
  one.join();
  std::thread closing([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    s.close();
  });
  EXPECT_EQ(block_on(rt, select_biased(at_least(rx, 100), kHang)), 0u);
  closing.join();
  ASSERT_EQ(rx.try_recv_all(got), 1u);
  EXPECT_EQ(rx.try_recv_all(got).error(), RecvError::Closed);
}

TEST(Channel, ZeroCapacityIsRejected) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

// Values left in the buffer are destroyed with the receiver, not leaked or kept alive by
// senders that live on.
TEST(Channel, DroppedReceiverReleasesBufferedValues) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto v = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(v));
  EXPECT_EQ(v.use_count(), 2);
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
  EXPECT_EQ(v.use_count(), 1);
}

}  // namespace
}  // namespace corvex::rt
