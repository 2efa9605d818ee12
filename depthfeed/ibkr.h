#pragma once
// TWS market data on one shared connection: the connect with its client-id retry, and the tasks
// that keep the depth, trade and RT Volume subscriptions alive and ask once for the contract
// details.
//
// Each task holds its own share of the client, so the connection stays open while any of them
// runs. The subscription tasks have no stop input: they end when the reader of their channel is
// gone, which they notice at their next send or before they subscribe again. A subscription that
// fails or ends is asked for again after a fixed pause, for as long as its reader is there.
// Log target "vantor::ibkr".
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
#include "depthfeed/records.h"
#include "runtime/channel.h"
#include "tws/client.h"

namespace corvex {

// The pause before a failed or ended subscription is asked for again.
inline constexpr std::chrono::milliseconds kIbkrResubscribeDelay{2000};
// How many client ids the connect tries, from the configured one upwards.
inline constexpr int kIbkrClientIdAttempts = 10;

using IbkrConnectResult = std::expected<std::shared_ptr<TwsClient>, tws::TwsError>;

// Connects to ibkr_host:ibkr_port (127.0.0.1:4001 when unset) with ibkr_client_id. TWS allows one
// session per client id: when the failure reads as a client id in use ("326", "already in use",
// or the connection dropped during the handshake, "early eof"), the next id is tried at once, up
// to ten ids in all. Any other failure, or the tenth refusal, is returned as the client's error.
// `options` bounds each attempt's connect and handshake.
boost::asio::awaitable<IbkrConnectResult> connect_ibkr(FeedConfig config, tws::ConnectOptions options = {});

// ---- depth ----

struct IbkrDepthSubscription {
  rt::Receiver<DepthChange> depth_rx;  // capacity 1000
  // True while a subscription is in place; false after a failed request or an ended stream.
  std::shared_ptr<std::atomic<bool>> depth_active;
};

// Starts run_depth_subscription on `ex` for the symbol's smart-depth book, `rows` rows a side,
// and returns at once.
IbkrDepthSubscription subscribe_ibkr_depth(boost::asio::any_io_executor ex, std::shared_ptr<TwsClient> client,
                                           std::string symbol, std::int32_t rows,
                                           std::chrono::milliseconds resubscribe_delay = kIbkrResubscribeDelay);

boost::asio::awaitable<void> run_depth_subscription(tws::Contract contract, std::string symbol, std::int32_t rows,
                                                    std::shared_ptr<TwsClient> client,
                                                    std::shared_ptr<std::atomic<bool>> depth_active,
                                                    rt::Sender<DepthChange> depth_tx,
                                                    std::chrono::milliseconds resubscribe_delay);

// ---- trades and RT Volume ----

struct IbkrTradeChannel {
  rt::Sender<TradePrint> trade_tx;  // for the RT Volume task, which also writes prints
  rt::Receiver<TradePrint> trade_rx;  // capacity 1000
};

// Starts run_trade_ticks on `ex` and returns at once.
IbkrTradeChannel subscribe_ibkr_trades(boost::asio::any_io_executor ex, std::shared_ptr<TwsClient> client,
                                       std::string symbol,
                                       std::chrono::milliseconds resubscribe_delay = kIbkrResubscribeDelay);

// Starts run_rt_volume on `ex`, which takes `trade_tx` over, and returns the volume channel's
// reader (capacity 200) at once.
rt::Receiver<RtVolumeUpdate> subscribe_ibkr_rt_volume(
    boost::asio::any_io_executor ex, std::shared_ptr<TwsClient> client, std::string symbol,
    rt::Sender<TradePrint> trade_tx, std::chrono::milliseconds resubscribe_delay = kIbkrResubscribeDelay);

// Tick-by-tick "AllLast" trades as prints with their UTC time. A refusal of tick-by-tick data
// (TWS error 10189) ends the task for good: the RT Volume prints then fill the time and sales.
boost::asio::awaitable<void> run_trade_ticks(tws::Contract contract, std::string symbol, rt::Sender<TradePrint> trade_tx,
                                             std::shared_ptr<TwsClient> client,
                                             std::chrono::milliseconds resubscribe_delay);

// Streaming market data with RT Volume: the day's volume (tick 8, in lots of 100) and every RT
// Volume tick's VWAP as volume updates, and each RT Volume tick as a print in local time on
// `trade_tx` when given. Only the volume channel's reader keeps the task alive.
boost::asio::awaitable<void> run_rt_volume(tws::Contract contract, std::string symbol, std::shared_ptr<TwsClient> client,
                                           rt::Sender<RtVolumeUpdate> volume_tx,
                                           std::optional<rt::Sender<TradePrint>> trade_tx,
                                           std::chrono::milliseconds resubscribe_delay);

// ---- contract details ----

// Asks once for the symbol's contract details and sends one value: the first entry's company
// description, or nothing when TWS knows no contract or the request failed.
boost::asio::awaitable<void> fetch_contract_info(std::string symbol, std::shared_ptr<TwsClient> client,
                                                 rt::Sender<std::optional<ContractInfo>> info_tx);

}  // namespace corvex
