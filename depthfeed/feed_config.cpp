/*
 * Builds the default feed configuration, deriving both server URLs from one host, and gives the
 * TWS host to use.
 */
#include "depthfeed/feed_config.h"

namespace corvex {

FeedConfig default_feed_config() {
  FeedConfig c;
  const std::string host(kFeedServerHost);
  c.ws_url = "wss://" + host + "/api/ws/l2";
  c.quic_url = "quic://" + host + ":4433";
  // The tunnel starts out at the same QUIC address as the direct feed.
  c.tunnel_quic_url = c.quic_url;
  return c;
}

std::string ibkr_host_or_default(const FeedConfig& config) { return config.ibkr_host.value_or("127.0.0.1"); }

}  // namespace corvex
