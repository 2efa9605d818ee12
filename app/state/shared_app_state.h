#pragma once
// The one record of mutable state the native side shares: the connected broker and its trading
// state, the live configuration, the running market-depth session and its tasks, the order book
// and the depth metrics. Each slot is its own asynchronous mutex, so holding one never blocks
// another; blocking-pool code takes the same locks with lock_blocking().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/config/app_config.h"
#include "app/events/payloads.h"
#include "app/order_log/order_changes.h"
#include "app/order_log/order_log.h"
#include "app/state/broker_depth_refusals.h"
#include "app/state/order_outcomes.h"
#include "core/broker/broker.h"
#include "core/state/app_state.h"
#include "depthfeed/depth_metrics.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/order_book.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace corvex {

// The TWS connection of the tunnel path, made again when lost; defined by the TWS market-data side.
class IbkrLink;

// How a disconnect or the exit has a connection's event stream hand over what its channel still
// holds before the order-log writer stops. `closing` says that the back end has been stopped (or
// the program is ending): what is buffered then is all that will come. `done` is ready once the
// stream has handed everything over and let the channel go.
struct BrokerStreamEnd {
  BrokerStreamEnd() : done(finished.get_future().share()) {}
  std::atomic<bool> closing{false};
  std::promise<void> finished;
  std::shared_future<void> done;
};

// Held with an empty payload: the lock only orders session starts.
struct SessionToken {};

// A market-depth session on the broker's own stream: what its start announced, and whether the
// broker's depth has come on the current connection since the symbol was subscribed on it (the
// session is live only then).
struct BrokerMarketData {
  L2ConnectionStatusPayload session;
  bool live = false;
  // The broker refused the symbol's depth the last time it was asked, in this session or within
  // the pause of a refusal kept for the symbol (its words, cleaned); when it was last asked, or
  // after a refusal when the refusal came.
  std::optional<std::string> depth_refusal;
  std::chrono::steady_clock::time_point depth_asked_at{};
  // The same for the symbol's time and sales: a refusal of them leaves the session live on its
  // depth, its tape empty, and is shown beside whatever the session shows.
  std::optional<std::string> prints_refusal = std::nullopt;
  std::chrono::steady_clock::time_point prints_asked_at = {};
  // A top-of-book session (or one whose depth was switched off) is live on its first print or
  // quote; one with depth once the broker took the subscription and its depth came.
  bool top_of_book = false;
  // The session's depth is on: rows still on their way after it was switched off are not shown.
  bool depth_on = true;
  // Since the subscription was last asked for: the broker took it; depth of the broker's came.
  bool taken = false;
  bool depth_came = false;
  // Since the broker's connection was made: a print or quote of the broker's came.
  bool quote_came = false;
  // The latest ask's own number (unique across sessions): only its answer counts. An answer to an
  // earlier ask, or to another session's, comes too late to say anything of this one.
  std::uint64_t ask = 0;
};

struct SharedAppState {
  // Trading and configuration.
  rt::AsyncMutex<Corvex2Config> config;
  rt::AsyncMutex<std::shared_ptr<Broker>> broker_session;  // null: not connected
  rt::AsyncMutex<bool> broker_connected{false};
  rt::AsyncMutex<std::optional<AppState>> trading_state;
  // The stop flag of the running connection's event stream. Every connection gets a flag of its own,
  // so a stream that outlives its connection can never write into the next connection's state.
  rt::AsyncMutex<std::shared_ptr<std::atomic<bool>>> broker_stream_stop;
  rt::AsyncMutex<std::shared_ptr<BrokerStreamEnd>> broker_stream_end;
  // The order-log writer of the connection: its sending end, and its end for a bounded wait.
  rt::AsyncMutex<std::optional<OrderLogger>> order_log_tx;
  // How long the exit waits for the order log's writer to write what was queued.
  std::chrono::milliseconds order_log_exit_limit = kOrderLogDrainLimit;
  // What the order log last got for each order, for the whole process: taken inside order_log_tx.
  rt::AsyncMutex<OrderLogMemory> order_log_memory;
  // Held by an account switch, a refresh and a connect's publication with its first refresh, so
  // that one account's snapshot is never fetched while another account becomes the current one.
  // Taken before any other slot.
  rt::AsyncMutex<std::uint64_t> account_turn{0};
  // What the windows were last told in "connection-status": the connection, and the order log's
  // word that goes out with it (app/trading/connection_notice.h). A plain lock: the order-log
  // writer's thread takes it too, and nothing waits while holding it.
  struct ConnectionShown {
    std::mutex mutex;
    BrokerConnectionPayload last{false, std::nullopt, "Disconnected"};
  };
  ConnectionShown connection_shown;
  rt::AsyncMutex<std::optional<rt::WatchSender<bool>>> broker_tunnel_shutdown_tx;
  // Orders, cancels and closes under way, and those whose outcome is unknown (locks itself).
  OrderOutcomes order_outcomes;

  // What the windows were last told in "l2-connection-status", with the depth level last switched
  // to: a window that opens later is handed it with the trading state, so it knows the symbol on
  // screen from its first moment. A plain lock: it is held while the status goes out, so the last
  // one kept is the last one sent, and nothing waits while holding it.
  struct MarketDataShown {
    std::mutex mutex;
    L2ConnectionStatusPayload last;
  };
  MarketDataShown market_data_shown;

  // The depth status line ("depth-status"): what the market-data session last said of its depth,
  // and whether a refused depth change shows over it. A depth then taken puts the session's words
  // back: a changed setting replaces the status it made. A plain lock, held while the status goes
  // out, so the last one kept is the last one sent; nothing waits while holding it.
  struct DepthStatusShown {
    std::mutex mutex;
    std::string session_said;
    bool refusal_over = false;
  };
  DepthStatusShown depth_status_shown;

  // Market-depth session.
  rt::AsyncMutex<SessionToken> session_lock;
  rt::AsyncMutex<std::optional<std::string>> active_symbol;
  rt::AsyncMutex<bool> l2_connected{false};
  // The last start for the active symbol could not start its session, and no teardown came since:
  // the trader asked for that symbol's market data and has not got it, so a change of the
  // market-data settings starts it again on them, as it would a running session.
  rt::AsyncMutex<bool> start_failed{false};
  rt::AsyncMutex<std::uint64_t> current_depth{10};
  rt::AsyncMutex<OrderBook> order_book;
  rt::AsyncMutex<DepthMetrics> depth_metrics;
  std::atomic<bool> depth_dirty{false};
  // Held by the depth task from taking rows off the feed's channel until the book they built has
  // gone out, and by the link task while it says the feed is up: a book of the old connection,
  // taken before the emptied one was queued, goes out before the return is told, never after.
  rt::AsyncMutex<std::monostate> depth_publication;
  rt::AsyncMutex<std::optional<CompanyInfoData>> company_info;
  rt::AsyncMutex<double> session_volume{0.0};
  rt::AsyncMutex<double> session_vwap{0.0};
  rt::AsyncMutex<double> trade_notional{0.0};
  rt::AsyncMutex<double> trade_volume{0.0};
  rt::AsyncMutex<std::optional<rt::WatchSender<bool>>> shutdown_tx;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> depth_task;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> trades_task;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> rt_volume_task;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> company_info_task;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> depth_status_task;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> luld_task;
  rt::AsyncMutex<std::optional<rt::TaskHandle>> link_task;  // tells the user of a lost feed
  // Counts the teardowns. A start notes the count after its own teardown; finding it moved on, it
  // knows a disconnect came meanwhile and publishes nothing more. A start holds it while it
  // publishes a step, so a teardown arriving then waits for the step and undoes it.
  rt::AsyncMutex<std::uint64_t> session_generation{0};
  rt::AsyncMutex<std::optional<rt::WatchSender<bool>>> luld_shutdown_tx;
  rt::AsyncMutex<bool> luld_connected{false};
  rt::AsyncMutex<std::optional<rt::Sender<DepthCommand>>> depth_cmd_tx;
  rt::AsyncMutex<std::shared_ptr<IbkrLink>> direct_ibkr_client;
  // The program's one exit (app/commands/bodies.h, request_exit): `exiting` is set by the first
  // request to end the program, whichever way it came (the window's close, close_window, an end
  // signal, the end of the driver's input); later ones join it. `exited` is ready once it has run.
  std::atomic<bool> exiting{false};
  std::promise<void> exit_ran;
  std::shared_future<void> exited = exit_ran.get_future().share();
  // What the host does once the exit has run (the headless driver ends its process there); set
  // once at start-up, before any exit can begin.
  std::function<void(int)> after_exit;
  // Set while a session runs on the broker's own stream. The broker's event thread takes it with
  // lock_blocking; nothing holding it waits for another slot.
  rt::AsyncMutex<std::optional<BrokerMarketData>> broker_market_data;
  // The broker's depth refusals by symbol, past the sessions they came in: every ask for depth
  // checks them (locks itself).
  BrokerDepthRefusals broker_depth_refusals;
  // The time and sales' refusals, kept by the same rule.
  BrokerDepthRefusals broker_prints_refusals;

  explicit SharedAppState(Corvex2Config cfg) : SharedAppState(cfg.l2.depth, std::move(cfg)) {}

 private:
  SharedAppState(std::uint64_t depth, Corvex2Config cfg);
};

// Every slot at its initial value: an empty book for no symbol, fresh metrics, the depth of the
// configuration's market-data section, and the configuration itself.
std::shared_ptr<SharedAppState> make_shared_app_state(Corvex2Config config);

// Before the process ends: stops the connection's event stream and waits for it to hand over what
// its channel holds, then tells the order-log writer to stop and waits for it and for any writer
// of an earlier connection still writing; all within `limit`, after which one warning names the
// rows not written. Blocking; never on the GUI thread (it would freeze the windows).
void close_order_log(SharedAppState& state, std::chrono::milliseconds limit = kOrderLogDrainLimit);

}  // namespace corvex
