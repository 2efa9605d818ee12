#pragma once

// The feed's side of the session channels: the types the feed tasks and the market-depth session
// share, the sequence check, and the routine that turns one decoded message into channel records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "depthfeed/envelope.h"
#include "depthfeed/market_screen.h"
#include "depthfeed/records.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace corvex {

// The session's stop signal as each task holds it: true means stop. A dropped sending end counts
// as a change.
using ShutdownSignal = rt::WatchReceiver<bool>;

// The number of depth levels the server is to send from now on.
struct DepthCommand {
  std::int32_t depth = 0;

  friend bool operator==(const DepthCommand&, const DepthCommand&) = default;
};

// The number of levels a side that a session shows and asks a server for: never fewer than 10 nor
// more than 30, whoever asks.
inline constexpr std::int32_t kMinBookDepth = 10;
inline constexpr std::int32_t kMaxBookDepth = 30;
constexpr std::int32_t clamp_depth(std::int32_t depth) {
  return depth < kMinBookDepth ? kMinBookDepth : depth > kMaxBookDepth ? kMaxBookDepth : depth;
}
constexpr std::int32_t clamp_depth(std::uint64_t depth) {
  return depth > std::uint64_t{kMaxBookDepth} ? kMaxBookDepth : clamp_depth(static_cast<std::int32_t>(depth));
}

// Capacities of the feed's channels: together the whole buffering between a feed and its session.
inline constexpr std::size_t kDepthChannelCapacity = 1000;
inline constexpr std::size_t kTradeChannelCapacity = 1000;
inline constexpr std::size_t kRtVolumeChannelCapacity = 200;
inline constexpr std::size_t kContractInfoChannelCapacity = 4;
inline constexpr std::size_t kDepthStatusChannelCapacity = 16;
inline constexpr std::size_t kLuldChannelCapacity = 50;
inline constexpr std::size_t kDepthCommandChannelCapacity = 16;

// The sending ends of the six data channels that a feed connection writes. What reaches a book, the
// tape or a figure travels screened.
struct FeedSenders {
  rt::Sender<Screened<DepthChange>> depth;
  rt::Sender<Screened<TradePrint>> trade;
  rt::Sender<Screened<RtVolumeUpdate>> rt_volume;
  rt::Sender<std::optional<ContractInfo>> contract_info;  // an absent value: no contract information
  rt::Sender<std::string> depth_status;  // texts cleaned of what a peer may put in them
  rt::Sender<Screened<LuldBands>> luld;
};

// Delivered: the payload's records went to the session (or to no reader, where its reader is
// gone). Dropped: the screen let none of the server's values through; what went in their place (an
// emptied position) holds none of its data. ReceiverGone: the connection ends.
enum class DispatchResult { Delivered, Dropped, ReceiverGone };

// Turns one payload into its records, each through `screen` (a value it drops is not sent), and
// sends them, each send waiting for room in its channel. A row the screen refuses empties its
// position, as the server no longer holds there what the book shows.
// A snapshot travels as one group that replaces the book, so the session never shows it half
// applied nor merged with the levels it replaces. ReceiverGone only when the trade or RT-volume
// receiver has been dropped (the connection then ends). A session whose depth book is off (depth
// switched off, or top of book only) drops its depth reader while the feed runs on for its trades
// and the rest: rows and snapshots for a gone depth reader are discarded, as is a record for any
// other gone reader. `senders` must outlive the returned operation.
boost::asio::awaitable<DispatchResult> dispatch_l2_message(L2Payload payload, FeedSenders& senders,
                                                          MarketScreen& screen);

// The common case of dispatch_l2_message without suspending: a depth row or a trade print whose
// channel has room (or whose depth reader is gone) is sent at once and its result given. Nothing,
// and the payload left as it was, for every other payload and for a full channel.
std::optional<DispatchResult> dispatch_at_once(L2Payload& payload, FeedSenders& senders, MarketScreen& screen);

// A connection has just subscribed: the session's book is emptied before the first row of the new
// connection, so nothing the old one built stays on screen. Nothing is sent without a depth reader.
boost::asio::awaitable<void> start_fresh_book(FeedSenders& senders);

// Warns when sequence numbers were skipped since `last`, then makes `seq` the new `last` (also when
// it repeats or goes back). A `last` of 0 means no message yet on this connection.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last);

// What answers a subscription with data once the screen passed it: rows, snapshots, prints and
// volumes. Texts, company details and price bands are no answer to a subscription for a book or a
// quote.
bool answers_with_data(const L2Payload& payload);

// Depth rows and snapshots: what only a depth book reads. A feed in top-of-book mode discards them.
bool is_book_payload(const L2Payload& payload);

// The rule behind check_seq_gap without the log line, for feeds that word the warning their own
// way: how many numbers were skipped since `last` (0 for none), then `last` = `seq`.
std::uint64_t advance_seq(std::uint64_t seq, std::uint64_t& last);

}  // namespace corvex
