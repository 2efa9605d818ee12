#pragma once
// What a started feed hands to its market-depth session: the receiving ends of its channels. The
// market-data server's feed (QUIC or WebSocket) gives a FeedHandle; TWS market data gives an
// IbkrFeed. Both carry the records of records.h, so the session's tasks read either alike.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/text/peer_text.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/records.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace corvex {

// The TWS market-data feed's connection, made again when lost; defined by the TWS side.
class IbkrLink;

// How a feed's link to its server stands. The feed writes it; the session watches it and tells the
// user when the data stops being live (and when it is live again), and why.
struct FeedLink {
  enum State : std::uint8_t {
    Connecting,  // no connection has been subscribed yet since the feed started
    Up,          // connected and subscribed: what the server sends is flowing
    Lost,        // not live: the connection failed or went silent, or the server says its data is not
  };
  FeedLink(State s = Connecting, std::string why = {}) : state(s), reason(std::move(why)) {}  // NOLINT: a state alone reads as a FeedLink

  State state;
  // With Lost: the reason to show the user; empty when the feed has nothing of its own to say.
  std::string reason;
  // How many times the feed's data has stopped being live since the feed started, this time
  // included while Lost. The session reads only the latest state, so a loss that began and ended
  // between two of its reads shows only here. Set by FeedLinkSender; not part of the state.
  std::uint64_t losses = 0;

  friend bool operator==(const FeedLink& a, State s) { return a.state == s; }
  bool operator==(const FeedLink& o) const { return state == o.state && reason == o.reason; }
};

// The feed's end of its link: each state sent carries the count of losses so far, so that a
// session that missed a short loss still learns of it. One writer at a time (the feed's task, or
// under the owner's lock).
class FeedLinkSender {
 public:
  explicit FeedLinkSender(rt::WatchSender<FeedLink> tx) : tx_(std::move(tx)) {}

  // Every reason passes here on its way to the status line, and many carry a peer's words: cleaned,
  // and cut should a path have forgotten to cut a peer's text.
  void send(FeedLink now) {
    now.reason = text::clean_peer_text(now.reason, text::kShownTextLimit);
    const bool lost = now == FeedLink::Lost;
    if (lost && !lost_) ++losses_;
    lost_ = lost;
    now.losses = losses_;
    tx_.send(std::move(now));
  }
  rt::WatchReceiver<FeedLink> subscribe() const { return tx_.subscribe(); }

 private:
  rt::WatchSender<FeedLink> tx_;
  std::uint64_t losses_ = 0;
  bool lost_ = false;
};

// The reason a feed gives while it fetches a fresh book because a message of the old one was lost
// or refused: the book on screen may be wrong until the fresh one has replaced it.
inline constexpr const char* kResyncText = "Market data gap, resynchronising the book...";

// The result of starting the market-data server's feed. The feed task owns the other end of every
// channel; when it ends (only on the session's shutdown signal) the receivers see their channels
// closed and the command sender sees its receiver gone.
struct FeedHandle {
  rt::Receiver<Screened<DepthChange>> depth_rx;  // rows, snapshots as book-replacing groups, resets
  rt::Receiver<Screened<TradePrint>> trade_rx;
  rt::Receiver<Screened<RtVolumeUpdate>> rt_volume_rx;
  rt::Receiver<std::optional<ContractInfo>> contract_info_rx;
  rt::Receiver<std::string> depth_status_rx;
  rt::Receiver<Screened<LuldBands>> luld_rx;
  // True while the feed is authenticated and subscribed; a hint for observers only.
  std::shared_ptr<std::atomic<bool>> connected;
  rt::Sender<DepthCommand> command_tx;  // a new depth for the running subscription
  rt::WatchReceiver<FeedLink> link;     // starts at Connecting
};

// The feed's half of a FeedHandle: what the feed task keeps when it hands the handle out.
struct FeedChannelSet {
  FeedHandle handle;
  FeedSenders senders;
  rt::Receiver<DepthCommand> commands;
  FeedLinkSender link;
};

// Every channel of a feed at its capacity, the connected flag false, the link Connecting.
inline FeedChannelSet make_feed_channel_set() {
  auto depth = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto trade = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
  auto rt_volume = rt::channel<Screened<RtVolumeUpdate>>(kRtVolumeChannelCapacity);
  auto contract_info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  auto depth_status = rt::channel<std::string>(kDepthStatusChannelCapacity);
  auto luld = rt::channel<Screened<LuldBands>>(kLuldChannelCapacity);
  auto command = rt::channel<DepthCommand>(kDepthCommandChannelCapacity);
  auto link = rt::watch(FeedLink(FeedLink::Connecting));
  return FeedChannelSet{
      .handle = FeedHandle{.depth_rx = std::move(depth.rx),
                           .trade_rx = std::move(trade.rx),
                           .rt_volume_rx = std::move(rt_volume.rx),
                           .contract_info_rx = std::move(contract_info.rx),
                           .depth_status_rx = std::move(depth_status.rx),
                           .luld_rx = std::move(luld.rx),
                           .connected = std::make_shared<std::atomic<bool>>(false),
                           .command_tx = std::move(command.tx),
                           .link = std::move(link.rx)},
      .senders = FeedSenders{.depth = std::move(depth.tx),
                             .trade = std::move(trade.tx),
                             .rt_volume = std::move(rt_volume.tx),
                             .contract_info = std::move(contract_info.tx),
                             .depth_status = std::move(depth_status.tx),
                             .luld = std::move(luld.tx)},
      .commands = std::move(command.rx),
      .link = FeedLinkSender(std::move(link.tx))};
}

// The result of starting the TWS market-data feed. It has no depth-status or LULD messages; a
// top-of-book feed's depth channel is closed from the start.
struct IbkrFeed {
  rt::Receiver<Screened<DepthChange>> depth_rx;
  rt::Receiver<Screened<TradePrint>> trade_rx;
  rt::Receiver<Screened<RtVolumeUpdate>> rt_volume_rx;
  rt::Receiver<std::optional<ContractInfo>> contract_info_rx;  // one value, possibly absent
  std::shared_ptr<std::atomic<bool>> depth_active;
  // The feed's TWS connection, made again when lost: depth subscriptions made later use it.
  std::shared_ptr<IbkrLink> connection;
  // The feed's link to TWS: the session tells the user of a lost link as it does for the
  // market-data server's feed.
  std::optional<rt::WatchReceiver<FeedLink>> link;
};

}  // namespace corvex
