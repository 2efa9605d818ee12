#include "core/ibkr/event_threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/diag/diag.h"
#include "core/ibkr/fetch.h"
#include "core/ibkr/ibkr_broker.h"
#include "core/ibkr/mappings.h"
#include "core/model/records_json.h"

namespace corvex::ibkr {

OrderStreamState::OrderStreamState(std::vector<KeyedOrder> known_orders, std::int64_t own_client_id)
    : own_client_id_(own_client_id), reported_(std::move(known_orders)) {
  for (auto& k : reported_) {
    if (k.open) open_order_cache_[k.key] = std::move(*k.open);
    if (k.status) order_status_cache_[k.key] = std::move(*k.status);
    k.open.reset();
    k.status.reset();
  }
}

namespace {

// TWS's errors that end an order it was sent: a rejection with its reason, a duplicate id, a price
// off the tick, a contract it cannot trade. Cancel refusals (161, 10147, 10148) leave the order as
// it was, and notices (202's cancel confirmation, 399's warnings) are not refusals.
bool rejects_order(const tws::TwsError& e) {
  if (e.id <= 0 || e.id >= TwsClient::kOrderIdLimit || e.is_notice()) return false;
  return e.code == 103 || e.code == 110 || (e.code >= 200 && e.code < 400);
}

std::string now_utc_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return format_epoch_ms_utc(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void OrderStreamState::on_sent(const tws::OpenOrder& order) { open_order_cache_.try_emplace(order_key(order), order); }

Order OrderStreamState::shown(const OrderKey& key, const tws::OpenOrder& open,
                              const std::optional<tws::OrderStatus>& status) const {
  Order o = map_ibkr_order(open, status);
  if (auto r = rejections_.find(key); r != rejections_.end()) {
    if (!order_is_final(o)) o.status = "REJECTED";
    o.rejectReason = r->second;
  }
  return o;
}

std::optional<Order> OrderStreamState::on_update(const tws::OrderUpdate& update) {
  if (auto* open = std::get_if<tws::OpenOrder>(&update)) {
    const OrderKey key = order_key(*open);
    open_order_cache_[key] = *open;
    auto status = order_status_cache_.find(key);
    return report(key,
                  shown(key, *open, status == order_status_cache_.end() ? std::nullopt : std::optional(status->second)),
                  From::Stream);
  }
  if (auto* status = std::get_if<tws::OrderStatus>(&update)) {
    const OrderKey key = order_key(*status);
    order_status_cache_[key] = *status;
    auto open = open_order_cache_.find(key);
    if (open == open_order_cache_.end()) return std::nullopt;
    return report(key, shown(key, open->second, *status), From::Stream);
  }
  if (auto* error = std::get_if<tws::TwsError>(&update); error && rejects_order(*error)) {
    const OrderKey key = order_key(static_cast<std::int32_t>(error->id), own_client_id_, 0);
    rejections_[key] = error->message;
    auto open = open_order_cache_.find(key);
    if (open == open_order_cache_.end()) return std::nullopt;
    auto status = order_status_cache_.find(key);
    return report(key,
                  shown(key, open->second, status == order_status_cache_.end() ? std::nullopt : std::optional(status->second)),
                  From::Stream);
  }
  return std::nullopt;
}

std::optional<Order> OrderStreamState::report(const OrderKey& key, Order order, From from) {
  auto known = std::find_if(reported_.begin(), reported_.end(), [&](const KeyedOrder& k) { return k.key == key; });
  if (known != reported_.end())
    order.issueTime = known->order.issueTime;
  else
    order.issueTime = from == From::Stream ? std::optional(now_utc_text()) : std::nullopt;
  if (known != reported_.end() && known->order == order) return std::nullopt;
  put_order(reported_, key, order);
  changed_at_[key] = ++changes_;
  return order;
}

std::vector<Order> OrderStreamState::on_download(const std::vector<KeyedOrder>& list, std::uint64_t since) {
  std::vector<Order> changed;
  std::vector<OrderKey> listed;
  for (const auto& entry : list) {
    listed.push_back(entry.key);
    if (entry.open) open_order_cache_[entry.key] = *entry.open;
    if (entry.status) order_status_cache_[entry.key] = *entry.status;
    if (auto c = report(entry.key, entry.order, From::List)) changed.push_back(std::move(*c));
  }
  // Not listed, not finished and unchanged since the download was asked for: TWS no longer has it
  // open and never said how it ended. Showing it working would invite a cancel of nothing, and
  // dropping it would hide an order that may have traded, so its outcome is shown as unknown until
  // TWS names it again.
  for (auto& k : reported_) {
    if (order_is_final(k.order) || k.order.status == kOutcomeUnknown ||
        std::find(listed.begin(), listed.end(), k.key) != listed.end())
      continue;
    if (auto at = changed_at_.find(k.key); at != changed_at_.end() && at->second > since) continue;
    k.order.status = std::string(kOutcomeUnknown);
    k.order.finalStatus = false;
    k.order.rejectReason = std::string(kNoLongerListed);
    changed_at_[k.key] = ++changes_;
    changed.push_back(k.order);
  }
  return changed;
}

std::vector<Order> OrderStreamState::orders_of(std::string_view account_id) const {
  return orders_of_account(reported_, account_id);
}

EventStream start_ibkr_events(EventStartState state) {
  auto [tx, rx] = new_event_channel();
  EventStream stream;
  stream.events = std::move(rx);
  stream.threads.emplace_back([tx = std::move(tx), state = std::move(state)](std::stop_token stop) mutable {
    run_ibkr_position_polling(std::move(stop), std::move(tx), std::move(state));
  });
  return stream;
}

void run_ibkr_position_polling(std::stop_token stop, EventSender tx, EventStartState state) {
  auto broker = std::move(state.broker);
  auto shutdown = std::move(state.shutdown);
  const IbkrTimings timings = broker->timings();
  try {
    std::thread(run_ibkr_order_stream, tx, std::move(state.order_updates), broker, shutdown).detach();
    std::thread(run_ibkr_pnl_stream, tx, std::move(state.pnl), std::move(state.pnl_account), broker).detach();
  } catch (const std::system_error& e) {
    write_stderr_line(std::string("[ibkr] could not start an event thread: ") + e.what());
  }
  // Besides the back end's flag, the handle's own stop request ends the wait at once, so letting
  // go of the handle never waits a whole poll step.
  std::mutex m;
  std::condition_variable_any wake;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lk(m);
    wake.wait_for(lk, stop, d, [] { return false; });
  };
  // A connection that TWS has ended does not come back: the thread ends, and with the other two
  // the event channel closes, so the application shows the broker as disconnected instead of
  // showing the last positions as if they were live.
  auto connection_lost = [&] {
    auto client = broker->lock_ibkr_client();
    return !client || !(*client)->is_connected();
  };
  auto stopping = [&] { return shutdown->load() || stop.stop_requested() || tx.is_closed() || connection_lost(); };
  for (bool running = true; running;) {
    for (auto waited = std::chrono::milliseconds(0); waited < timings.poll_period; waited += timings.poll_step) {
      if (stopping()) {
        running = false;
        break;
      }
      pause(std::min(timings.poll_step, timings.poll_period - waited));
    }
    if (!running) break;
    auto client = broker->lock_ibkr_client();
    if (!client) break;
    const std::string account = broker->active_account();
    // Taken before the request leaves: the answer shows every fill TWS had reported by then.
    const auto asked_at = std::chrono::steady_clock::now();
    auto positions = fetch_ibkr_positions(*client, account, timings.reply_timeout);
    client->reset();
    // No complete answer: the state keeps the positions it shows rather than an empty list.
    if (!positions) continue;
    if (!tx.send(BrokerEvent::Positions{account, std::move(*positions), asked_at})) break;
  }
  write_stderr_line("[ibkr] position polling thread exited");
}

void run_ibkr_order_stream(EventSender tx, tws::Stream<tws::OrderUpdate> updates, std::shared_ptr<IbkrBroker> broker,
                           std::shared_ptr<std::atomic<bool>> shutdown) {
  const auto idle = broker->timings().order_idle;
  while (!shutdown->load()) {
    auto update = updates.try_next();
    if (!update) {
      // The stream ends only with the connection to TWS; nothing more can come.
      if (update.error() == rt::RecvError::Closed || tx.is_closed()) break;
      std::this_thread::sleep_for(idle);
      continue;
    }
    auto event = broker->order_update(*update);
    if (!event) continue;
    if (!tx.send(std::move(*event))) break;
  }
  write_stderr_line("[ibkr] order stream thread exited");
}

namespace {

// The metrics of one P&L update: the summary's figures with the update's own P&L figures.
AccountMetrics pnl_metrics(const std::optional<AccountMetrics>& summary, const tws::PnlUpdate& update) {
  AccountMetrics m;
  if (summary) {
    m.availableFunds = summary->availableFunds;
    m.equity = summary->equity;
    m.initialMargin = summary->initialMargin;
    m.maintenanceMargin = summary->maintenanceMargin;
    m.netLiquidation = summary->netLiquidation;
    m.cashWithoutLoan = summary->cashWithoutLoan;
    m.stockBuyingPower = summary->stockBuyingPower;
  }
  m.openPl = update.unrealized_pnl;
  m.dayClosedPl = update.realized_pnl.value_or(0.0);
  m.dayNetPl = update.daily_pnl;
  return m;
}

}  // namespace

void run_ibkr_pnl_stream(EventSender tx, tws::Stream<tws::PnlItem> pnl, std::string pnl_account,
                         std::shared_ptr<IbkrBroker> broker) {
  // The figures are always tagged with the account of the subscription they come from.
  std::string account = std::move(pnl_account);
  std::uint64_t seen_switches = 0;  // as connect left the broker
  const IbkrTimings timings = broker->timings();
  std::optional<AccountMetrics> last_summary;
  for (;;) {
    // An account switch: the old subscription goes (its cancel reaches TWS), the new account's
    // takes its place, and its summary is shown at once rather than at its first P&L update.
    if (auto [now_active, switches] = broker->active_account_and_switches(); switches != seen_switches) {
      seen_switches = switches;
      account = std::move(now_active);
      last_summary.reset();
      pnl.release();
      auto client = broker->lock_ibkr_client();
      if (!client) break;
      auto next = (*client)->pnl(account);
      if (!next) {
        write_stderr_line("[ibkr] could not subscribe to the P&L of " + account + ": " + next.error().text());
        break;
      }
      pnl = std::move(*next);
      last_summary = fetch_ibkr_account_summary(*client, account, timings.reply_timeout);
      client->reset();
      if (last_summary && !tx.send(BrokerEvent::AccountMetrics{*last_summary, account})) break;
      continue;
    }
    auto item = pnl.next_for(timings.receiver_check);
    if (!item) {
      if (item.error() == rt::RecvError::Closed || tx.is_closed()) break;
      continue;
    }
    const auto* update = std::get_if<tws::PnlUpdate>(&*item);
    if (!update) continue;  // a notice; an error that ends the subscription also ends the stream
    auto client = broker->lock_ibkr_client();
    if (!client) break;
    auto summary = fetch_ibkr_account_summary(*client, account, timings.reply_timeout);
    client->reset();
    // A summary that could not be read leaves the figures last read in place, not blanks.
    if (summary)
      last_summary = summary;
    else
      summary = last_summary;
    if (!tx.send(BrokerEvent::AccountMetrics{pnl_metrics(summary, *update), account})) break;
  }
  write_stderr_line("[ibkr] P&L stream thread exited");
}

}  // namespace corvex::ibkr
