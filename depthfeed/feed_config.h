#pragma once
// The feed library's configuration record. The market-depth sessions build it with
// default_feed_config() and set the TWS address (the tunnel listener's) and, for a depth session,
// the number of depth rows; the TWS market-data feed reads those. The server URLs are carried for
// completeness: the sessions pass the URLs of the application's own configuration instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

// The market-data server the defaults point at.
inline constexpr std::string_view kFeedServerHost = "l2.corvex2.example";

// Where the TWS feed connects when no port is configured.
inline constexpr std::uint16_t kDefaultIbkrPort = 4001;

struct FeedConfig {
  std::string ws_url;
  std::string quic_url;
  std::string transport = "quic";
  std::string tunnel_quic_url;
  std::string log_level = "info";
  std::string log_file = "/tmp/vantor-tui.log";
  std::optional<std::string> ibkr_host;    // unset: 127.0.0.1
  std::optional<std::uint16_t> ibkr_port;  // unset: kDefaultIbkrPort
  std::int32_t ibkr_client_id = 1100;
  std::uint32_t depth_rows = 10;
};

FeedConfig default_feed_config();

// The TWS host to connect to: ibkr_host as set (an empty text stays empty), else "127.0.0.1".
std::string ibkr_host_or_default(const FeedConfig& config);

}  // namespace corvex
