#pragma once
// The market-data server's feed over WebSocket: one task per market-depth session that connects,
// subscribes the symbol, turns every binary message into records on the session's channels,
// forwards depth commands, answers the server's pings and reconnects after every loss until the
// session's shutdown signal stops it. Log target "vantor::ws_client".
//
// The server must prove itself alive: the feed pings it every 2 seconds, and 5 seconds without any
// frame from it (a message, a ping or a pong) count as a lost connection. Each loss is told to the
// session through the feed's link state; each new connection starts the session's book afresh and
// asks again for the depth last commanded (bounded to kMinBookDepth..kMaxBookDepth). The emptied
// book is on its way to the session before the link is said to be up. A Close frame from the
// server ends the connection at once.
//
// A message lost on the way (a gap in the numbering not filled within gap_hold) leaves the book
// unreliable: the link says so (Lost, with kResyncText) and the feed connects afresh for a fresh
// book, at most once per resync_interval; the link is up again once the new connection's first
// snapshot or row has been queued behind the emptied book. Messages for another symbol, and rows and prints with prices or sizes
// no book can show, never reach the session (FeedScreen). A server that has never been reached
// says why on the depth-status channel.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/secret_mask.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "runtime/channel.h"

namespace corvex {

// How long the task waits. The protocol fixes only the reconnect delay; the others bound waits
// that a silent server would otherwise make endless.
struct WsFeedTimings {
  std::chrono::milliseconds reconnect_delay{5000};
  std::chrono::milliseconds connect_timeout{30000};  // name lookup, TCP, TLS and the upgrade together
  std::chrono::milliseconds write_timeout{10000};    // one control message
  std::chrono::milliseconds close_timeout{2000};     // the closing handshake at the end
  std::chrono::milliseconds ping_interval{2000};     // a ping to the server this often
  std::chrono::milliseconds silence_limit{5000};     // this long without a frame: the server is gone
  std::chrono::milliseconds gap_hold{200};           // a gap in the numbering still open after this is a loss
  std::chrono::milliseconds resync_interval{5000};   // at most one fresh book per this long
  std::chrono::milliseconds book_wait{5000};         // a fresh book not come this long after subscribing: connect again
  std::chrono::milliseconds resubscribe_interval{5000};  // a refused subscription is asked for again after this
};

// Everything the feed task owns for its whole life.
struct WsFeedTask {
  std::string url;  // ws:// or wss://, with the API key already in the query
  std::string symbol;
  bool luld_enabled = false;  // also subscribe to the LULD bands
  bool l1_mode = false;       // subscribe to the top of the book only
  FeedSenders senders;
  std::shared_ptr<std::atomic<bool>> connected;  // written only by the task
  rt::Receiver<DepthCommand> commands;
  ShutdownSignal shutdown;
  std::string url_for_logs;  // the URL as log lines show it (the key hidden); empty: url
  FeedLinkSender link;
  WsFeedTimings timings;
  text::HeldSecret key_held;  // the key in the URL, masked in the server's words while the task lives
};

// The task body. Ends only on the shutdown signal; dropping its channel ends then tells the
// session. A gone trade or RT-volume receiver ends the connection (the task connects again after
// the usual pause); a record for any other gone receiver is dropped.
boost::asio::awaitable<void> run_ws_l2(WsFeedTask task);

// The connection URL: the key appended as the query parameter api_key ("?api_key=" or, when the
// URL already has a query, "&api_key="), percent-encoded where a query would read it otherwise;
// without a key the URL as it is.
std::string ws_url_with_api_key(std::string_view url, const std::optional<std::string>& api_key);

// Creates the feed's channels, starts run_ws_l2 on the executor, detached, and returns the
// session's ends at once. Does no input or output and cannot fail.
FeedHandle start_ws_l2(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                       std::optional<std::string> api_key, bool luld_enabled, bool l1_mode, ShutdownSignal shutdown,
                       WsFeedTimings timings = {});

}  // namespace corvex
