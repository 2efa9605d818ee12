#pragma once
// The streaming tasks of a market-depth session. Each reads one channel of the session's feed and
// turns its records into shared state and user-interface events.
//
// Every task waits for several inputs at once and, when several are ready, takes them in one fixed
// order: its shutdown signal, then its channel, then its timer. The signal reading true ends the
// task, and so does a closed channel; whatever was buffered but not yet emitted is dropped. A task
// aborted through its handle ends at its current wait and runs none of its end steps.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "app/state/shared_app_state.h"
#include "app/events/payloads.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "depthfeed/order_book.h"
#include "depthfeed/records.h"
#include "runtime/channel.h"

namespace corvex {

inline constexpr std::chrono::milliseconds kDepthTick{100};
inline constexpr std::chrono::milliseconds kTradesTick{100};
inline constexpr std::size_t kTradesBatchLimit = 512;
// Rows waiting that wake the depth task between ticks: a quarter of the depth channel, so a fast
// feed seldom waits for room while a slow one costs one wake-up per tick.
inline constexpr std::size_t kDepthWakeRows = kDepthChannelCapacity / 4;

// The ladder of a "depth-update" from the book as it stands: both sides aggregated and cut to
// `depth`, asks at or below the best bid left out, the best prices and spread of the whole book and
// its row count. The depth figures and the volume fields are left at their defaults.
DepthUpdatePayload book_depth_payload(const OrderBook& book, std::size_t depth);

// Applies the changes to the order book in batches: when kDepthWakeRows are waiting and at every
// tick, everything waiting in its order under one hold of the book (a group and the emptying of the
// book it may start with included; the depth metrics reset with an emptied book). On a tick after
// changes arrived or after depth_dirty was set, it then emits one "depth-update" to the main
// window: both sides aggregated and cut to the current depth, asks at or below the best bid left
// out. When the depth channel closes it marks the session disconnected and says so with
// "l2-connection-status".
boost::asio::awaitable<void> run_depth_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                            rt::Receiver<Screened<DepthChange>> rows, ShutdownSignal shutdown,
                                            std::chrono::steady_clock::duration tick = kDepthTick);

// Collects trade prints into "trades-batch" events for the main window: one per tick with what
// arrived since, and one at once whenever kTradesBatchLimit prints are waiting. Never an empty one.
boost::asio::awaitable<void> run_trades_task(shell::AppHandle app, rt::Receiver<Screened<TradePrint>> trades,
                                             ShutdownSignal shutdown,
                                             std::chrono::steady_clock::duration tick = kTradesTick);

// Keeps session_volume and session_vwap at the feed's latest positive values.
boost::asio::awaitable<void> run_rt_volume_task(std::shared_ptr<SharedAppState> state,
                                                rt::Receiver<Screened<RtVolumeUpdate>> updates, ShutdownSignal shutdown);

// Forwards the symbol's price bands as "luld-update". With LULD enabled in the settings it first
// marks luld_connected and announces it; at its end it always clears the flag and announces that.
// It watches a signal of its own, not the session's.
boost::asio::awaitable<void> run_luld_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                           std::string symbol, rt::Receiver<Screened<LuldBands>> bands,
                                           ShutdownSignal luld_shutdown);

// Keeps the company description in company_info and forwards it as "company-info". An absent value
// (the source has no description) ends the task like a closed channel.
boost::asio::awaitable<void> run_company_info_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                                   rt::Receiver<std::optional<ContractInfo>> infos,
                                                   ShutdownSignal shutdown);

// Forwards each status text of the depth subscription as "depth-status".
boost::asio::awaitable<void> run_depth_status_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                                   rt::Receiver<std::string> texts, ShutdownSignal shutdown);

// The depth-status text of a feed that lost its server.
inline constexpr const char* kFeedLostText = "Market data connection lost, reconnecting...";

// Tells the user when the feed's data stops being live and when it is live again. `session` is
// what the session's start announced (symbol, protocol, level); a start with a link announces it
// not connected, and this task says when it is. When the link is lost (also when the feed drops a
// connection whose book lost messages, to fetch a fresh one): the announcement again with
// connected false and, as the depth status, the feed's reason when it gives one (TWS says its own
// data is not live, or refused the depth; a new reason while not live replaces the line), else
// kFeedLostText when data had been coming (a feed that never got through says why on its own
// depth-status channel: it cannot connect, or the server was refused). When it is up (the feed has subscribed and queued the emptied book): the
// announcement with connected true and, after a loss, an empty depth status, which clears the
// line. A loss that began and ended between two reads of the link (its count of losses moved on)
// is told all the same, connected false before connected true. Ends at the shutdown signal or when
// the feed has ended. The return is told between two of the depth task's updates, so every update
// after it shows the book the feed emptied before it came up.
boost::asio::awaitable<void> run_link_task(shell::AppHandle app, std::shared_ptr<SharedAppState> state,
                                           L2ConnectionStatusPayload session, rt::WatchReceiver<FeedLink> link,
                                           ShutdownSignal shutdown);

// "depth-status" with the text as its JSON string, to every window. Every status line goes out
// through one of these three (see SharedAppState::depth_status_shown).
// The session's own word on its depth (empty: nothing to say).
void emit_depth_status(SharedAppState& state, const shell::AppHandle& app, const std::string& text);
// A depth change refused: its reason shows over the session's word until a change is taken or the
// session says something new.
void emit_depth_change_refused(SharedAppState& state, const shell::AppHandle& app, const std::string& reason);
// A depth change taken: a refusal showing over the session's word gives way to that word again.
void depth_change_taken(SharedAppState& state, const shell::AppHandle& app);

}  // namespace corvex
