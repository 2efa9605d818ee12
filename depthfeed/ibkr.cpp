#include "depthfeed/ibkr.h"

#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/diag/logger.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/ibkr_records.h"
#include "runtime/task.h"

namespace corvex {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("vantor::ibkr"); }

bool is_client_id_collision(const std::string& text) {
  return text.find("326") != std::string::npos || text.find("already in use") != std::string::npos ||
         text.find("early eof") != std::string::npos;
}

awaitable<void> pause(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// What an RT Volume text that cannot be read looks like in the log: TWS's texts are short, but a
// line must stay a line whatever arrives.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 120;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

awaitable<IbkrConnectResult> connect_ibkr(FeedConfig config, tws::ConnectOptions options) {
  const std::string address =
      ibkr_host_or_default(config) + ":" + std::to_string(config.ibkr_port.value_or(kDefaultIbkrPort));
  const std::int32_t first_id = config.ibkr_client_id;
  for (int k = 0;; ++k) {
    const std::int32_t id = first_id + k;
    const std::string retry = k == 0 ? std::string() : ", retry " + std::to_string(k + 1) + "/10";
    log()->info("Connecting to IBKR at {} (client_id={}{})", address, id, retry);
    auto attempt = TwsClient::async_connect(address, id, options);
    auto connected = co_await std::move(attempt);
    if (connected) {
      if (k == 0)
        log()->info("Connected to IBKR at {}", address);
      else
        log()->warn("Connected with alternate client_id={} (original {} was in use)", id, first_id);
      co_return std::move(*connected);
    }
    if (k + 1 >= kIbkrClientIdAttempts || !is_client_id_collision(connected.error().text()))
      co_return std::unexpected(std::move(connected.error()));
    log()->warn("Client ID {} in use, trying {}", id, id + 1);
  }
}

// ---- depth ----

IbkrDepthSubscription subscribe_ibkr_depth(boost::asio::any_io_executor ex, std::shared_ptr<TwsClient> client,
                                           std::string symbol, std::int32_t rows,
                                           std::chrono::milliseconds resubscribe_delay) {
  tws::Contract contract = stock_contract(symbol);
  auto depth = rt::channel<DepthChange>(kDepthChannelCapacity);
  auto active = std::make_shared<std::atomic<bool>>(true);
  log()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  rt::spawn(ex, run_depth_subscription(std::move(contract), symbol, rows, std::move(client), active,
                                       std::move(depth.tx), resubscribe_delay));
  return IbkrDepthSubscription{std::move(depth.rx), std::move(active)};
}

awaitable<void> run_depth_subscription(tws::Contract contract, std::string symbol, std::int32_t rows,
                                       std::shared_ptr<TwsClient> client,
                                       std::shared_ptr<std::atomic<bool>> depth_active, rt::Sender<DepthChange> depth_tx,
                                       std::chrono::milliseconds resubscribe_delay) {
  for (;;) {
    auto stream = client->market_depth(contract, rows, true);
    if (!stream) {
      log()->warn("Failed to subscribe to market depth for {}: {}, retrying in 2s...", symbol, stream.error().text());
      depth_active->exchange(false);
    } else {
      depth_active->exchange(true);
      log()->info("Market depth subscription active for {}", symbol);
      for (;;) {
        auto item = co_await stream->async_next();
        if (!item) break;
        if (const auto* update = std::get_if<tws::DepthUpdate>(&*item)) {
          DepthChange row = depth_row_from_tws(*update);
          auto sent = co_await depth_tx.async_send(std::move(row));
          if (!sent) {
            log()->debug("Depth receiver dropped for {}", symbol);
            co_return;  // the stream goes with the task, which cancels the request at TWS
          }
        } else if (const auto& e = std::get<tws::TwsError>(*item); e.is_notice()) {
          log()->warn("Depth notice for {}: {}", symbol, e.message);
        } else {
          log()->warn("Depth error for {}: {}", symbol, e.text());
        }
      }
      log()->warn("Market depth stream ended for {}, re-subscribing in 2s...", symbol);
      depth_active->exchange(false);
      stream->release();
    }
    if (depth_tx.is_closed()) {
      log()->debug("Depth receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    co_await pause(resubscribe_delay);
  }
}

// ---- trades and RT Volume ----

IbkrTradeChannel subscribe_ibkr_trades(boost::asio::any_io_executor ex, std::shared_ptr<TwsClient> client,
                                       std::string symbol, std::chrono::milliseconds resubscribe_delay) {
  tws::Contract contract = stock_contract(symbol);
  auto trades = rt::channel<TradePrint>(kTradeChannelCapacity);
  log()->info("Subscribing to tick-by-tick trades for {}", symbol);
  rt::spawn(ex, run_trade_ticks(std::move(contract), symbol, trades.tx, std::move(client), resubscribe_delay));
  return IbkrTradeChannel{std::move(trades.tx), std::move(trades.rx)};
}

rt::Receiver<RtVolumeUpdate> subscribe_ibkr_rt_volume(boost::asio::any_io_executor ex,
                                                      std::shared_ptr<TwsClient> client, std::string symbol,
                                                      rt::Sender<TradePrint> trade_tx,
                                                      std::chrono::milliseconds resubscribe_delay) {
  tws::Contract contract = stock_contract(symbol);
  auto volume = rt::channel<RtVolumeUpdate>(kRtVolumeChannelCapacity);
  log()->info("Subscribing to RT Volume for {}", symbol);
  rt::spawn(ex, run_rt_volume(std::move(contract), symbol, std::move(client), std::move(volume.tx),
                              std::optional<rt::Sender<TradePrint>>(std::move(trade_tx)), resubscribe_delay));
  return std::move(volume.rx);
}

awaitable<void> run_trade_ticks(tws::Contract contract, std::string symbol, rt::Sender<TradePrint> trade_tx,
                                std::shared_ptr<TwsClient> client, std::chrono::milliseconds resubscribe_delay) {
  for (;;) {
    auto stream = client->tick_by_tick(contract, "AllLast", 0, false);
    if (!stream) {
      log()->warn("Failed to subscribe to trades for {}: {}, retrying in 2s...", symbol, stream.error().text());
    } else {
      log()->info("Trade tick subscription active for {}", symbol);
      for (;;) {
        auto item = co_await stream->async_next();
        if (!item) break;
        if (const auto* tick = std::get_if<tws::TickByTick>(&*item)) {
          auto print = trade_print_from_tick(*tick);
          if (!print) continue;
          auto sent = co_await trade_tx.async_send(std::move(*print));
          if (!sent) {
            log()->debug("Trade receiver dropped for {}", symbol);
            co_return;
          }
          continue;
        }
        const std::string text = std::get<tws::TwsError>(*item).text();
        if (text.find("10189") != std::string::npos) {
          log()->warn("Tick-by-tick not supported for {} \u2014 using RT Volume fallback for T&S", symbol);
          co_return;
        }
        log()->warn("Trade tick error for {}: {}", symbol, text);
      }
      log()->warn("Trade tick stream ended for {}, re-subscribing in 2s...", symbol);
      stream->release();
    }
    if (trade_tx.is_closed()) {
      log()->debug("Trade receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    co_await pause(resubscribe_delay);
  }
}

awaitable<void> run_rt_volume(tws::Contract contract, std::string symbol, std::shared_ptr<TwsClient> client,
                              rt::Sender<RtVolumeUpdate> volume_tx, std::optional<rt::Sender<TradePrint>> trade_tx,
                              std::chrono::milliseconds resubscribe_delay) {
  constexpr int kDayVolume = 8;
  constexpr int kRtVolume = 48;
  for (;;) {
    auto stream = client->market_data(contract, "233", false);
    if (!stream) {
      log()->warn("Failed to subscribe to RT Volume for {}: {}, retrying in 2s...", symbol, stream.error().text());
    } else {
      log()->info("RT Volume subscription active for {}", symbol);
      for (;;) {
        auto item = co_await stream->async_next();
        if (!item) break;
        if (const auto* size = std::get_if<tws::TickSize>(&*item)) {
          if (size->tick_type != kDayVolume || !size->size) continue;
          RtVolumeUpdate update{*size->size * 100.0, 0.0};
          auto sent = co_await volume_tx.async_send(update);
          if (!sent) {
            log()->debug("Volume receiver dropped for {}", symbol);
            co_return;
          }
        } else if (const auto* text = std::get_if<tws::TickString>(&*item)) {
          if (text->tick_type != kRtVolume) continue;
          auto parsed = parse_rt_volume(text->value);
          if (!parsed) {
            const auto& why = parsed.error();
            if (why.routine)
              log()->debug("RT Volume tick for {} skipped: {}", symbol, why.reason);
            else
              log()->warn("RT Volume text for {} dropped, {}: \"{}\"", symbol, why.reason, excerpt(text->value));
            continue;
          }
          RtVolumeUpdate update = parsed->update;
          auto sent = co_await volume_tx.async_send(update);
          if (!sent) {
            log()->debug("RtVolume receiver dropped for {}", symbol);
            co_return;
          }
          if (trade_tx) {
            // The trades reader may be gone while the volume reader is not: the print is dropped.
            auto delivered = co_await trade_tx->async_send(std::move(parsed->print));
            (void)delivered;
          }
        } else if (const auto* e = std::get_if<tws::TwsError>(&*item); e && !e->is_notice()) {
          log()->warn("RT Volume tick error for {}: {}", symbol, e->text());
        }
      }
      log()->warn("RT Volume stream ended for {}, re-subscribing in 2s...", symbol);
      stream->release();
    }
    if (volume_tx.is_closed()) {
      log()->debug("RtVolume receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    co_await pause(resubscribe_delay);
  }
}

// ---- contract details ----

awaitable<void> fetch_contract_info(std::string symbol, std::shared_ptr<TwsClient> client,
                                    rt::Sender<std::optional<ContractInfo>> info_tx) {
  std::optional<ContractInfo> value;
  std::optional<std::string> failure;
  std::optional<tws::ContractDetails> first;
  auto stream = client->contract_details(stock_contract(symbol));
  if (!stream) {
    failure = stream.error().text();
  } else {
    bool complete = false;
    while (!complete && !failure) {
      auto item = co_await stream->async_next();
      if (!item) {
        // The connection ended before the answer did.
        const std::string why = client->close_reason();
        failure = why.empty() ? "the answer ended before it was complete" : why;
      } else if (auto* details = std::get_if<tws::ContractDetails>(&*item)) {
        if (!first) first = std::move(*details);
      } else if (std::holds_alternative<tws::ContractDetailsEnd>(*item)) {
        complete = true;
      } else if (const auto& e = std::get<tws::TwsError>(*item); !e.is_notice()) {
        failure = e.text();
      }
    }
  }
  if (failure) {
    log()->warn("Failed to fetch contract details for {}: {}", symbol, *failure);
  } else if (!first) {
    log()->warn("No contract details found for {}", symbol);
  } else {
    value = contract_info_from_details(*first);
    log()->info("{}: {} | {} / {}", symbol, value->long_name, value->industry, value->category);
  }
  // A session that is already gone wants no description; that is no error.
  auto sent = co_await info_tx.async_send(std::move(value));
  (void)sent;
}

}  // namespace corvex
