#pragma once
// The start of TWS market data for one symbol: connect (with the client-id retry), launch the
// subscription tasks and the contract-details request on the feed's link, and hand the session
// the readers of their channels. A last task keeps the link: it watches the connection, makes it
// again when it is lost, and reports both to the session; when the session's shutdown signal turns
// true it ends the link and gives the connection up. TWS has no heartbeat: the connection asks a
// quiet TWS for its clock and gives up one that answers nothing (ibkr_feed_connect_options). Log
// target "vantor::ibkr_client".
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
#include "depthfeed/ibkr_link.h"
#include "tws/client.h"

namespace corvex {

class TunnelRefusal;

// The connection of the feed: TWS asked for its clock every 2 s, and given up after 4.5 s without
// a byte from it, so that a TWS (or a tunnel) that went silent with its socket open is reported
// lost within seconds.
tws::ConnectOptions ibkr_feed_connect_options();

// The waits of the feed; the defaults are the program's, tests shorten them.
struct IbkrFeedOptions {
  tws::ConnectOptions connect = ibkr_feed_connect_options();  // each connect attempt and connection
  std::chrono::milliseconds resubscribe_delay = kIbkrResubscribeDelay;
  // The pause before a market-data subscription that TWS refused (too many depth lines, market
  // data not subscribed, say) is asked for again.
  std::chrono::milliseconds refused_retry_delay = kIbkrRefusedRetryDelay;
  std::chrono::milliseconds tick_by_tick_spacing = kTickByTickSpacing;
  // How often the link looks at its connection, and a depth subscription at its reader.
  std::chrono::milliseconds watch_interval{250};
  // The pause before each new connect after a loss.
  std::chrono::milliseconds reconnect_delay{2000};
  // When TWS is reached through the tunnel: the tunnel server's refusal, while one stands.
  std::shared_ptr<const TunnelRefusal> tunnel_refusal;
};

// Connects to config's TWS address and starts, on the calling coroutine's executor, the depth
// subscription (not for `l1_only`: the depth reader is then closed from the start), the trades,
// RT Volume and contract-details tasks and the link's keeper. Only the connect waits; its error is
// the only one returned. `config.depth_rows` is the number of rows a side.
boost::asio::awaitable<std::expected<IbkrFeed, tws::TwsError>> start_ibkr_feed(FeedConfig config, std::string symbol,
                                                                                ShutdownSignal shutdown, bool l1_only,
                                                                                IbkrFeedOptions options = {});

// The link's keeper (see above). It starts with the link's current client; it passes TWS's notices
// with id -1 to the link, sets the link's client to none at each loss and to the new one at each
// return, and at the end marks depth inactive, ends the link and lets go of its client.
boost::asio::awaitable<void> keep_ibkr_link(FeedConfig config, std::string symbol, std::shared_ptr<IbkrLink> link,
                                            ShutdownSignal shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                                            IbkrFeedOptions options);

}  // namespace corvex
