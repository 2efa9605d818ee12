#pragma once
// The market-depth session of the one active symbol: its start on the source the settings choose
// (the broker's own stream, the market-data server over QUIC or WebSocket, or TWS market data
// through the tunnel), at level 2 (with the depth book) or level 1 (without), and its teardown.
//
// Every start holds the session lock for its whole run and begins with the full teardown of
// whatever runs. The teardown itself takes no session lock, so a disconnect, the depth-size
// command and the depth toggles can run beside a start.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "depthfeed/records.h"
#include "runtime/channel.h"

namespace corvex {

using SessionResult = std::expected<void, std::string>;

// Holding the session lock: tears the running session down, starts afresh (new book, fresh
// metrics, the symbol active, no company information) and starts a level-2 session for the
// symbol (trimmed and upper-cased by the caller) from the market-data settings. A failed start
// returns its text; the old session is gone by then. Before it lets the lock go, it marks the start
// failed and tells every window that no session runs for the symbol ("l2-connection-status" not
// connected, protocol and level null) and then why ("depth-status" with the text, cut and
// cleaned), unless a teardown came meanwhile (kStoppedWhileStarting): that one has said it.
boost::asio::awaitable<SessionResult> start_l2_session(CommandContext ctx, std::string symbol);

// A depth session shows at least this many levels per side, and at most kMaxBookDepth.
inline constexpr std::uint64_t kMinSessionDepth = kMinBookDepth;

// The depth as a session stores it: within kMinBookDepth..kMaxBookDepth.
constexpr std::uint64_t session_depth(std::uint64_t depth) { return static_cast<std::uint64_t>(clamp_depth(depth)); }

// The result of a start that a disconnect overtook: it stops short of announcing a session that
// no longer runs.
inline constexpr const char* kStoppedWhileStarting = "Market data session was stopped while it started";

// The restart after the market-data settings (or the depth, for a session without a depth channel)
// changed. It takes the session lock first, so a start under way ends before it decides. A session
// of the active symbol that runs (connected, at either level) or whose last start failed is started
// again, as connect_l2 would start it: as a depth session for that symbol, with the current depth
// raised to at least kMinSessionDepth and the settings and the API key read afresh; the windows
// are first told that the old session's depth status no longer holds. Anything else (no symbol, a
// disconnect, a depth stream that ended) is left alone and counts as success. `starting`, when
// given, is told the symbol once the restart has decided to start it again.
boost::asio::awaitable<SessionResult> restart_l2_session(CommandContext ctx,
                                                         std::function<void(const std::string&)> starting = {});

// As start_l2_session, without the depth book: the feeds subscribe at level 1, no depth task runs
// and no depth command channel is kept. On the broker's own stream it is the level-2 start.
boost::asio::awaitable<SessionResult> start_l1_session(CommandContext ctx, std::string symbol);

// Stops whatever session runs, in a fixed order: first the count of teardowns goes up (a start
// under way then publishes nothing more), then the broker's subscriptions of the active symbol,
// the depth command channel, the session's shutdown signal, the tasks (aborted and awaited), the
// LULD signal and task, the flags and the TWS client, and last the volume figures. Cannot fail and
// emits nothing; the active symbol, book, metrics, company information and depth stay.
boost::asio::awaitable<void> stop_depth_session(std::shared_ptr<SharedAppState> state);

// The channels of a feed that every session reads, with or without depth.
struct StreamReceivers {
  rt::Receiver<Screened<TradePrint>> trades;
  rt::Receiver<Screened<RtVolumeUpdate>> rt_volume;
  rt::Receiver<std::optional<ContractInfo>> contract_info;
  rt::Receiver<std::string> depth_status;
  rt::Receiver<Screened<LuldBands>> luld;
  // The feed's link to its server, when it reports one: a link task then tells the user of every
  // loss and return (run_link_task).
  std::optional<rt::WatchReceiver<FeedLink>> link;
};

// Marks the session connected, announces it with "l2-connection-status" (level "l2") and spawns the
// depth, trades, RT-volume, company-info, depth-status, LULD and (with a link) link tasks, keeping
// their handles in the task slots. The LULD task gets a shutdown signal of its own. `generation`
// is the teardown count the start began with: once a teardown has come since, nothing is marked,
// announced or spawned, and the result is kStoppedWhileStarting.
boost::asio::awaitable<SessionResult> launch_l2_tasks(std::string symbol, std::string protocol, CommandContext ctx,
                                                      ShutdownSignal shutdown, rt::Receiver<Screened<DepthChange>> depth,
                                                      StreamReceivers streams, std::uint64_t generation);

// The same without the depth task, announced with level "l1".
boost::asio::awaitable<SessionResult> launch_l1_tasks(std::string symbol, std::string protocol, CommandContext ctx,
                                                      ShutdownSignal shutdown, StreamReceivers streams,
                                                      std::uint64_t generation);

}  // namespace corvex
