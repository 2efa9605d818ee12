#pragma once

// The feed's side of the session channels: the types the feed tasks and the market-depth session
// share, the sequence check, and the routine that turns one decoded message into channel records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "depthfeed/envelope.h"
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

// Capacities of the feed's channels: together the whole buffering between a feed and its session.
inline constexpr std::size_t kDepthChannelCapacity = 1000;
inline constexpr std::size_t kTradeChannelCapacity = 1000;
inline constexpr std::size_t kRtVolumeChannelCapacity = 200;
inline constexpr std::size_t kContractInfoChannelCapacity = 4;
inline constexpr std::size_t kDepthStatusChannelCapacity = 16;
inline constexpr std::size_t kLuldChannelCapacity = 50;
inline constexpr std::size_t kDepthCommandChannelCapacity = 16;

// The sending ends of the six data channels that a feed connection writes.
struct FeedSenders {
  rt::Sender<DepthRow> depth;
  rt::Sender<TradePrint> trade;
  rt::Sender<RtVolumeUpdate> rt_volume;
  rt::Sender<std::optional<ContractInfo>> contract_info;  // an absent value: no contract information
  rt::Sender<std::string> depth_status;
  rt::Sender<LuldBands> luld;
};

enum class DispatchResult { Delivered, ReceiverGone };

// Turns one payload into its records and sends them, each send waiting for room in its channel.
// ReceiverGone only when the depth, trade or RT-volume receiver has been dropped (the connection
// then ends); for a snapshot a dropped depth receiver just ends the sending, and for the other
// kinds the record is dropped. `senders` must outlive the returned operation.
boost::asio::awaitable<DispatchResult> dispatch_l2_message(L2Payload payload, FeedSenders& senders);

// Warns when sequence numbers were skipped since `last`, then makes `seq` the new `last` (also when
// it repeats or goes back). A `last` of 0 means no message yet on this connection.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last);

// Depth rows and snapshots: what only a depth book reads. A top-of-book session keeps no book and
// drops its depth reader, so a feed in that mode discards these instead of taking the gone reader
// for a session that ended (which would cut the connection at every row the server sends).
bool is_book_payload(const L2Payload& payload);

// The rule behind check_seq_gap without the log line, for feeds that word the warning their own
// way: how many numbers were skipped since `last` (0 for none), then `last` = `seq`.
std::uint64_t advance_seq(std::uint64_t seq, std::uint64_t& last);

}  // namespace corvex
