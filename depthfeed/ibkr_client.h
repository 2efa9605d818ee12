#pragma once
// The start of TWS market data for one symbol: connect (with the client-id retry), launch the
// subscription tasks and the contract-details request on the shared connection, and hand the
// session the readers of their channels. A last task gives the start's share of the connection up
// when the session's shutdown signal turns true, so the connection closes once the session and
// the tasks have let go of it. Log target "vantor::ibkr_client".
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "depthfeed/dispatch.h"
#include "depthfeed/feed_config.h"
#include "depthfeed/feed_handle.h"
#include "depthfeed/ibkr.h"
#include "tws/client.h"

namespace corvex {

// The waits of the feed; the defaults are the program's, tests shorten them.
struct IbkrFeedOptions {
  tws::ConnectOptions connect;  // bounds on each connect attempt
  std::chrono::milliseconds resubscribe_delay = kIbkrResubscribeDelay;
};

// Connects to config's TWS address and starts, on the calling coroutine's executor, the depth
// subscription (not for `l1_only`: the depth reader is then closed from the start), the trades,
// RT Volume and contract-details tasks and the release task. Only the connect waits; its error is
// the only one returned. `config.depth_rows` is the number of rows a side.
boost::asio::awaitable<std::expected<IbkrFeed, tws::TwsError>> start_ibkr_feed(FeedConfig config, std::string symbol,
                                                                                ShutdownSignal shutdown, bool l1_only,
                                                                                IbkrFeedOptions options = {});

// Waits until the session's signal is true (or its sender is gone), then marks depth inactive
// and lets go of this share of the client.
boost::asio::awaitable<void> release_ibkr_client(std::string symbol, ShutdownSignal shutdown,
                                                 std::shared_ptr<std::atomic<bool>> depth_active,
                                                 std::shared_ptr<TwsClient> client);

}  // namespace corvex
