/*
 * Tests for dispatching decoded L2 payloads into the feed's six channels and for the sequence-gap
 * check. FeedChannels builds every channel at the feed's own capacity and keeps both ends: the
 * senders go to the dispatcher, and the receivers let a test drain exactly what arrived.
 * DispatchTest runs dispatch_l2_message to completion on a single runtime, with one MarketScreen
 * shared by all sends. The cases cover mapping depth rows, screening bad prices and sizes,
 * grouping snapshots, reader loss, backpressure, and the warning written for skipped sequence
 * numbers.
 */
#include "depthfeed/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/diag/logger.h"
#include "depthfeed/screened_for_test.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using rt::testing::block_on;
using rt::testing::eventually;

// The six channels of a feed connection with the capacities the feed uses, both ends kept.
struct FeedChannels {
  // Each channel's sender is moved into FeedSenders positionally, in depth, trade, volume,
  // contract-info, status and LULD order, and the matching receiver is kept open so sends succeed
  // unless a test closes it.
  FeedChannels() {
    auto d = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
    auto t = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
    auto v = rt::channel<Screened<RtVolumeUpdate>>(kRtVolumeChannelCapacity);
    auto c = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
    auto s = rt::channel<std::string>(kDepthStatusChannelCapacity);
    auto l = rt::channel<Screened<LuldBands>>(kLuldChannelCapacity);
    senders = FeedSenders{std::move(d.tx), std::move(t.tx), std::move(v.tx),
                          std::move(c.tx), std::move(s.tx), std::move(l.tx)};
    depth = std::move(d.rx);
    trade = std::move(t.rx);
    rt_volume = std::move(v.rx);
    contract_info = std::move(c.rx);
    depth_status = std::move(s.rx);
    luld = std::move(l.rx);
  }

  // Collects only what is already queued, because try_recv never waits; an empty channel yields an
  // empty vector.
  template <class T>
  static std::vector<T> drain(rt::Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
  }
  // Overload for screened channels: each value is unwrapped with take(), so tests compare plain
  // rows and prints rather than Screened wrappers.
  template <class T>
  static std::vector<T> drain(rt::Receiver<Screened<T>>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v).take());
    return out;
  }

  FeedSenders senders;
  rt::Receiver<Screened<DepthChange>> depth;
  rt::Receiver<Screened<TradePrint>> trade;
  rt::Receiver<Screened<RtVolumeUpdate>> rt_volume;
  rt::Receiver<std::optional<ContractInfo>> contract_info;
  rt::Receiver<std::string> depth_status;
  rt::Receiver<Screened<LuldBands>> luld;
};

class DispatchTest : public ::testing::Test {
 protected:
  // block_on waits until the send completes, so this helper only suits channels with room or a
  // closed reader; tests that expect a wait use co_spawn with a future instead.
  DispatchResult dispatch(L2Payload p) {
    return block_on(runtime, dispatch_l2_message(std::move(p), ch.senders, screen));
  }

  rt::Runtime runtime{1};
  // One screen serves every case in a test, so its dropped() count accumulates and tests compare
  // differences rather than absolute values.
  MarketScreen screen{"AAPL", nullptr};
  FeedChannels ch;
};

// Fixed position 4, price 10.25, size 300 and exchange NSDQ let each test check that these values
// pass through unchanged.
DepthMessage depth_msg(std::string side, std::int32_t operation) {
  return DepthMessage{"AAPL", 4, operation, std::move(side), 10.25, 300, "NSDQ"};
}

TEST_F(DispatchTest, DepthMessagesBecomeRowsBySideTextAndOperationNumber) {
  // Only the exact lowercase "bid" gives a bid; "Bid", "BID", " bid" and "" all become asks.
  // Operations 0, 1 and 2 give insert, update and delete, while any other number (3, -1, 99) is
  // treated as an update.
  const struct {
    std::string side;
    std::int32_t operation;
    BookSide want_side;
    DepthOperation want_op;
  } cases[] = {
      {"bid", 0, BookSide::Bid, DepthOperation::Insert}, {"bid", 1, BookSide::Bid, DepthOperation::Update},
      {"ask", 2, BookSide::Ask, DepthOperation::Delete}, {"Bid", 3, BookSide::Ask, DepthOperation::Update},
      {"BID", -1, BookSide::Ask, DepthOperation::Update}, {" bid", 99, BookSide::Ask, DepthOperation::Update},
      {"", 0, BookSide::Ask, DepthOperation::Insert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side + " " + std::to_string(c.operation));
    EXPECT_EQ(dispatch(depth_msg(c.side, c.operation)), DispatchResult::Delivered);
    const auto rows = FeedChannels::drain(ch.depth);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], DepthChange(DepthRow{"NSDQ", 10.25, 300, 4, c.want_side, c.want_op}));
  }
}

// A row whose price or size no book can show: the level the book holds at its position is no
// longer the server's, so the position is emptied, the row counted as dropped once, and the row
// is no data the session was sent. Rows the screen passes go as they came. The same whether the
// row goes at once or waits for room in its channel.
TEST_F(DispatchTest, ARowTheScreenRefusesEmptiesItsPosition) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // Every row is an ask at position 3 with exchange X; the operation defaults to 1, so most cases
  // are updates.
  const auto row = [](double price, std::int64_t size, std::int32_t op = 1) {
    return DepthMessage{"AAPL", 3, op, "ask", price, size, "X"};
  };
  // What a refused row becomes: a delete of the same ask position with no exchange, price or size.
  const DepthRow emptied{"", 0.0, 0, 3, BookSide::Ask, DepthOperation::Delete};
  // Boundaries traced: size kMaxSaneSize passes and one more is refused; size 0 passes. A price of
  // 0 is refused except on a delete, but a delete priced NaN is still refused.
  const struct {
    const char* name;
    DepthMessage message;
    bool passes;
  } cases[] = {
      {"priced NaN", row(nan, 100), false},
      {"priced infinite", row(inf, 100), false},
      {"priced minus infinite", row(-inf, 100), false},
      {"priced negative", row(-1.0, 100), false},
      {"priced 0", row(0.0, 100), false},
      {"priced 1e308", row(1e308, 100), false},
      {"an insert priced -5", row(-5.0, 100, 0), false},
      {"a negative size", row(10.5, -1), false},
      {"sized 2^63-1", row(10.5, huge), false},
      {"sized 2^53", row(10.5, kMaxSaneSize), true},
      {"sized 2^53+1", row(10.5, kMaxSaneSize + 1), false},
      {"size 0", row(10.5, 0), true},
      {"a delete priced 0", row(0.0, 0, 2), true},
      {"a delete priced NaN", row(nan, 0, 2), false},
  };
  // Each case runs twice: once trying dispatch_at_once first, and once through the waiting path
  // alone. When dispatch_at_once returns no result, the same payload falls through to the waiting
  // dispatch.
  for (const bool at_once : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_once ? ", at once" : ", waiting"));
      const std::uint64_t before = screen.dropped();
      L2Payload payload = c.message;
      std::optional<DispatchResult> result;
      if (at_once) result = dispatch_at_once(payload, ch.senders, screen);
      if (!result) result = dispatch(std::move(payload));
      EXPECT_EQ(*result, c.passes ? DispatchResult::Delivered : DispatchResult::Dropped);
      EXPECT_EQ(screen.dropped() - before, c.passes ? 0u : 1u);
      const auto& m = c.message;
      // The row the screen lets through, rebuilt from the message with its operation mapped by
      // depth_operation_from_wire.
      const DepthRow as_sent{m.exchange, m.price, m.size, m.position, BookSide::Ask, depth_operation_from_wire(m.operation)};
      EXPECT_EQ(FeedChannels::drain(ch.depth), std::vector<DepthChange>{DepthChange(c.passes ? as_sent : emptied)});
    }
  }
}

// A snapshot is the whole book: one group that empties the book first, so the session can never
// show it half applied or merged with the levels it replaces.
TEST_F(DispatchTest, SnapshotIsOneGroupReplacingTheBookBidsThenAsks) {
  // Bids come before asks in the group, and each row's side comes from its own entry rather than
  // from the list it sits in. Every row is an insert.
  EXPECT_EQ(dispatch(SnapshotMessage{"AAPL",
                                     {{0, "bid", 10.0, 100, "A"}, {1, "bid", 9.99, 200, ""}},
                                     {{0, "bid", 10.02, 300, "C"}, {1, "ask", 10.03, 400, "D"}}}),
            DispatchResult::Delivered);
  const DepthGroup want{.reset_book = true,
                        .rows = {
                            {"A", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert},
                            {"", 9.99, 200, 1, BookSide::Bid, DepthOperation::Insert},
                            {"C", 10.02, 300, 0, BookSide::Bid, DepthOperation::Insert},  // side from the entry
                            {"D", 10.03, 400, 1, BookSide::Ask, DepthOperation::Insert},
                        }};
  EXPECT_EQ(FeedChannels::drain(ch.depth), std::vector<DepthChange>{want});

  EXPECT_EQ(dispatch(SnapshotMessage{"AAPL", {}, {}}), DispatchResult::Delivered);
  EXPECT_EQ(FeedChannels::drain(ch.depth), std::vector<DepthChange>{book_reset()}) << "an empty book is a book too";
}

TEST_F(DispatchTest, OtherKindsGoToTheirOwnChannels) {
  EXPECT_EQ(dispatch(TradeMessage{"MSFT", "09:30:01.5", 410.5, 100, "ARCA"}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(RtVolumeMessage{"AAPL", 1.5e6, 10.125}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(ContractInfoMessage{"AAPL", "Apple Inc", "Technology", "Computers"}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(DepthStatusMessage{"AAPL", "depth unavailable"}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(LuldMessage{"AAPL", 11.0, 9.0, "A"}), DispatchResult::Delivered);

  EXPECT_EQ(FeedChannels::drain(ch.trade), (std::vector<TradePrint>{{"09:30:01.5", "ARCA", 410.5, 100}}))
      << "a print for another symbol is forwarded all the same";
  EXPECT_EQ(FeedChannels::drain(ch.rt_volume), (std::vector<RtVolumeUpdate>{{1.5e6, 10.125}}));
  EXPECT_EQ(FeedChannels::drain(ch.contract_info),
            (std::vector<std::optional<ContractInfo>>{ContractInfo{"Apple Inc", "Technology", "Computers"}}));
  EXPECT_EQ(FeedChannels::drain(ch.depth_status), (std::vector<std::string>{"depth unavailable"}));
  EXPECT_EQ(FeedChannels::drain(ch.luld), (std::vector<LuldBands>{{11.0, 9.0}}));
  // Nothing from the other kinds leaks onto the depth channel.
  EXPECT_TRUE(FeedChannels::drain(ch.depth).empty());
}

// Depth switched off (or a top-of-book session) drops the depth reader while the feed must go on
// for the trades: only a gone trade or volume reader ends the connection.
TEST_F(DispatchTest, AGoneReceiverEndsTheConnectionOnlyForTradesAndVolume) {
  ch.depth.close();
  ch.trade.close();
  ch.rt_volume.close();
  ch.contract_info.close();
  ch.depth_status.close();
  ch.luld.close();
  EXPECT_EQ(dispatch(SnapshotMessage{"X", {{0, "bid", 1.0, 1, ""}}, {}}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(depth_msg("bid", 0)), DispatchResult::Delivered);
  // With every reader closed, only the trade and volume sends report ReceiverGone; the other four
  // kinds still return Delivered.
  EXPECT_EQ(dispatch(TradeMessage{"X", "t", 1.0, 1, ""}), DispatchResult::ReceiverGone);
  EXPECT_EQ(dispatch(RtVolumeMessage{"X", 1.0, 1.0}), DispatchResult::ReceiverGone);
  EXPECT_EQ(dispatch(ContractInfoMessage{"X", "a", "b", "c"}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(DepthStatusMessage{"X", "m"}), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(LuldMessage{"X", 1.0, 0.5, std::nullopt}), DispatchResult::Delivered);
}

TEST_F(DispatchTest, SendsWaitForRoomAndStopWhenTheReaderGoes) {
  // The contract-info channel holds 4: the fifth message waits for the reader.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dispatch(ContractInfoMessage{"X", "n", "i", "c"}), DispatchResult::Delivered);
  // Spawned with a future so the test thread can watch the blocked send without waiting on it
  // itself.
  auto fifth = boost::asio::co_spawn(runtime.executor(),
                                     dispatch_l2_message(ContractInfoMessage{"X", "fifth", "i", "c"}, ch.senders, screen),
                                     boost::asio::use_future);
  // A 50 ms timeout shows the send is still waiting for room, not that it would wait forever.
  EXPECT_EQ(fifth.wait_for(50ms), std::future_status::timeout);
  // Taking one value frees a slot, which must release the waiting fifth send.
  ASSERT_TRUE(ch.contract_info.try_recv().has_value());
  ASSERT_EQ(fifth.wait_for(rt::testing::kHang), std::future_status::ready);
  EXPECT_EQ(fifth.get(), DispatchResult::Delivered);
  // Four values remain in order, and the last of them is the one that waited.
  EXPECT_EQ(FeedChannels::drain(ch.contract_info).back()->long_name, "fifth");

  // A snapshot waits for room like any row; when the reader goes, it is dropped and the dispatch
  // still reports delivered.
  for (std::size_t i = 0; i < kDepthChannelCapacity; ++i)
    ASSERT_TRUE(ch.senders.depth.try_send(testing_support::screened(DepthRow{"", 1.0, 1, 0})).has_value());
  auto snapshot = boost::asio::co_spawn(
      runtime.executor(),
      dispatch_l2_message(SnapshotMessage{"X", {{0, "bid", 1.0, 1, ""}, {1, "bid", 0.9, 1, ""}, {2, "bid", 0.8, 1, ""}}, {}},
                          ch.senders, screen),
      boost::asio::use_future);
  EXPECT_EQ(snapshot.wait_for(50ms), std::future_status::timeout);
  // Closing the reader must wake the waiting snapshot rather than leave it blocked.
  ch.depth.close();
  ASSERT_EQ(snapshot.wait_for(rt::testing::kHang), std::future_status::ready);
  EXPECT_EQ(snapshot.get(), DispatchResult::Delivered);
  EXPECT_EQ(dispatch(depth_msg("bid", 1)), DispatchResult::Delivered) << "later rows are dropped, the connection stays";
}

TEST(CheckSeqGap, WarnsOnSkippedNumbersAndFollowsTheLatest) {
  auto logger = target_logger("vantor::quic_client");
  // A warning is written only when seq jumps past last+1, and last always becomes seq. For
  // example, 100 to 105 reports 105-100-1 = 4 missed, and 1 to 2^64-1 reports 2^64-3. A last of 0,
  // an equal seq, or a lower seq gives no warning, including a drop from 2^64-1 to 3, which does
  // not wrap.
  const struct {
    std::uint64_t last, seq;
    const char* line;  // nullptr: no warning
  } cases[] = {
      {0, 12345, nullptr},
      {100, 101, nullptr},
      {100, 105, "warning vantor::quic_client L2 QUIC seq gap: 4 messages missed (last=100, got=105)"},
      {100, 100, nullptr},
      {100, 90, nullptr},
      {1, 18446744073709551615ull,
       "warning vantor::quic_client L2 QUIC seq gap: 18446744073709551613 messages missed "
       "(last=1, got=18446744073709551615)"},
      {18446744073709551615ull, 3, nullptr},
      {18446744073709551615ull, 18446744073709551615ull, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " -> " + std::to_string(c.seq));
    // A fresh sink per case holds up to 16 lines, formatted as level, logger name and message to
    // match the expected text.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %n %v");
    // The sink is attached only around the call, and removed before any ASSERT can return early,
    // so it never outlives its case.
    logger->sinks().push_back(sink);
    std::uint64_t last = c.last;
    check_seq_gap(c.seq, last);
    logger->sinks().pop_back();
    EXPECT_EQ(last, c.seq);
    const auto lines = sink->last_formatted(16);
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u);
      // The trailing line ending the formatter appends is cut off before comparing.
      EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1), c.line);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace corvex
