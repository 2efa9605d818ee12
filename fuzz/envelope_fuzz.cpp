// Fuzzes the market-data server's messages from raw bytes to the session's book: the MessagePack
// reader, the envelope reader, the dispatch into the feed's channels and the book the depth task
// builds from what arrives.
//
// The input is a run of messages one after another, as the server sends them on one connection
// (each its own datagram or stream message); the first value that is not a whole map ends the run.
// The input as a whole is also read as one message, whatever follows the first value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "depthfeed/dispatch.h"
#include "depthfeed/envelope.h"
#include "depthfeed/feed_handle.h"
#include "depthfeed/msgpack_reader.h"
#include "depthfeed/order_book.h"

namespace {

using namespace corvex;

// Reads, dispatches and applies one message as a feed connection and its session would.
void deliver(boost::asio::io_context& io, FeedChannelSet& feed, OrderBook& book, std::uint64_t& last_seq,
             std::span<const std::uint8_t> bytes) {
  auto envelope = decode_l2_envelope(bytes);
  if (!envelope) {
    if (envelope.error().empty()) std::abort();  // every refusal says why
    return;
  }
  (void)advance_seq(envelope->seq, last_seq);
  std::optional<DispatchResult> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        static MarketScreen screen("AAPL", nullptr);
        result = co_await dispatch_l2_message(std::move(envelope->payload), feed.senders, screen);
      },
      boost::asio::detached);
  io.restart();
  io.run();
  // Every receiver is there and was emptied before: nothing waits for room.
  if (result == DispatchResult::ReceiverGone) std::abort();

  FeedHandle& h = feed.handle;
  while (auto change = h.depth_rx.try_recv()) (void)apply_depth_change(book, std::move(*change));
  while (h.trade_rx.try_recv()) {
  }
  while (h.rt_volume_rx.try_recv()) {
  }
  while (h.contract_info_rx.try_recv()) {
  }
  while (h.depth_status_rx.try_recv()) {
  }
  while (h.luld_rx.try_recv()) {
  }
  // What the depth window shows of the book: at most the levels asked for, best first, no price
  // twice, and no level of size 0 stored.
  for (const bool bids : {true, false}) {
    const SideMap& side = bids ? book.bids : book.asks;
    side.for_each([](std::int32_t, const BookLevel& level) {
      if (level.size == 0) std::abort();
    });
    const auto levels = aggregate_levels(side, 30, bids);
    if (levels.size() > 30 || levels.size() > side.size()) std::abort();
    for (std::size_t i = 1; i < levels.size(); ++i) {
      if (std::isnan(levels[i].price)) continue;
      const auto before = price_key(levels[i - 1].price);
      const auto here = price_key(levels[i].price);
      if (std::isnan(levels[i - 1].price) || (bids ? before <= here : before >= here)) std::abort();
    }
  }
  (void)book_best_bid(book);
  (void)book_best_ask(book);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  const std::span<const std::uint8_t> input(data, size);
  FeedChannelSet feed = make_feed_channel_set();
  OrderBook book = new_order_book("AAPL");
  std::uint64_t last_seq = 0;

  deliver(io, feed, book, last_seq, input);

  // The same bytes as a run of messages.
  std::span<const std::uint8_t> rest = input;
  while (!rest.empty()) {
    MsgReader reader(rest);
    MsgValue top;
    if (!reader.read_value(1, top) || top.kind != MsgKind::Map) break;
    const auto length = static_cast<std::size_t>(top.data + top.size - rest.data());
    if (length == 0 || length > rest.size()) std::abort();  // a value ends inside what was read
    deliver(io, feed, book, last_seq, rest.first(length));
    rest = rest.subspan(length);
  }
  return 0;
}
