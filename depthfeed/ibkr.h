#pragma once
// TWS market data on one shared connection: the connect with its client-id retry, and the tasks
// that keep the depth, trade and RT Volume subscriptions alive and ask once for the contract
// details.
//
// The tasks take their client from the feed's link (ibkr_link.h) and hold it while they use it.
// The subscription tasks have no stop input: they end when the reader of their channel is gone,
// which they notice at their next send or before they subscribe again, or when the link ends. A
// subscription that fails or ends is asked for again after a pause (IbkrSubscriptionTimings::pause,
// longer after TWS's refusal), for as long as its reader is there; one that ended with the
// connection is asked for again on the next connection.
// Log target "vantor::ibkr".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "depthfeed/feed_config.h"
#include "depthfeed/ibkr_link.h"
#include "depthfeed/market_screen.h"
#include "depthfeed/records.h"
#include "runtime/channel.h"
#include "tws/client.h"

namespace corvex {

// The pause before a failed or ended subscription is asked for again.
inline constexpr std::chrono::milliseconds kIbkrResubscribeDelay{2000};
// How many client ids the connect tries, from the configured one upwards.
inline constexpr int kIbkrClientIdAttempts = 10;

using IbkrConnectResult = std::expected<std::shared_ptr<TwsClient>, tws::TwsError>;

class TunnelRefusal;

// Connects to ibkr_host:ibkr_port (127.0.0.1:4001 when unset) with ibkr_client_id. TWS allows one
// session per client id: when TWS refuses the id (its error 326, or the connection closed after the
// API start went out and before TWS answered it), the next id is tried at once, up
// to ten ids in all. Any other failure, or the tenth refusal, is returned as the client's error.
// `options` bounds each attempt's connect and handshake. Through the tunnel (`tunnel_refusal`
// given), a connection the tunnel closed itself (its server refused, or could not be reached or
// carry the connection) is no client id in use: the tunnel's reason (a refused key, say) is
// returned at once as the error's text, and the next attempt is the caller's, at its own pace.
boost::asio::awaitable<IbkrConnectResult> connect_ibkr(FeedConfig config, tws::ConnectOptions options = {},
                                                       std::shared_ptr<const TunnelRefusal> tunnel_refusal = nullptr);

// ---- depth ----

// The pause before a market-data subscription that TWS refused is asked for again: depth beyond
// its few depth lines (309), market data the account has no subscription for (354), and the like.
// Asking sooner only earns the same answer.
inline constexpr std::chrono::milliseconds kIbkrRefusedRetryDelay{5000};

// The waits of every TWS market-data subscription (depth, trades, RT Volume), and the one rule
// for the pause before each is asked for again.
struct IbkrSubscriptionTimings {
  IbkrSubscriptionTimings() = default;
  // Every pause the same (tests).
  IbkrSubscriptionTimings(std::chrono::milliseconds pause)  // NOLINT: a pause alone reads as the timings
      : resubscribe_delay(pause), refused_retry_delay(pause) {}
  IbkrSubscriptionTimings(std::chrono::milliseconds resubscribe, std::chrono::milliseconds refused,
                          std::chrono::milliseconds reader)
      : resubscribe_delay(resubscribe), refused_retry_delay(refused), reader_check(reader) {}

  std::chrono::milliseconds resubscribe_delay = kIbkrResubscribeDelay;  // after the stream ended
  std::chrono::milliseconds refused_retry_delay = kIbkrRefusedRetryDelay;  // after TWS's error
  // How often a quiet subscription looks whether its reader is still there, so that depth switched
  // off gives its line back at TWS within this, also when no row comes.
  std::chrono::milliseconds reader_check{250};

  // The pause before a subscription is asked for again: after TWS refused it (its request failed,
  // or TWS's error ended it before it ran), never sooner than `refused_retry_delay`.
  std::chrono::milliseconds pause(bool refused) const {
    return refused ? std::max(resubscribe_delay, refused_retry_delay) : resubscribe_delay;
  }
};

struct IbkrDepthSubscription {
  rt::Receiver<Screened<DepthChange>> depth_rx;  // capacity 1000
  // True while a subscription is in place; false after a failed request or an ended stream.
  std::shared_ptr<std::atomic<bool>> depth_active;
};

// Starts run_depth_subscription on `ex` for the symbol's smart-depth book, `rows` rows a side
// (kept within kMinBookDepth..kMaxBookDepth), and returns at once.
IbkrDepthSubscription subscribe_ibkr_depth(boost::asio::any_io_executor ex, std::shared_ptr<IbkrLink> link,
                                           std::string symbol, std::int32_t rows,
                                           IbkrSubscriptionTimings timings = {});

// Keeps TWS's row lists of the book (see TwsRowList) and sends the rows that keep a book keyed by
// position equal to them. TWS's "depth reset" (317) empties the book and the lists; an ended
// subscription (TWS's 316 "halted" among others) empties them too, since the next one starts
// from a fresh book, and so does TWS's loss of what was subscribed (1101), after which the depth
// is asked for again at once. When the connection goes the task waits for the next one.
//
// The task reports the subscription to the link: asked, accepted at its first row (after the
// reset and that row are queued, so the book is reset before the data is called live), refused
// with TWS's text (asked again after `refused_retry_delay`), and given up. It holds the link's
// depth turn for its whole life, so two subscriptions of one feed never hold two depth lines.
// Once its reader is gone it cancels the line within `reader_check` and ends.
boost::asio::awaitable<void> run_depth_subscription(tws::Contract contract, std::string symbol, std::int32_t rows,
                                                    std::shared_ptr<IbkrLink> link,
                                                    std::shared_ptr<std::atomic<bool>> depth_active,
                                                    rt::Sender<Screened<DepthChange>> depth_tx, IbkrSubscriptionTimings timings);

// ---- trades and RT Volume ----

// How often a quiet trades or RT Volume subscription looks whether TWS lost what was subscribed.
inline constexpr std::chrono::milliseconds kIbkrLinkCheck{250};

// TWS accepts one tick-by-tick request per instrument in 15 s, counted where the requests arrive:
// a second more keeps a request that was slow on its way from counting as too soon.
inline constexpr std::chrono::milliseconds kTickByTickSpacing{16000};

// Which of the two TWS sources fills the time and sales. Tick-by-tick trades and RT Volume report
// the same trades: while tick-by-tick is served, RT Volume gives only the volume figures; once
// TWS refuses tick-by-tick for the symbol, RT Volume's prints take its place.
struct IbkrTradeSource {
  std::atomic<bool> rt_volume_prints{false};
};

struct IbkrTradeChannel {
  rt::Sender<Screened<TradePrint>> trade_tx;  // for the RT Volume task, which also writes prints
  rt::Receiver<Screened<TradePrint>> trade_rx;  // capacity 1000
  std::shared_ptr<IbkrTradeSource> source;
};

// Starts run_trade_ticks on `ex` and returns at once.
IbkrTradeChannel subscribe_ibkr_trades(boost::asio::any_io_executor ex, std::shared_ptr<IbkrLink> link,
                                       std::string symbol, IbkrSubscriptionTimings timings = {},
                                       std::chrono::milliseconds tick_by_tick_spacing = kTickByTickSpacing);

// Starts run_rt_volume on `ex`, which takes `trade_tx` over, and returns the volume channel's
// reader (capacity 200) at once.
rt::Receiver<Screened<RtVolumeUpdate>> subscribe_ibkr_rt_volume(
    boost::asio::any_io_executor ex, std::shared_ptr<IbkrLink> link, std::string symbol,
    rt::Sender<Screened<TradePrint>> trade_tx, std::shared_ptr<IbkrTradeSource> source,
    IbkrSubscriptionTimings timings = {});

// Tick-by-tick "AllLast" trades as prints in New York time; a trade no tape can show is dropped
// by the screen, counted and told. Requests for the symbol are at least `spacing` apart, and one
// TWS refused waits `timings.pause(true)`. A refusal of tick-by-tick data (TWS error 10189) hands
// the time and sales to RT Volume and ends the task.
boost::asio::awaitable<void> run_trade_ticks(tws::Contract contract, std::string symbol,
                                             rt::Sender<Screened<TradePrint>> trade_tx,
                                             std::shared_ptr<IbkrLink> link, std::shared_ptr<IbkrTradeSource> source,
                                             IbkrSubscriptionTimings timings, std::chrono::milliseconds spacing);

// Streaming market data with RT Volume: the day's volume (tick 8, in lots of 100) and every RT
// Volume tick's VWAP as volume updates, and, once the source says so, each RT Volume tick as a
// print in New York time on `trade_tx` when given. Only the volume channel's reader keeps the
// task alive. TWS's error refuses the market data: it is asked for again after `timings.pause(true)`.
boost::asio::awaitable<void> run_rt_volume(tws::Contract contract, std::string symbol, std::shared_ptr<IbkrLink> link,
                                           rt::Sender<Screened<RtVolumeUpdate>> volume_tx,
                                           std::optional<rt::Sender<Screened<TradePrint>>> trade_tx,
                                           std::shared_ptr<IbkrTradeSource> source, IbkrSubscriptionTimings timings);

// ---- contract details ----

// Asks once for the symbol's contract details and sends one value: the first entry's company
// description, or nothing when TWS knows no contract or the request failed.
boost::asio::awaitable<void> fetch_contract_info(std::string symbol, std::shared_ptr<IbkrLink> link,
                                                 rt::Sender<std::optional<ContractInfo>> info_tx);

}  // namespace corvex
