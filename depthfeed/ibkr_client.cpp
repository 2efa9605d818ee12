#include "depthfeed/ibkr_client.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/diag/logger.h"
#include "core/text/peer_text.h"
#include "depthfeed/ibkr_records.h"
#include "depthfeed/tunnel_client.h"
#include "runtime/select.h"
#include "tws/messages.h"
#include "runtime/task.h"

namespace corvex {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("vantor::ibkr_client"); }

// Waits `d` or until the session asks to stop: true when it did. A signal whose sender has gone
// counts as a stop, since nothing could stop the feed any more.
awaitable<bool> stop_within(ShutdownSignal& shutdown, std::chrono::milliseconds d) {
  for (;;) {
    if (co_await rt::select_biased(shutdown, d) != 0) co_return false;
    const bool closed = shutdown.is_closed();
    if (shutdown.borrow_and_update() || closed) co_return true;
  }
}

}  // namespace

tws::ConnectOptions ibkr_feed_connect_options() {
  tws::ConnectOptions o;
  o.keepalive_interval = std::chrono::seconds(2);
  o.silence_limit = std::chrono::milliseconds(4500);
  return o;
}

awaitable<std::expected<IbkrFeed, tws::TwsError>> start_ibkr_feed(FeedConfig config, std::string symbol,
                                                                   ShutdownSignal shutdown, bool l1_only,
                                                                   IbkrFeedOptions options) {
  auto connect = connect_ibkr(config, options.connect, options.tunnel_refusal);
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // With depth, the data is live once TWS accepts the depth subscription.
  auto link = std::make_shared<IbkrLink>(std::move(*connected), !l1_only);
  const auto ex = co_await boost::asio::this_coro::executor;
  const IbkrSubscriptionTimings timings{options.resubscribe_delay, options.refused_retry_delay, options.watch_interval};

  IbkrFeed feed;
  if (!l1_only) {
    // A depth beyond what TWS's field can carry asks for as many rows as it can.
    const auto rows = static_cast<std::int32_t>(
        std::min<std::uint32_t>(config.depth_rows, std::numeric_limits<std::int32_t>::max()));
    auto depth = subscribe_ibkr_depth(ex, link, symbol, rows, timings);
    feed.depth_rx = std::move(depth.depth_rx);
    feed.depth_active = std::move(depth.depth_active);
  } else {
    auto depth = rt::channel<Screened<DepthChange>>(1);
    depth.tx.close();
    feed.depth_rx = std::move(depth.rx);
    feed.depth_active = std::make_shared<std::atomic<bool>>(true);
  }
  auto trades = subscribe_ibkr_trades(ex, link, symbol, timings, options.tick_by_tick_spacing);
  feed.trade_rx = std::move(trades.trade_rx);
  feed.rt_volume_rx =
      subscribe_ibkr_rt_volume(ex, link, symbol, std::move(trades.trade_tx), std::move(trades.source), timings);
  auto info = rt::channel<std::optional<ContractInfo>>(kContractInfoChannelCapacity);
  feed.contract_info_rx = std::move(info.rx);
  rt::spawn(ex, fetch_contract_info(symbol, link, std::move(info.tx)));
  feed.link = link->status();
  feed.connection = link;
  rt::spawn(ex, keep_ibkr_link(std::move(config), std::move(symbol), std::move(link), std::move(shutdown),
                               feed.depth_active, std::move(options)));
  co_return feed;
}

namespace {

// What the keeper does while connected: passes TWS's notices about its own connection and its
// farms (its errors with id -1, which reach the client's order listeners) to the link, and looks
// at the connection and the session's signal at least every `watch_interval`. Returns when the
// connection has ended (false) or the session stops (true).
awaitable<bool> watch_connection(const std::string& symbol, IbkrLink& link, TwsClient& client,
                                 ShutdownSignal& shutdown, std::chrono::milliseconds watch_interval) {
  auto updates = client.order_updates();
  if (!updates) co_return false;
  for (;;) {
    auto item = co_await updates->async_next_for(watch_interval);
    if (item) {
      if (const auto* e = std::get_if<tws::TwsError>(&*item); e && e->id < 0) {
        if (link.notice(*e)) {
          log()->warn("TWS lost the market data for {} ({}); subscribing again", symbol, tws_error_text(*e));
        } else if (e->code == 1100 || e->code == 2103) {
          log()->warn("TWS market data for {} not live: {}", symbol, tws_error_text(*e));
        } else if (e->code == 1102 || e->code == 2104) {
          log()->info("TWS market data for {}: {}", symbol, tws_error_text(*e));
        }
      }
    } else if (item.error() == rt::RecvError::Closed) {
      co_return false;  // the connection ended
    }
    if (shutdown.has_changed()) {
      const bool closed = shutdown.is_closed();
      if (shutdown.borrow_and_update() || closed) co_return true;
    }
    if (!client.is_connected()) co_return false;
  }
}

}  // namespace

awaitable<void> keep_ibkr_link(FeedConfig config, std::string symbol, std::shared_ptr<IbkrLink> link,
                               ShutdownSignal shutdown, std::shared_ptr<std::atomic<bool>> depth_active,
                               IbkrFeedOptions options) {
  std::shared_ptr<TwsClient> client = link->current();
  bool stop = false;
  while (!stop) {
    // Connected: watch the connection and TWS's word on its data. The connection ends itself
    // when TWS closes it or goes silent.
    if (client && co_await watch_connection(symbol, *link, *client, shutdown, options.watch_interval)) break;
    const std::string reason = client ? text::clean_peer_text(client->close_reason()) : std::string("not connected");
    log()->warn("IBKR connection for {} lost: {}; reconnecting", symbol, reason);
    link->set(nullptr);
    client.reset();

    // Lost: make it again, paced, reporting each new reason once.
    std::string last_failure;
    while (!client) {
      if (co_await stop_within(shutdown, options.reconnect_delay)) {
        stop = true;
        break;
      }
      auto attempt = connect_ibkr(config, options.connect, options.tunnel_refusal);
      auto made = co_await std::move(attempt);
      if (shutdown.has_changed() && (shutdown.is_closed() || shutdown.borrow())) {
        stop = true;  // a connection made for a session that has ended goes at once
        break;
      }
      if (made) {
        client = std::move(*made);
        link->set(client);
        log()->info("IBKR connection for {} is back", symbol);
      } else {
        // A refusal by (or of) the tunnel's server lasts until the user acts: it is the reason
        // the data is not live, as it would be the reason a new session could not start.
        if (options.tunnel_refusal) {
          if (auto refused = options.tunnel_refusal->text()) link->unreachable(std::move(*refused));
        }
        if (tws_error_text(made.error()) != last_failure) {
          last_failure = tws_error_text(made.error());
          log()->warn("IBKR reconnect for {} failed: {}; trying again", symbol, last_failure);
        }
      }
    }
  }
  depth_active->store(false);
  link->end();
  client.reset();
  log()->info("IBKR direct connection released for {}", symbol);
}

}  // namespace corvex
