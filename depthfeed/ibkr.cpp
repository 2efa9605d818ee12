#include "depthfeed/ibkr.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/diag/logger.h"
#include "core/text/peer_text.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/ibkr_records.h"
#include "depthfeed/market_screen.h"
#include "depthfeed/tunnel_client.h"
#include "depthfeed/tws_row_list.h"
#include "runtime/task.h"

namespace corvex {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("vantor::ibkr"); }

// A wait in whole seconds, rounded up, for log lines.
std::int64_t seconds_text(std::chrono::milliseconds d) { return (d.count() + 999) / 1000; }

// How much of an RT Volume text that cannot be read its drop line shows: TWS's texts are short,
// but a line must stay a line whatever arrives.
constexpr std::size_t kRtVolumeTextShown = 120;

// The messages of one subscription that TWS sent whole but that could not be read (a price in
// words, say): each is skipped and the subscription goes on, since one unreadable row or print is
// no reason to give up a book or a line; told at DEBUG with how many there were.
class SkippedMessages {
 public:
  SkippedMessages(const char* stream, const std::string& symbol) : stream_(stream), symbol_(symbol) {}
  void skip(const tws::Undecodable& message) {
    ++count_;
    log()->debug("{} for {}: skipped message {} from TWS, which could not be read: {} ({} skipped)", stream_, symbol_,
                 message.msg_id, text::clean_peer_text(message.reason), count_);
  }

 private:
  const char* stream_;
  const std::string& symbol_;
  std::uint64_t count_ = 0;
};

}  // namespace

awaitable<IbkrConnectResult> connect_ibkr(FeedConfig config, tws::ConnectOptions options,
                                          std::shared_ptr<const TunnelRefusal> tunnel_refusal) {
  const std::string address =
      ibkr_host_or_default(config) + ":" + std::to_string(config.ibkr_port.value_or(kDefaultIbkrPort));
  const std::int32_t first_id = config.ibkr_client_id;
  for (int k = 0;; ++k) {
    const std::int32_t id = first_id + k;
    const std::string retry = k == 0 ? std::string() : ", retry " + std::to_string(k + 1) + "/10";
    log()->info("Connecting to IBKR at {} (client_id={}{})", address, id, retry);
    const std::uint64_t tunnel_ended = tunnel_refusal ? tunnel_refusal->ended_count() : 0;
    auto attempt = TwsClient::async_connect(address, id, options);
    auto connected = co_await std::move(attempt);
    if (connected) {
      if (k == 0)
        log()->info("Connected to IBKR at {}", address);
      else
        log()->warn("Connected with alternate client_id={} (original {} was in use)", id, first_id);
      co_return std::move(*connected);
    }
    // The tunnel counts a client it ended (refused, or failed to carry) before it closes the
    // connection: that was no TWS, so no client id in use, and its reason is the one to give.
    if (tunnel_refusal && tunnel_refusal->ended_count() != tunnel_ended)
      co_return std::unexpected(tws::TwsError::client(tunnel_refusal->last_ended()));
    if (k + 1 >= kIbkrClientIdAttempts || !connected.error().refuses_client_id()) {
      // Every start's failure leaves here, TWS's words in it cut and cleaned: they are shown.
      tws::TwsError failed = std::move(connected.error());
      failed.message = text::clean_peer_text(failed.message);
      co_return std::unexpected(std::move(failed));
    }
    log()->warn("Client ID {} in use, trying {}", id, id + 1);
  }
}

// ---- depth ----

IbkrDepthSubscription subscribe_ibkr_depth(boost::asio::any_io_executor ex, std::shared_ptr<IbkrLink> link,
                                           std::string symbol, std::int32_t rows, IbkrSubscriptionTimings timings) {
  rows = clamp_depth(rows);
  tws::Contract contract = stock_contract(symbol);
  auto depth = rt::channel<Screened<DepthChange>>(kDepthChannelCapacity);
  auto active = std::make_shared<std::atomic<bool>>(true);
  log()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  rt::spawn(ex, run_depth_subscription(std::move(contract), symbol, rows, std::move(link), active,
                                       std::move(depth.tx), timings));
  return IbkrDepthSubscription{std::move(depth.rx), std::move(active)};
}

namespace {

// Sends the rows of one TWS change as one change of the book: the rows an insert or a delete moved
// are applied with it, so no depth update shows the book half shifted. A row the screen refuses
// empties its position: TWS's list holds something there that cannot be shown, and what the book
// held there before is no longer TWS's. Gone when the reader is gone; Data when one of TWS's own
// rows went (emptied positions alone are none of TWS's data).
enum class RowsSent { Gone, Nothing, Data };
awaitable<RowsSent> send_rows(rt::Sender<Screened<DepthChange>>& tx, std::vector<DepthRow>& rows, MarketScreen& screen) {
  auto [change, data] = screen.positions(std::move(rows));
  rows.clear();
  if (!change) co_return tx.is_closed() ? RowsSent::Gone : RowsSent::Nothing;
  if (!co_await tx.async_send(std::move(*change))) co_return RowsSent::Gone;
  co_return data ? RowsSent::Data : RowsSent::Nothing;
}

constexpr int kDepthReset = 317;

// Tells the link that the depth subscription is given up, however its task ends.
struct DepthGivenUp {
  IbkrLink& link;
  ~DepthGivenUp() { link.depth_stopped(); }
};

// Waits `d` between two requests, looking at the reader every `check`: a depth switched off
// meanwhile ends the wait, and so does the end of the link.
awaitable<void> pause_while_read(const IbkrLink& link, const rt::Sender<Screened<DepthChange>>& tx, std::chrono::milliseconds d,
                                 std::chrono::milliseconds check) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!tx.is_closed()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return;
    if (!co_await link.pause(std::min(left, check))) co_return;
  }
}

}  // namespace

awaitable<void> run_depth_subscription(tws::Contract contract, std::string symbol, std::int32_t rows,
                                       std::shared_ptr<IbkrLink> link, std::shared_ptr<std::atomic<bool>> depth_active,
                                       rt::Sender<Screened<DepthChange>> depth_tx, IbkrSubscriptionTimings timings) {
  const std::shared_ptr<MarketScreen> source_screen = link->screen(symbol);
  MarketScreen& screen = *source_screen;
  // One depth line per feed: the subscription before this one gives its line back first.
  auto turn = co_await link->depth_turn();
  DepthGivenUp given_up{*link};
  TwsRowList book(static_cast<std::size_t>(std::max(rows, 1)));
  std::vector<DepthRow> out;
  SkippedMessages skipped("Market depth", symbol);
  auto changes = link->changes();
  for (;;) {
    auto client = co_await link->connected();
    if (!client) {
      log()->debug("Market depth for {} ends with the feed", symbol);
      co_return;
    }
    if (depth_tx.is_closed()) {
      log()->debug("Depth receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    const std::uint64_t round = changes.borrow_and_update().round;
    link->depth_requested();
    auto stream = client->market_depth(contract, rows, true);
    std::optional<std::string> refusal;
    bool again_at_once = false;  // TWS lost what was subscribed: ask again without a pause
    bool accepted = false;  // TWS answered with a row
    bool shown = false;     // one of TWS's rows passed the screen: the book is live
    if (!stream) {
      if (client->is_connected()) {
        log()->warn("Failed to subscribe to market depth for {}: {}, retrying in {}s...", symbol,
                    tws_error_text(stream.error()), seconds_text(timings.pause(true)));
        refusal = tws_error_text(stream.error());
      }
      depth_active->exchange(false);
    } else {
      depth_active->exchange(true);
      log()->info("Market depth subscription active for {}", symbol);
      for (;;) {
        // A quiet book sends nothing: the reader and the link are looked at between answers and
        // every `reader_check` while none comes.
        if (changes.has_changed()) {
          const IbkrLink::State now = changes.borrow_and_update();
          if (now.ended) break;
          if (now.round != round) {
            again_at_once = true;
            break;
          }
        }
        if (depth_tx.is_closed()) {
          log()->debug("Depth receiver dropped for {}", symbol);
          co_return;  // the stream goes with the task, which cancels the line at TWS
        }
        auto item = co_await stream->async_next_for(timings.reader_check);
        if (!item) {
          if (item.error() == rt::RecvError::Closed) break;
          continue;
        }
        bool row = false;
        if (const auto* update = std::get_if<tws::DepthUpdate>(&*item)) {
          book.apply(depth_row_from_tws(*update), out);
          row = true;
        } else if (const auto* unreadable = std::get_if<tws::Undecodable>(&*item)) {
          skipped.skip(*unreadable);
          continue;
        } else if (const auto& e = std::get<tws::TwsError>(*item); e.is_notice()) {
          log()->warn("Depth notice for {}: {}", symbol, text::clean_peer_text(e.message));
          // TWS starts the book over: what it sends next is a fresh book.
          if (e.code == kDepthReset) {
            book.clear();
            if (!co_await depth_tx.async_send(MarketScreen::reset())) {
              log()->debug("Depth receiver dropped for {}", symbol);
              co_return;
            }
            // Live again from TWS's first row on the fresh book, as on a new depth line.
            shown = false;
            link->depth_restarted();
          }
        } else {
          // TWS dropped the request (too many depth lines, depth halted, ...): its stream ends.
          refusal = tws_error_text(e);
          log()->warn("Depth error for {}: {}", symbol, *refusal);
        }
        const RowsSent sent = out.empty() ? RowsSent::Nothing : co_await send_rows(depth_tx, out, screen);
        if (sent == RowsSent::Gone) {
          log()->debug("Depth receiver dropped for {}", symbol);
          co_return;  // the stream goes with the task, which cancels the line at TWS
        }
        // TWS's first row is its answer: the subscription is in place. The book is live from the
        // first of TWS's rows the screen passed, queued behind the book's reset; rows it refused
        // alone show nothing of TWS's.
        if (row) accepted = true;
        if (sent == RowsSent::Data && !std::exchange(shown, true)) link->depth_accepted();
      }
      if (again_at_once)
        log()->warn("TWS lost the market depth for {}, subscribing again", symbol);
      else if (client->is_connected() && !link->ended())
        // An error after TWS's rows refuses the line all the same: asked again after a refusal's pause.
        log()->warn("Market depth stream ended for {}, re-subscribing in {}s...", symbol,
                    seconds_text(timings.pause(refusal.has_value())));
      depth_active->exchange(false);
      stream->release();  // sends TWS the cancel of the line
      // What the book shows is no longer TWS's; the next subscription sends the book afresh.
      book.clear();
      if (!co_await depth_tx.async_send(MarketScreen::reset())) {
        log()->debug("Depth receiver dropped for {}", symbol);
        co_return;
      }
    }
    if (refusal) link->depth_refused(std::string(accepted ? kTwsDepthEndedText : kTwsDepthRefusedText) + ": " + *refusal);
    if (!client->is_connected()) {
      // Asking again on a connection that has gone would fail for ever: wait for the next one.
      log()->info("Market depth for {} waits for the next TWS connection", symbol);
      continue;
    }
    client.reset();
    if (depth_tx.is_closed()) {
      log()->debug("Depth receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    if (again_at_once) continue;
    // TWS's error before any row refused the depth; one after rows ended a line that ran (316,
    // "halted, subscribe again", among others).
    co_await pause_while_read(*link, depth_tx, timings.pause(refusal.has_value()), timings.reader_check);
  }
}

namespace {

// The stream's next answer, or nothing once it has ended, the link has ended, or TWS lost what was
// subscribed (`lost` set then: the request is to be made again at once).
template <class Item>
awaitable<std::optional<Item>> next_answer(tws::Stream<Item>& stream, rt::WatchReceiver<IbkrLink::State>& changes,
                                           std::uint64_t round, bool& lost) {
  for (;;) {
    if (changes.has_changed()) {
      const IbkrLink::State now = changes.borrow_and_update();
      if (now.ended) co_return std::nullopt;
      if (now.round != round) {
        lost = true;
        co_return std::nullopt;
      }
    }
    auto item = co_await stream.async_next_for(kIbkrLinkCheck);
    if (item) co_return std::move(*item);
    if (item.error() == rt::RecvError::Closed) co_return std::nullopt;
  }
}

}  // namespace

// ---- trades and RT Volume ----

IbkrTradeChannel subscribe_ibkr_trades(boost::asio::any_io_executor ex, std::shared_ptr<IbkrLink> link,
                                       std::string symbol, IbkrSubscriptionTimings timings,
                                       std::chrono::milliseconds tick_by_tick_spacing) {
  tws::Contract contract = stock_contract(symbol);
  auto trades = rt::channel<Screened<TradePrint>>(kTradeChannelCapacity);
  auto source = std::make_shared<IbkrTradeSource>();
  log()->info("Subscribing to tick-by-tick trades for {}", symbol);
  rt::spawn(ex, run_trade_ticks(std::move(contract), symbol, trades.tx, std::move(link), source, timings,
                                tick_by_tick_spacing));
  return IbkrTradeChannel{std::move(trades.tx), std::move(trades.rx), std::move(source)};
}

rt::Receiver<Screened<RtVolumeUpdate>> subscribe_ibkr_rt_volume(boost::asio::any_io_executor ex,
                                                      std::shared_ptr<IbkrLink> link, std::string symbol,
                                                      rt::Sender<Screened<TradePrint>> trade_tx,
                                                      std::shared_ptr<IbkrTradeSource> source,
                                                      IbkrSubscriptionTimings timings) {
  tws::Contract contract = stock_contract(symbol);
  auto volume = rt::channel<Screened<RtVolumeUpdate>>(kRtVolumeChannelCapacity);
  log()->info("Subscribing to RT Volume for {}", symbol);
  rt::spawn(ex, run_rt_volume(std::move(contract), symbol, std::move(link), std::move(volume.tx),
                              std::optional<rt::Sender<Screened<TradePrint>>>(std::move(trade_tx)), std::move(source),
                              timings));
  return std::move(volume.rx);
}

awaitable<void> run_trade_ticks(tws::Contract contract, std::string symbol,
                                rt::Sender<Screened<TradePrint>> trade_tx, std::shared_ptr<IbkrLink> link,
                                std::shared_ptr<IbkrTradeSource> source, IbkrSubscriptionTimings timings,
                                std::chrono::milliseconds spacing) {
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<MarketScreen> source_screen = link->screen(symbol);
  MarketScreen& screen = *source_screen;
  std::optional<Clock::time_point> last_request;
  SkippedMessages skipped("Trade ticks", symbol);
  auto changes = link->changes();
  for (;;) {
    auto client = co_await link->connected();
    if (!client) {
      log()->debug("Trade ticks for {} end with the feed", symbol);
      co_return;
    }
    if (last_request) {
      // TWS refuses a second request for the instrument within its pacing window, also on a new
      // connection. The wait holds no share of the connection.
      const auto wait = *last_request + spacing - Clock::now();
      if (wait > Clock::duration::zero()) {
        client.reset();
        if (!co_await link->pause(std::chrono::ceil<std::chrono::milliseconds>(wait))) continue;
        client = co_await link->connected();
        if (!client) continue;  // ended: said at the top
      }
    }
    if (trade_tx.is_closed()) {
      log()->debug("Trade receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    last_request = Clock::now();
    const std::uint64_t round = changes.borrow_and_update().round;
    bool lost = false;
    bool refused = false;  // the request failed, or TWS's error ended it
    auto stream = client->tick_by_tick(contract, "AllLast", 0, false);
    if (!stream) {
      refused = true;
      if (client->is_connected())
        log()->warn("Failed to subscribe to trades for {}: {}, retrying in {}s...", symbol, tws_error_text(stream.error()),
                    seconds_text(std::max(timings.pause(refused), spacing)));
    } else {
      log()->info("Trade tick subscription active for {}", symbol);
      for (;;) {
        auto item = co_await next_answer(*stream, changes, round, lost);
        if (!item) break;
        if (const auto* tick = std::get_if<tws::TickByTick>(&*item)) {
          // A trade no tape can show is the screen's to drop, counted and told like every other.
          auto screened = screen.print(trade_print_from_tick(*tick));
          if (!screened) continue;
          auto sent = co_await trade_tx.async_send(std::move(*screened));
          if (!sent) {
            log()->debug("Trade receiver dropped for {}", symbol);
            co_return;
          }
          link->data_arrived();
          continue;
        }
        if (const auto* unreadable = std::get_if<tws::Undecodable>(&*item)) {
          skipped.skip(*unreadable);
          continue;
        }
        const std::string text = tws_error_text(std::get<tws::TwsError>(*item));
        if (text.find("10189") != std::string::npos) {
          log()->warn("Tick-by-tick not supported for {} \u2014 using RT Volume fallback for T&S", symbol);
          source->rt_volume_prints.store(true);
          co_return;
        }
        log()->warn("Trade tick error for {}: {}", symbol, text);
        link->data_refused("TWS refused the trades: " + text);
        refused = true;
      }
      if (lost)
        log()->warn("TWS lost the trade ticks for {}, subscribing again", symbol);
      else if (client->is_connected() && !link->ended())
        log()->warn("Trade tick stream ended for {}, re-subscribing in {}s...", symbol,
                    seconds_text(std::max(timings.pause(refused), spacing)));
      stream->release();
    }
    // Asked again at once, as TWS's pacing allows (the wait for it is at the top).
    if (lost) continue;
    if (!client->is_connected()) {
      log()->info("Trade ticks for {} wait for the next TWS connection", symbol);
      continue;
    }
    client.reset();
    if (trade_tx.is_closed()) {
      log()->debug("Trade receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    (void)co_await link->pause(timings.pause(refused));
  }
}

awaitable<void> run_rt_volume(tws::Contract contract, std::string symbol, std::shared_ptr<IbkrLink> link,
                              rt::Sender<Screened<RtVolumeUpdate>> volume_tx,
                              std::optional<rt::Sender<Screened<TradePrint>>> trade_tx,
                              std::shared_ptr<IbkrTradeSource> source, IbkrSubscriptionTimings timings) {
  const std::shared_ptr<MarketScreen> source_screen = link->screen(symbol);
  MarketScreen& screen = *source_screen;
  constexpr int kDayVolume = 8;
  constexpr int kRtVolume = 48;
  SkippedMessages skipped("RT Volume", symbol);
  auto changes = link->changes();
  for (;;) {
    auto client = co_await link->connected();
    if (!client) {
      log()->debug("RT Volume for {} ends with the feed", symbol);
      co_return;
    }
    if (volume_tx.is_closed()) {
      log()->debug("RtVolume receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    const std::uint64_t round = changes.borrow_and_update().round;
    bool lost = false;
    bool refused = false;  // the request failed, or TWS's error ended it
    auto stream = client->market_data(contract, "233", false);
    if (!stream) {
      refused = true;
      if (client->is_connected())
        log()->warn("Failed to subscribe to RT Volume for {}: {}, retrying in {}s...", symbol, tws_error_text(stream.error()),
                    seconds_text(timings.pause(refused)));
    } else {
      log()->info("RT Volume subscription active for {}", symbol);
      for (;;) {
        auto item = co_await next_answer(*stream, changes, round, lost);
        if (!item) break;
        if (const auto* size = std::get_if<tws::TickSize>(&*item)) {
          if (size->tick_type != kDayVolume || !size->size) continue;
          auto update = screen.volume(RtVolumeUpdate{*size->size * 100.0, 0.0});
          if (!update) continue;
          auto sent = co_await volume_tx.async_send(std::move(*update));
          if (!sent) {
            log()->debug("Volume receiver dropped for {}", symbol);
            co_return;
          }
          link->data_arrived();
        } else if (const auto* text = std::get_if<tws::TickString>(&*item)) {
          if (text->tick_type != kRtVolume) continue;
          auto parsed = parse_rt_volume(text->value);
          if (!parsed) {
            const auto& why = parsed.error();
            // A text that reports no trade is no loss; one that cannot be read is dropped by the
            // screen, counted and told (its words cut and cleaned) like every other.
            if (why.routine)
              log()->debug("RT Volume tick for {} skipped: {}", symbol, why.reason);
            else
              screen.drop(fmt::format("an RT Volume text ({}): \"{}\"", why.reason,
                                      text::clean_peer_text(text->value, kRtVolumeTextShown)));
            continue;
          }
          if (auto update = screen.volume(parsed->update)) {
            auto sent = co_await volume_tx.async_send(std::move(*update));
            if (!sent) {
              log()->debug("RtVolume receiver dropped for {}", symbol);
              co_return;
            }
            link->data_arrived();
          }
          // Tick-by-tick reports the same trades; RT Volume's print stands in only without it.
          if (trade_tx && source->rt_volume_prints.load()) {
            // The trades reader may be gone while the volume reader is not: the print is dropped.
            if (auto print = screen.print(std::move(parsed->print))) {
              auto delivered = co_await trade_tx->async_send(std::move(*print));
              if (delivered) link->data_arrived();
            }
          }
        } else if (const auto* unreadable = std::get_if<tws::Undecodable>(&*item)) {
          skipped.skip(*unreadable);
        } else if (const auto* e = std::get_if<tws::TwsError>(&*item); e && !e->is_notice()) {
          const std::string why = tws_error_text(*e);
          log()->warn("RT Volume tick error for {}: {}", symbol, why);
          // Without depth these are the session's only data: the trader sees why none comes.
          link->data_refused("TWS refused the market data: " + why);
          refused = true;
        }
      }
      if (lost)
        log()->warn("TWS lost the RT Volume for {}, subscribing again", symbol);
      else if (client->is_connected() && !link->ended())
        log()->warn("RT Volume stream ended for {}, re-subscribing in {}s...", symbol,
                    seconds_text(timings.pause(refused)));
      stream->release();
    }
    if (lost) continue;
    if (!client->is_connected()) {
      log()->info("RT Volume for {} waits for the next TWS connection", symbol);
      continue;
    }
    client.reset();
    if (volume_tx.is_closed()) {
      log()->debug("RtVolume receiver dropped for {}, stopping retry loop", symbol);
      co_return;
    }
    (void)co_await link->pause(timings.pause(refused));
  }
}

// ---- contract details ----

awaitable<void> fetch_contract_info(std::string symbol, std::shared_ptr<IbkrLink> link,
                                    rt::Sender<std::optional<ContractInfo>> info_tx) {
  std::optional<ContractInfo> value;
  std::optional<std::string> failure;
  std::optional<tws::ContractDetails> first;
  auto client = co_await link->connected();
  auto stream = client ? client->contract_details(stock_contract(symbol))
                       : TwsClient::Result<tws::ContractDetailsItem>(
                             std::unexpected(tws::TwsError::client("the TWS market data ended")));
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
  client.reset();
  if (failure) {
    // TWS's refusal, or the connection's end, in TWS's words.
    log()->warn("Failed to fetch contract details for {}: {}", symbol, text::clean_peer_text(*failure));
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
