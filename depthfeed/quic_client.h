#pragma once
// The market-data server's feed over QUIC (ALPN "halvane-l2"): one task per market-depth session
// that connects, authenticates and subscribes on a line-based control stream, takes every message
// from unreliable datagrams and from server-opened unidirectional streams, and reconnects 3
// seconds after every end of a connection, a clean one included, until the session's shutdown
// signal stops it. Log target "vantor::quic_client".
//
// The server is checked during every handshake (server_check.h) against the known_servers file
// the session names. A refused server gets nothing, not even the key; the refusal's text goes to
// the depth-status channel and the log, and the next attempt comes after the usual 3 seconds.
// A server that refuses the key is asked again no sooner than refused_retry (5 seconds), and the
// link is not live meanwhile, with the server's answer as its reason.
//
// The server must prove itself alive: the transport pings it after every second without a packet
// from it, and 5 seconds without any packet end the connection like any other loss. Each loss is
// told to the session through the feed's link state; each new connection starts the session's
// book afresh and asks again for the depth last commanded. The emptied book is on its way to the
// session before the link is said to be up, so no row of the old connection follows it.
//
// Messages are passed on in the order of their numbers (sequence_guard.h); a message lost on the
// way leaves the book unreliable: the link says so (Lost, with kResyncText) and the feed connects
// afresh for a fresh book, at most once per resync_interval; the link is up again once the new
// connection's first snapshot or row has been queued behind the emptied book. Messages for another symbol, and rows and prints
// with prices or sizes no book can show, never reach the session (FeedScreen). A server that has
// never been reached says why on the depth-status channel.
//
// Control lines, each a JSON object ended by a line feed, its texts with the standard escapes:
//   {"action":"auth","api_key":"KEY"}              the reply must contain "ok" in double quotes
//   {"action":"subscribe","symbol":"SYM"}          or "subscribe_l1" for the top of the book
//   {"action":"subscribe_luld","symbol":"SYM"}     only with LULD
//   {"action":"set_depth","symbol":"SYM","depth":N}   N within kMinFeedDepth..kMaxFeedDepth
// A unidirectional stream carries one message behind its 4-byte big-endian length (at most
// kMaxStreamMessage); a datagram is one message.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "depthfeed/known_servers.h"
#include "runtime/channel.h"

namespace corvex {

inline constexpr std::size_t kMaxStreamMessage = 1'000'000;

// How long the task waits. The protocol fixes the reconnect delay and the transport's idle
// timeout; the others bound waits that a stalled server would otherwise make endless.
struct QuicFeedTimings {
  std::chrono::milliseconds reconnect_delay{3000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds auth_timeout{10000};         // authentication reply and subscription
  std::chrono::milliseconds stream_read_timeout{10000};  // one message on a unidirectional stream
  std::chrono::milliseconds idle_timeout{5000};          // the connection ends after this much silence
  std::chrono::milliseconds keep_alive{1000};            // a ping after this long without a packet
  std::chrono::milliseconds gap_hold{200};               // a gap in the numbering still open after this is a loss
  std::chrono::milliseconds resync_interval{5000};       // at most one fresh book per this long
  std::chrono::milliseconds book_wait{5000};             // a fresh book not come this long after subscribing: connect again
  std::chrono::milliseconds resubscribe_interval{5000};  // a refused subscription is asked for again after this
  std::chrono::milliseconds refused_retry{5000};         // a refused login is tried again no sooner
};

// Everything the feed task owns for its whole life.
struct QuicFeedTask {
  std::string url;  // quic://host:port
  std::string symbol;
  std::optional<std::string> api_key;  // absent: authenticate with the empty key
  bool luld_enabled = false;
  bool l1_mode = false;
  FeedSenders senders;
  std::shared_ptr<std::atomic<bool>> connected;  // written only by the task
  rt::Receiver<DepthCommand> commands;
  ShutdownSignal shutdown;
  FeedLinkSender link;
  QuicFeedTimings timings;
  KnownServersFile known_servers;  // nothing: only servers a trusted authority vouches for
};

// The task body. Errors never end it; only the shutdown signal does, and dropping its channel
// ends then tells the session.
boost::asio::awaitable<void> run_quic_l2(QuicFeedTask task);

// Creates the feed's channels, starts run_quic_l2 on the executor, detached, and returns the
// session's ends at once. The URL is not looked at here. Cannot fail.
FeedHandle start_quic_l2(boost::asio::any_io_executor ex, std::string url, std::string symbol,
                         std::optional<std::string> api_key, bool luld_enabled, bool l1_mode, ShutdownSignal shutdown,
                         QuicFeedTimings timings = {}, KnownServersFile known_servers = std::nullopt);

}  // namespace corvex
