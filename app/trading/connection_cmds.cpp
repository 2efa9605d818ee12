// Opening and closing the one broker connection.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/bodies.h"
#include "app/config/config_file.h"
#include "app/events/emit.h"
#include "app/l2/broker_source.h"
#include "app/order_log/order_changes.h"
#include "app/trading/connection_notice.h"
#include "app/trading/backend.h"
#include "app/trading/publish.h"
#include "app/trading/broker_stream.h"
#include "app/trading/order_gate.h"
#include "app/trading/snapshot.h"
#include "core/credentials/broker_credentials.h"
#include "core/diag/debug_format.h"
#include "core/diag/logger.h"
#include "depthfeed/tunnel_client.h"
#include "runtime/channel.h"
#include "runtime/select.h"

namespace corvex::commands {

using boost::asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> trading_log() { return target_logger("corvex2::trading_cmds"); }

// "127.0.0.1:40123": how the tunnel's local address is logged and handed to the back end.
std::string address_text(const boost::asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Has the writer write what it was handed and close the file before the caller goes on, so that
// neither the next connection nor the exit can cut it off (bounded; the wait blocks, so it runs
// off the runtime's workers).
awaitable<void> drain_order_logger(std::optional<OrderLogger> logger) {
  if (!logger) co_return;
  auto drain = [logger = std::move(*logger)]() mutable { (void)shutdown_order_logger(logger); };
  (void)co_await run_blocking(std::move(drain));
}

// Waits (bounded, off the runtime's workers) for a stopped stream to hand over to the order log
// what its channel still holds.
awaitable<void> await_stream_end(std::shared_ptr<BrokerStreamEnd> end) {
  if (!end) co_return;
  end->closing = true;
  auto wait = [end] { (void)end->done.wait_for(kBrokerStreamDrainLimit); };
  (void)co_await run_blocking(std::move(wait));
}

// Stops the current connection, if any: its stream (which hands what it holds to the order log
// once the back end is closed), its back end, its order-log writer and its tunnel, in that order.
// Reports nothing but a market-depth session on the broker's stream becoming not live.
awaitable<void> disconnect_current(CommandContext ctx) {
  {
    auto stop = co_await ctx.state->broker_stream_stop.lock();
    if (*stop) (*stop)->store(true);
  }
  std::shared_ptr<BrokerStreamEnd> stream_end;
  {
    auto slot = co_await ctx.state->broker_stream_end.lock();
    stream_end = std::exchange(*slot, nullptr);
  }
  // The stream's depth is no longer shown from here on: a session on it is not live.
  co_await broker_market_data_lost(ctx);
  {
    auto flag = co_await ctx.state->broker_connected.lock();
    *flag = false;
  }
  std::shared_ptr<Broker> broker = co_await current_broker(ctx);
  if (broker) {
    auto job = [broker] { broker->disconnect(); };
    (void)co_await run_blocking(std::move(job));
  }
  {
    auto session = co_await ctx.state->broker_session.lock();
    session->reset();
  }
  co_await await_stream_end(std::move(stream_end));
  std::optional<OrderLogger> logger;
  {
    auto slot = co_await ctx.state->order_log_tx.lock();
    logger = std::move(*slot);
    slot->reset();
  }
  co_await drain_order_logger(std::move(logger));
  {
    auto tunnel = co_await ctx.state->broker_tunnel_shutdown_tx.lock();
    if (*tunnel) (*tunnel)->send(true);
    tunnel->reset();
  }
  if (ctx.state->order_outcomes.connection_lost("The connection was closed before the broker answered"))
    co_await emit_current_state(ctx);
}

// "45 s", or "300 ms" for a bound that is not whole seconds.
std::string bound_text(std::chrono::milliseconds bound) {
  return bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s" : std::to_string(bound.count()) + " ms";
}

using ConnectOutcome = std::expected<BrokerResult<ConnectedBroker>, std::string>;

void close_unused(ConnectOutcome& outcome) {
  if (outcome && *outcome && (**outcome).broker) (**outcome).broker->disconnect();
}

// The back end's blocking connect, bounded as a whole: nothing is left for the user to wait on
// past the bound. A back end still busy then is left to finish on its own; a connection it makes
// after that is closed unused. Absent: the bound passed.
awaitable<std::optional<ConnectOutcome>> connect_within(Config record, TransportFailed transport_failed,
                                                         std::chrono::milliseconds bound) {
  auto [tx, rx] = rt::channel<ConnectOutcome>(1);
  app_runtime().blocking_pool().submit([record = std::move(record), transport_failed = std::move(transport_failed),
                                        tx = std::move(tx)]() mutable {
    ConnectOutcome outcome;
    try {
      outcome = connect_broker_backend(record, transport_failed);
    } catch (const std::exception& e) {
      outcome = std::unexpected("Task join error: " + std::string(e.what()));
    }
    if (auto sent = tx.send(std::move(outcome)); !sent) close_unused(sent.error());
  });
  if (co_await rt::select_biased(rx, bound) == 0) {
    if (auto got = rx.try_recv()) co_return std::move(*got);
  }
  rx.close();
  // An answer that came in as the bound passed is closed like a later one.
  while (auto late = rx.try_recv()) close_unused(*late);
  co_return std::nullopt;
}

}  // namespace

awaitable<CommandOutcome> connect_broker(CommandContext ctx, CommandArgs) {
  // 1. A broker tunnel is only for Interactive Brokers. The settings stay locked while it starts,
  //    so the choice, the key and the URL come from one version of them.
  std::optional<TunnelListener> tunnel;
  std::optional<rt::WatchSender<bool>> tunnel_stop;
  {
    auto cfg = co_await ctx.state->config.lock();
    if (cfg->l2.broker_tunnel && cfg->broker.broker_type == BrokerType::Ibkr) {
      auto read_key = [] { return read_l2_api_key(); };
      auto key = co_await run_blocking(std::move(read_key));
      if (!key || !*key) co_return failure("API key required for broker tunnel");
      auto signal = rt::watch(false);
      TunnelOptions options;
      options.known_servers = known_servers_path();
      auto start = start_tunnel(cfg->l2.tunnel_quic_url, **key, "ibkr", std::move(signal.rx), options);
      auto started = co_await std::move(start);
      if (!started) co_return failure("Broker tunnel failed: " + started.error().message);
      trading_log()->info("Broker tunnel started on {} -> {}", address_text(started->address),
                          cfg->l2.tunnel_quic_url);
      tunnel = std::move(*started);
      tunnel_stop.emplace(std::move(signal.tx));
    }
  }

  // 2. The connection record, built afresh from the live configuration.
  Config record;
  BrokerType broker_type;
  {
    auto cfg = co_await ctx.state->config.lock();
    record.broker = cfg->broker;
    record.account = cfg->account;
    record.tui = TuiConfig{100, std::nullopt};
    record.hotkeys = cfg->hotkeys;
    record.theme = cfg->theme;
    broker_type = cfg->broker.broker_type;
  }
  if (tunnel) record.broker.gateway_address = address_text(tunnel->address);

  // A connection that is already up is closed first: two streams must never feed one state.
  bool connected_before = false;
  {
    auto session = co_await ctx.state->broker_session.lock();
    connected_before = static_cast<bool>(*session);
  }
  if (connected_before) {
    co_await disconnect_current(ctx);
    // The earlier session is gone whatever becomes of this connect: the windows must not go on
    // showing it as connected while the new one is made, nor after it fails.
    publish_broker_connection(ctx, BrokerConnectionPayload{false, std::nullopt, "Disconnected"});
  }
  // The new tunnel's stop goes in only now, so that closing the old connection stops the old
  // tunnel and not this one. A sender it replaces is dropped, which ends that tunnel too: nothing
  // could stop it any more.
  if (tunnel_stop) {
    auto slot = co_await ctx.state->broker_tunnel_shutdown_tx.lock();
    *slot = std::move(tunnel_stop);
  }

  // 3. The blocking connect, with no slot held. The tunnel is this connect's own: a client it
  //    ended from now on was this connect's.
  TransportFailed transport_failed;
  if (tunnel && tunnel->refusal)
    transport_failed = [refusal = tunnel->refusal, before = tunnel->refusal->ended_count()] {
      return refusal->ended_count() != before;
    };
  const auto bound = connect_bound();
  auto bounded = co_await connect_within(record, std::move(transport_failed), bound);
  if (!bounded) co_return failure("Connection failed: no answer from the broker within " + bound_text(bound));
  auto& connected = *bounded;
  if (!connected) co_return failure(connected.error());
  // Behind a tunnel that refused its server, or could not carry the connection, TWS only saw its
  // connection closed: the tunnel's reason is the one worth showing. The tunnel is this connect's
  // own, so a client it ended was this connect's.
  if (!*connected) {
    std::optional<std::string> reason = tunnel ? tunnel->refusal_text() : std::nullopt;
    if (!reason && tunnel && tunnel->refusal && tunnel->refusal->ended_count() > 0)
      reason = "Broker tunnel failed: " + tunnel->refusal->last_ended();
    co_return failure("Connection failed: " + reason.value_or(connected->error().display()));
  }
  ConnectedBroker conn = std::move(**connected);

  // The order log first: a connection whose orders cannot be recorded is not published at all.
  auto db_path = order_log_path();
  if (!db_path) {
    auto broker = conn.broker;
    auto job = [broker] { broker->disconnect(); };
    (void)co_await run_blocking(std::move(job));
    co_return failure("Failed to determine DB path");
  }
  OrderLogOptions log_options;
  log_options.on_status = order_log_status_to_windows(ctx.state, ctx.app);
  auto logger = start_order_logger(*db_path, std::move(log_options));
  if (!logger) {
    auto broker = conn.broker;
    auto job = [broker] { broker->disconnect(); };
    (void)co_await run_blocking(std::move(job));
    co_return failure("Failed to start order logger: " + logger.error());
  }

  // 4-7. Publish the connection. The account turn is held from here through the first refresh, so
  // an account switch asked for meanwhile waits for the connection's own first snapshot.
  std::optional turn{co_await ctx.state->account_turn.lock()};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stream_end = std::make_shared<BrokerStreamEnd>();
  {
    auto session = co_await ctx.state->broker_session.lock();
    *session = conn.broker;
  }
  {
    auto ts = co_await ctx.state->trading_state.lock();
    *ts = conn.state;
    // The state is this connection's stream's from here on: the stop flag's slot changes hands with
    // it, under the state's lock, so that an earlier stream showing its last state at its end
    // (broker_stream.cpp) knows whether the state is still its own.
    {
      auto slot = co_await ctx.state->broker_stream_stop.lock();
      *slot = stop;
    }
    // A new connection reports its orders afresh; what an earlier one said no longer holds.
    auto gate = order_gate_of(ctx.state);
    gate->forget_orders();
    // Its orders as news, then its positions as what they are: pushed with them, or asked for at a
    // time of their own (maybe before a fill the orders report).
    const std::string account = conn.state.current_account_id().value_or("");
    gate->note_orders(account, conn.state.orders);
    gate->note_positions(account, conn.positions_asked_at);
  }
  {
    auto flag = co_await ctx.state->broker_connected.lock();
    *flag = true;
  }
  {
    auto slot = co_await ctx.state->broker_stream_end.lock();
    *slot = stream_end;
  }
  std::optional<OrderLogger> replaced;
  {
    auto slot = co_await ctx.state->order_log_tx.lock();
    replaced = std::exchange(*slot, std::move(*logger));
  }
  co_await drain_order_logger(std::move(replaced));
  // Every version of every order the broker sent while the connection was being made (the state
  // holds only the last of each).
  {
    auto slot = co_await ctx.state->order_log_tx.lock();
    if (*slot) {
      auto memory = co_await ctx.state->order_log_memory.lock();
      for (const auto& update : conn.order_updates) send_changed_orders((*slot)->tx, *memory, update.account_id, update.orders);
    }
  }

  // 8-14. Tell the windows: the first state now, "Connected" once the first refresh is in.
  const AppState& state = conn.state;
  co_await emit_current_state(ctx);
  trading_log()->info("Post-connect short locate state: {} destinations, {} requests",
                      state.short_locate_destinations.size(), state.short_locate_requests.size());
  if (!state.short_locate_destinations.empty())
    trading_log()->info("Short locate destinations: {}", diag::list(state.short_locate_destinations));
  for (const auto& request : state.short_locate_requests) (void)emit_short_locate_update(ctx.app, request);
  if (!state.short_locate_destinations.empty())
    (void)emit_short_locate_destinations(ctx.app, state.short_locate_destinations);

  // 17. The first snapshot, whose orders now show what became of requests whose outcome was
  // unknown; "Connected" once it is in; then 18. the event stream for the whole connection.
  co_await emit_state_update_in_turn(ctx);
  std::vector<Order> listed;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) listed = (*ts)->orders;
  }
  if (ctx.state->order_outcomes.connection_fresh(listed, conn.broker && conn.broker->lists_finished_orders()))
    co_await emit_current_state(ctx);
  publish_broker_connection(ctx, BrokerConnectionPayload{true, state.current_account_id(),
                                                         broker_display_name(broker_type) + ": Connected"});
  turn.reset();
  auto stream = [ctx, start = std::move(conn.start_events), stop, stream_end]() mutable {
    run_broker_stream(ctx, std::move(start), stop, kBrokerEventWait, stream_end);
  };
  app_runtime().blocking_pool().submit(std::move(stream));
  // A session on the broker's stream subscribes its symbol on the new connection.
  co_await resubscribe_broker_market_data(ctx);
  co_return null_result();
}

awaitable<CommandOutcome> disconnect_broker(CommandContext ctx, CommandArgs) {
  co_await disconnect_current(ctx);
  publish_broker_connection(ctx, BrokerConnectionPayload{false, std::nullopt, "Disconnected"});
  co_return null_result();
}

}  // namespace corvex::commands
