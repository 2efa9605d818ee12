#include "depthfeed/ibkr_client.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/diag/logger.h"
#include "runtime/task.h"

namespace corvex {

using boost::asio::awaitable;

awaitable<std::expected<IbkrFeed, tws::TwsError>> start_ibkr_feed(FeedConfig config, std::string symbol,
                                                                   ShutdownSignal shutdown, bool l1_only,
                                                                   IbkrFeedOptions options) {
  auto connect = connect_ibkr(config, options.connect);
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::shared_ptr<TwsClient> client = std::move(*connected);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto delay = options.resubscribe_delay;

  IbkrFeed feed;
  if (!l1_only) {
    // A depth beyond what TWS's field can carry asks for as many rows as it can.
    const auto rows = static_cast<std::int32_t>(
        std::min<std::uint32_t>(config.depth_rows, std::numeric_limits<std::int32_t>::max()));
    auto depth = subscribe_ibkr_depth(ex, client, symbol, rows, delay);
    feed.depth_rx = std::move(depth.depth_rx);
    feed.depth_active = std::move(depth.depth_active);
  } else {
    auto depth = rt::channel<DepthChange>(1);
    depth.tx.close();
    feed.depth_rx = std::move(depth.rx);
    feed.depth_active = std::make_shared<std::atomic<bool>>(true);
  }
  auto trades = subscribe_ibkr_trades(ex, client, symbol, delay);
  feed.trade_rx = std::move(trades.trade_rx);
  feed.rt_volume_rx = subscribe_ibkr_rt_volume(ex, client, symbol, std::move(trades.trade_tx), delay);
  auto info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  feed.contract_info_rx = std::move(info.rx);
  rt::spawn(ex, fetch_contract_info(symbol, client, std::move(info.tx)));
  feed.client = client;
  rt::spawn(ex, release_ibkr_client(std::move(symbol), std::move(shutdown), feed.depth_active, std::move(client)));
  co_return feed;
}

awaitable<void> release_ibkr_client(std::string symbol, ShutdownSignal shutdown,
                                    std::shared_ptr<std::atomic<bool>> depth_active,
                                    std::shared_ptr<TwsClient> client) {
  // changed() is false once the sender is gone and every value was seen: a session that let its
  // signal go without setting it has ended all the same.
  for (;;) {
    const bool changed = co_await shutdown.changed();
    if (!changed || shutdown.borrow()) break;
  }
  depth_active->store(false);
  client.reset();
  target_logger("vantor::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

}  // namespace corvex
