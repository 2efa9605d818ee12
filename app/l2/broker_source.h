#pragma once
// The broker's own market data as a session source: finding the connected back end and running
// one of its blocking subscription calls without holding up the runtime.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command.h"
#include "app/state/shared_app_state.h"
#include "app/trading/market_data_subscriptions.h"
#include "core/broker/broker.h"
#include "depthfeed/market_screen.h"

namespace corvex {

// The settings choose the broker's own stream for market data: exactly the text "broker".
bool is_broker_source(std::string_view market_data_source);
boost::asio::awaitable<bool> broker_is_source(SharedAppState& state);

// The back end when a broker is connected and its handle is there; null otherwise.
boost::asio::awaitable<std::shared_ptr<Broker>> connected_broker(SharedAppState& state);

using BrokerSubscriptionCall = BrokerResult<void> (*)(Broker& broker, const std::string& symbol);

// Runs the call on the blocking pool and waits for it: its answer (a throw is a refusal; no broker
// refuses nothing).
boost::asio::awaitable<BrokerResult<void>> run_broker_subscription(std::shared_ptr<Broker> broker, std::string symbol,
                                                                   BrokerSubscriptionCall call);

// A session on the broker's stream follows the broker's connection: it is live only while the
// broker is connected and its depth has come since the symbol was subscribed on that connection.
// Each change is told with "l2-connection-status" (what the start announced, connected true or
// false) and a "depth-status" text saying why the data is not live (empty once it is).
inline constexpr const char* kBrokerNotConnectedText = "Broker not connected: no market data";
inline constexpr const char* kBrokerWaitingText = "Waiting for the broker's market data...";
inline constexpr const char* kBrokerLostText = "Broker connection lost: market data is not live";
// The words of the settings' hint for the one broker whose connection streams no depth.
inline constexpr const char* kBrokerNoDepthText =
    "The IBKR connection gives no depth of its own: choose IBKR (L2) as the source";

// Whether the broker's connection streams market depth: the IBKR back end gives none of its own
// (its depth comes from TWS market data, a source of its own), so a session waiting for it would
// wait for ever.
bool broker_serves_depth(const Broker& broker);

// A depth subscription the broker refused is shown as this, then the broker's words, and asked
// for again, no sooner than kBrokerDepthRetry after the refusal (app/state/broker_depth_refusals.h).
inline constexpr const char* kBrokerDepthRefusedText = "The broker refused the market depth";
// A depth subscription the broker never answered is shown as this, and asked for again the same way.
inline constexpr const char* kBrokerDepthNoAnswerText = "The broker did not answer the request for market depth";
// The same for the time and sales, shown beside the session's status (live on its depth or not).
inline constexpr const char* kBrokerPrintsRefusedText = "The broker refused the time and sales";
inline constexpr const char* kBrokerPrintsNoAnswerText = "The broker did not answer the request for time and sales";

// What an ask subscribes: the session's market data (depth, time and sales, quotes), or its depth
// alone (switched back on).
enum class BrokerAsk { MarketData, DepthAlone };

// Subscribes the session's symbol on the broker and keeps the depth's answer: a refusal is shown
// until the depth comes or the broker takes it, and kept for the symbol. Only the latest ask's
// answer counts. Every ask for depth passes here: within a refusal's pause for the symbol,
// whichever session it came in, the depth is not asked for (time and sales and quotes are), and
// the session shows the refusal and asks again once the pause is over.
boost::asio::awaitable<void> ask_broker_market_data(CommandContext ctx, std::shared_ptr<Broker> broker,
                                                    std::string symbol, BrokerAsk what = BrokerAsk::MarketData);

// The session's depth was switched off or on (and asked for again with ask_broker_market_data):
// off, rows still on their way are not shown and the session is live on prints and quotes; on,
// it is not live until the broker took the depth and its depth came.
boost::asio::awaitable<void> broker_depth_switched(CommandContext ctx, bool on);

// A session task for as long as the session runs: asks the connected broker again for depth or
// time and sales it refused, `retry` after the last ask of each at the soonest.
boost::asio::awaitable<void> ask_again_for_refused_depth(CommandContext ctx, std::string symbol,
                                                         std::chrono::milliseconds retry = kBrokerDepthRetry);

// The session's start, once it has subscribed with `broker` (or found none to subscribe with): not
// live until the first depth, unless that depth has come already. A broker that serves no depth
// says so at once. The caller holds the session's claim.
boost::asio::awaitable<void> await_broker_market_data(CommandContext ctx, const std::shared_ptr<Broker>& broker);

// From the broker's event thread, for depth of the active symbol that passed the screen, on the
// stream that `stop` stops: false once that stream has been stopped (what it still delivers is not
// shown). The first depth since the session subscribed that holds the broker's data makes it live,
// told before the depth is shown; a ladder the screen emptied is shown, and makes nothing live.
bool broker_depth_arrived_blocking(const CommandContext& ctx, const Screened<BrokerLadder>& depth,
                                   const std::atomic<bool>& stop);

// From the broker's event thread, for a print or quote of the active symbol that passed the
// screen: false once the stream has been stopped or when the session does not run on the
// broker's stream. A session without depth is live on its first.
bool broker_quote_arrived_blocking(const CommandContext& ctx, const std::atomic<bool>& stop);

// The session runs on the broker's stream: what the stream carries of the symbol is the session's.
bool broker_is_session_source_blocking(const CommandContext& ctx);

// The broker's connection has ended, by itself (blocking flavour, for the event thread) or on
// purpose: a session on its stream is not live.
void broker_market_data_lost_blocking(const CommandContext& ctx);
boost::asio::awaitable<void> broker_market_data_lost(CommandContext ctx);

// A new broker connection is up: a session on the broker's stream subscribes its symbol on it and
// waits for the first depth.
boost::asio::awaitable<void> resubscribe_broker_market_data(CommandContext ctx);

}  // namespace corvex
