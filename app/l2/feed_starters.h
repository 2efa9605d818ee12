#pragma once
// The seam between the market-depth sessions and the feeds they start. A session never calls a feed
// library directly: it asks the installed FeedStarters, so tests can put fakes there that hand out
// channel sets they control, and the program fills them from the real feed starts.
//
// A starter that fails answers with a plain error text, which the session start returns as its
// own result.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "depthfeed/tunnel_client.h"

namespace corvex {

enum class FeedTransport { Quic, WebSocket };

// One start of the market-data server's feed.
struct FeedRequest {
  FeedTransport transport = FeedTransport::WebSocket;
  std::string url;  // quic://host:port, or ws(s)://… without the key
  std::string symbol;
  std::optional<std::string> api_key;
  bool luld_enabled = false;  // also subscribe to the LULD bands
  bool l1_mode = false;       // top of book instead of the depth book
};

// One start of TWS market data through the local end of the tunnel.
struct TwsFeedRequest {
  std::string host;  // the tunnel listener's IP address
  std::uint16_t port = 0;
  std::shared_ptr<const TunnelRefusal> tunnel_refusal;  // the tunnel server's refusal, when one stands
  std::optional<std::uint32_t> depth_rows;  // nothing: the feed's default
  std::string symbol;
  bool l1_only = false;  // no depth subscription
};

// Every starter takes its arguments by value and must not keep references to the caller's. The
// asynchronous ones are called while the caller holds the FeedStarters, so a coroutine lambda's
// captures stay alive for as long as its operation runs.
struct FeedStarters {
  // Starts the feed task on the executor and returns at once.
  std::function<std::expected<FeedHandle, std::string>(boost::asio::any_io_executor ex, FeedRequest request,
                                                       ShutdownSignal shutdown)>
      start_feed;
  // Binds the local tunnel listener and starts its accept loop; the listener's address and the
  // server's refusal, if one comes.
  std::function<boost::asio::awaitable<std::expected<TunnelListener, std::string>>(
      std::string quic_url, std::string api_key, std::string service, ShutdownSignal shutdown)>
      start_tunnel;
  // Connects to TWS and starts the feed's subscriptions.
  std::function<boost::asio::awaitable<std::expected<IbkrFeed, std::string>>(TwsFeedRequest request,
                                                                             ShutdownSignal shutdown)>
      start_ibkr_feed;
  // A new market-depth subscription on the feed's link; returns at once with its rows.
  std::function<rt::Receiver<Screened<DepthChange>>(std::shared_ptr<IbkrLink> link, std::string symbol, std::int32_t rows)>
      subscribe_ibkr_depth;
};

// The starters of this build: the real feed starts.
FeedStarters default_feed_starters();

// The starters the sessions use from now on; std::nullopt puts the build's own back.
void install_feed_starters(std::optional<FeedStarters> starters);
std::shared_ptr<const FeedStarters> feed_starters();

}  // namespace corvex
