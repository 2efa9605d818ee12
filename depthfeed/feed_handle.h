#pragma once
// What a started feed hands to its market-depth session: the receiving ends of its channels. The
// market-data server's feed (QUIC or WebSocket) gives a FeedHandle; TWS market data gives an
// IbkrFeed. Both carry the records of records.h, so the session's tasks read either alike.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "depthfeed/dispatch.h"
#include "depthfeed/records.h"
#include "runtime/channel.h"

namespace corvex {

// A connected TWS API client, shared by the feed's tasks and the session; defined by the TWS side.
class TwsClient;

// The result of starting the market-data server's feed. The feed task owns the other end of every
// channel; when it ends (only on the session's shutdown signal) the receivers see their channels
// closed and the command sender sees its receiver gone.
struct FeedHandle {
  rt::Receiver<DepthRow> depth_rx;  // snapshot rows included
  rt::Receiver<TradePrint> trade_rx;
  rt::Receiver<RtVolumeUpdate> rt_volume_rx;
  rt::Receiver<std::optional<ContractInfo>> contract_info_rx;
  rt::Receiver<std::string> depth_status_rx;
  rt::Receiver<LuldBands> luld_rx;
  // True while the feed is authenticated and subscribed; a hint for observers only.
  std::shared_ptr<std::atomic<bool>> connected;
  rt::Sender<DepthCommand> command_tx;  // a new depth for the running subscription
};

// The feed's half of a FeedHandle: what the feed task keeps when it hands the handle out.
struct FeedChannelSet {
  FeedHandle handle;
  FeedSenders senders;
  rt::Receiver<DepthCommand> commands;
};

// Every channel of a feed at its capacity, the connected flag false.
inline FeedChannelSet make_feed_channel_set() {
  auto depth = rt::channel<DepthRow>(kDepthChannelCapacity);
  auto trade = rt::channel<TradePrint>(kTradeChannelCapacity);
  auto rt_volume = rt::channel<RtVolumeUpdate>(kRtVolumeChannelCapacity);
  auto contract_info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  auto depth_status = rt::channel<std::string>(kDepthStatusChannelCapacity);
  auto luld = rt::channel<LuldBands>(kLuldChannelCapacity);
  auto command = rt::channel<DepthCommand>(kDepthCommandChannelCapacity);
  FeedChannelSet set;
  set.handle.depth_rx = std::move(depth.rx);
  set.handle.trade_rx = std::move(trade.rx);
  set.handle.rt_volume_rx = std::move(rt_volume.rx);
  set.handle.contract_info_rx = std::move(contract_info.rx);
  set.handle.depth_status_rx = std::move(depth_status.rx);
  set.handle.luld_rx = std::move(luld.rx);
  set.handle.connected = std::make_shared<std::atomic<bool>>(false);
  set.handle.command_tx = std::move(command.tx);
  set.senders.depth = std::move(depth.tx);
  set.senders.trade = std::move(trade.tx);
  set.senders.rt_volume = std::move(rt_volume.tx);
  set.senders.contract_info = std::move(contract_info.tx);
  set.senders.depth_status = std::move(depth_status.tx);
  set.senders.luld = std::move(luld.tx);
  set.commands = std::move(command.rx);
  return set;
}

// The result of starting the TWS market-data feed. It has no depth-status or LULD messages; a
// top-of-book feed's depth channel is closed from the start.
struct IbkrFeed {
  rt::Receiver<DepthRow> depth_rx;
  rt::Receiver<TradePrint> trade_rx;
  rt::Receiver<RtVolumeUpdate> rt_volume_rx;
  rt::Receiver<std::optional<ContractInfo>> contract_info_rx;  // one value, possibly absent
  std::shared_ptr<std::atomic<bool>> depth_active;
  std::shared_ptr<TwsClient> client;  // the session's own share of the connection
};

}  // namespace corvex
