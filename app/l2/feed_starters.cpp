/*
 * Fills the FeedStarters seam with the real feed starts and keeps one installed set behind a
 * mutex. Each starter turns a session's request into its depthfeed call: the QUIC or WebSocket
 * server feed, the tunnel listener, the TWS feed and its extra depth subscriptions. Sessions read
 * the set through feed_starters, which builds the defaults on first use; install_feed_starters
 * swaps in another set, while callers holding the old pointer keep theirs.
 */
#include "app/l2/feed_starters.h"

#include "depthfeed/tunnel_client.h"

#include <mutex>
#include <utility>

#include "app/config/config_file.h"
#include "app/state/app_runtime.h"
#include "depthfeed/ibkr_client.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"

namespace corvex {

FeedStarters default_feed_starters() {
  FeedStarters s;
  // The feed task connects, reconnects and stops on its own; the start itself cannot fail.
  s.start_feed = [](boost::asio::any_io_executor ex, FeedRequest request,
                    ShutdownSignal shutdown) -> std::expected<FeedHandle, std::string> {
    // Only Quic goes to the QUIC client, which also gets the known-servers file; any other
    // transport takes the WebSocket start below.
    if (request.transport == FeedTransport::Quic) {
      return start_quic_l2(std::move(ex), std::move(request.url), std::move(request.symbol), std::move(request.api_key),
                           request.luld_enabled, request.l1_mode, std::move(shutdown), QuicFeedTimings{},
                           known_servers_path());
    }
    return start_ws_l2(std::move(ex), std::move(request.url), std::move(request.symbol), std::move(request.api_key),
                       request.luld_enabled, request.l1_mode, std::move(shutdown));
  };
  s.start_tunnel = [](std::string url, std::string key, std::string service,
                       ShutdownSignal shutdown) -> boost::asio::awaitable<std::expected<TunnelListener, std::string>> {
    TunnelOptions options;
    options.known_servers = known_servers_path();
    auto started = co_await start_tunnel(url, key, service, std::move(shutdown), options);
    // Only the error's message is kept, as the plain text the seam's callers expect.
    if (!started) co_return std::unexpected(std::move(started.error().message));
    co_return std::move(*started);
  };
  s.start_ibkr_feed = [](TwsFeedRequest request,
                         ShutdownSignal shutdown) -> boost::asio::awaitable<std::expected<IbkrFeed, std::string>> {
    FeedConfig config = default_feed_config();
    config.ibkr_host = request.host;
    config.ibkr_port = request.port;
    // Without depth_rows the default config's row count stays in place.
    if (request.depth_rows) config.depth_rows = *request.depth_rows;
    IbkrFeedOptions options;
    options.tunnel_refusal = std::move(request.tunnel_refusal);
    auto start = start_ibkr_feed(std::move(config), std::move(request.symbol), std::move(shutdown), request.l1_only,
                                 std::move(options));
    auto feed = co_await std::move(start);
    if (!feed) co_return std::unexpected(feed.error().text());
    co_return std::move(*feed);
  };
  s.subscribe_ibkr_depth = [](std::shared_ptr<IbkrLink> link, std::string symbol, std::int32_t rows) {
    if (!link) return rt::Receiver<Screened<DepthChange>>();  // nothing to subscribe on: a closed channel
    return subscribe_ibkr_depth(app_runtime().executor(), std::move(link), std::move(symbol), rows).depth_rx;
  };
  return s;
}

namespace {
std::mutex g_mutex;
std::shared_ptr<const FeedStarters>& installed() {
  static std::shared_ptr<const FeedStarters> starters;
  return starters;
}
}  // namespace

void install_feed_starters(std::optional<FeedStarters> starters) {
  // The new set is built before the lock is taken, so building the defaults never runs under
  // g_mutex.
  auto next = std::make_shared<const FeedStarters>(starters ? std::move(*starters) : default_feed_starters());
  std::lock_guard lock(g_mutex);
  // Sets already handed out stay alive through their own shared owners after the swap.
  installed() = std::move(next);
}

std::shared_ptr<const FeedStarters> feed_starters() {
  std::lock_guard lock(g_mutex);
  auto& s = installed();
  // With nothing installed, the first reader installs the defaults under the lock, so concurrent
  // readers share one set.
  if (!s) s = std::make_shared<const FeedStarters>(default_feed_starters());
  return s;
}

}  // namespace corvex
