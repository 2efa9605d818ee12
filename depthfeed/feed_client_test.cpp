// The feed clients' parts that need no server: the URL the WebSocket feed connects to, how such a
// URL is taken apart, the configuration defaults, and the channel set a start hands back before
// anything is connected.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "depthfeed/feed_config.h"
#include "depthfeed/quic_client.h"
#include "depthfeed/ws_client.h"
#include "depthfeed/ws_link.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace corvex {
namespace {

// Ordinary keys go in as they are; whatever a query would read otherwise is percent-encoded, so
// the server reads back the key that was sent and nothing after it is cut off.
TEST(WsUrlWithApiKey, AppendsTheKeyEncodedWhereAQueryWouldMisreadIt) {
  const struct {
    const char* url;
    std::optional<std::string> key;
    const char* want;
  } cases[] = {
      {"wss://h/api/ws/l2", "k1", "wss://h/api/ws/l2?api_key=k1"},
      {"wss://h/api/ws/l2?region=us", "k1", "wss://h/api/ws/l2?region=us&api_key=k1"},
      {"wss://h/a?", "k1", "wss://h/a?&api_key=k1"},
      {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
      {"wss://h/api/ws/l2", "", "wss://h/api/ws/l2?api_key="},
      {"wss://h/l2", "Ab9-._~", "wss://h/l2?api_key=Ab9-._~"},
      {"wss://h/l2", "bG9uZy/a2V5=", "wss://h/l2?api_key=bG9uZy/a2V5="},
      {"wss://h/l2", "a&b#c%d", "wss://h/l2?api_key=a%26b%23c%25d"},
      {"wss://h/l2", "a+b c", "wss://h/l2?api_key=a%2Bb%20c"},
      {"wss://h/l2", "q\"uo\\te", "wss://h/l2?api_key=q%22uo%5Cte"},
      {"wss://h/l2", "\xC3\xA9\n", "wss://h/l2?api_key=%C3%A9%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url_with_api_key(c.url, c.key), c.want) << c.url;
}

TEST(ParseWsUrl, ReadsTheUrlAsABrowserWould) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* resource;
  } cases[] = {
      {"wss://feed.example/api/ws/l2?api_key=k", true, "feed.example", "443", "feed.example", "/api/ws/l2?api_key=k"},
      {"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/"},
      {"WS://h:80/x", false, "h", "80", "h", "/x"},  // the scheme's own port is not named
      {"wss://[::1]:9443/l2", true, "::1", "9443", "[::1]:9443", "/l2"},
      {"ws://h?api_key=a b\"c'd#frag", false, "h", "80", "h", "/?api_key=a%20b%22c%27d"},
      {"ws://h/p a`{x}?q={y}", false, "h", "80", "h", "/p%20a%60%7Bx%7D?q={y}"},
      {"ws://h/\xC3\xA9", false, "h", "80", "h", "/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_ws_url(c.url);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->resource, c.resource);
  }
  for (const char* bad :
       {"http://h/x", "h/x", "ws:///x", "ws://user@h/x", "ws://h:99999/", "ws://h:8a/", "ws://[::1/x", "ws://h h/"}) {
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
  }
}

TEST(FeedConfig, DefaultsAndTheTwsHost) {
  FeedConfig c = default_feed_config();
  EXPECT_EQ(c.quic_url, "quic://l2.corvex2.example:4433");
  EXPECT_EQ(c.tunnel_quic_url, c.quic_url);
  EXPECT_EQ(c.ws_url, "wss://l2.corvex2.example/api/ws/l2");
  EXPECT_EQ(c.ibkr_client_id, 1100);
  EXPECT_EQ(c.depth_rows, 10u);
  EXPECT_FALSE(c.ibkr_port);
  EXPECT_EQ(ibkr_host_or_default(c), "127.0.0.1");
  c.ibkr_host = "";
  EXPECT_EQ(ibkr_host_or_default(c), "") << "a set but empty host stays empty";
  c.ibkr_host = "10.0.0.5";
  EXPECT_EQ(ibkr_host_or_default(c), "10.0.0.5");
}

TEST(FeedStart, HandsBackEmptyChannelsAndRoomForSixteenCommandsAtOnce) {
  rt::Runtime runtime(1);
  auto signal = rt::watch(false);
  const std::function<FeedHandle()> starts[] = {
      // Nothing listens there: the task keeps trying while the handle is looked at.
      [&] {
        return start_ws_l2(runtime.executor(), "ws://127.0.0.1:1/l2", "AAPL", "k", true, false, signal.tx.subscribe());
      },
      [&] {
        return start_quic_l2(runtime.executor(), "quic://127.0.0.1:1", "AAPL", std::nullopt, true, false,
                             signal.tx.subscribe());
      },
  };
  for (const auto& start : starts) {
    FeedHandle h = start();
    EXPECT_FALSE(h.connected->load());
    EXPECT_FALSE(h.depth_rx.ready());
    EXPECT_FALSE(h.trade_rx.ready());
    EXPECT_FALSE(h.rt_volume_rx.ready());
    EXPECT_FALSE(h.contract_info_rx.ready());
    EXPECT_FALSE(h.depth_status_rx.ready());
    EXPECT_FALSE(h.luld_rx.ready());
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(h.command_tx.try_send(DepthCommand{i})) << i;
    auto seventeenth = h.command_tx.try_send(DepthCommand{16});
    ASSERT_FALSE(seventeenth);
    EXPECT_EQ(seventeenth.error().first, rt::TrySendError::Full);
  }
  signal.tx.send(true);
}

}  // namespace
}  // namespace corvex
