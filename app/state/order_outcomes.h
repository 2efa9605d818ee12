#pragma once
// Orders, cancels and closes on their way to the broker, and those whose outcome is not known.
//
// A request that is still under way when the connection is lost, or that the broker could not
// answer (it may have acted on it), must not vanish from the screen with the form that sent it:
// it stays listed as "outcome unknown" until a new connection's orders show what became of it.
// Nothing here is broker-specific: the trading commands note each request and its answer, the
// connection code notes a loss and a fresh connection.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.h"
#include "core/state/app_state.h"

namespace corvex {

class OrderOutcomes {
 public:
  struct Entry {
    std::uint64_t id = 0;
    // What was asked, as an orders row: account, instrument, side, type, quantity, limit price.
    Order row;
    std::string what;     // "" for an order; "Close" or "Cancel of order 12" for the others
    std::string reason;   // why its outcome is unknown (empty while it is merely under way)
    std::int64_t since_ms = 0;
    bool unknown = false;
    bool answered = false;
  };

  // A request leaves now.
  std::uint64_t begin(Order row, std::string what) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.id = ++next_;
    e.row = std::move(row);
    e.what = std::move(what);
    e.since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    entries_.push_back(std::move(e));
    return next_;
  }

  // The broker answered. A definite answer ends the entry unless its connection was lost while it
  // was under way (what the broker did with it is then for the next connection's orders to show);
  // an answer that leaves the outcome open marks it unknown. True when the unknown list changed.
  bool finish(std::uint64_t id, bool outcome_unknown, std::string reason) {
    std::lock_guard lock(mutex_);
    auto it = find(id);
    if (it == entries_.end()) return false;
    if (outcome_unknown && !it->unknown) {
      it->unknown = true;
      it->reason = std::move(reason);
      it->answered = true;
      return true;
    }
    if (it->unknown && !after_fresh_connection_.contains(id)) {
      it->answered = true;
      return false;
    }
    const bool was_listed = it->unknown;
    entries_.erase(it);
    after_fresh_connection_.erase(id);
    return was_listed;
  }

  // The connection is gone: whatever is under way has an unknown outcome. True when that changed
  // the list.
  bool connection_lost(const std::string& reason) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto& e : entries_) {
      if (e.unknown) continue;
      e.unknown = true;
      e.reason = reason;
      changed = true;
    }
    return changed;
  }

  // A new connection has published its orders: they show what became of every request that was
  // answered before. One still under way stays listed until its answer comes (the new
  // connection's orders cannot show it yet), and then goes. True when the list changed.
  bool connection_fresh() {
    std::lock_guard lock(mutex_);
    const auto before = entries_.size();
    std::erase_if(entries_, [](const Entry& e) { return e.unknown && e.answered; });
    for (const auto& e : entries_)
      if (e.unknown) after_fresh_connection_.insert(e.id);
    return entries_.size() != before;
  }

  // The requests of unknown outcome as rows of the orders list, oldest first: status "OUTCOME
  // UNKNOWN", the reason where a rejected order has its reason, the time the request left. They
  // carry no order id, so nothing can cancel them or take them for an order of the broker's.
  std::vector<Order> rows() const {
    std::lock_guard lock(mutex_);
    std::vector<Order> out;
    for (const auto& e : entries_) {
      if (!e.unknown) continue;
      Order row = e.row;
      row.orderId.reset();
      row.orderChainId.reset();
      row.status = std::string(kOutcomeUnknown);
      row.finalStatus = false;
      row.rejectReason = e.what.empty() ? e.reason : e.what + ": " + e.reason;
      row.transactionTime = std::to_string(e.since_ms);
      out.push_back(std::move(row));
    }
    return out;
  }

  // The orders and closes of unknown outcome, as asked: each may have placed an order at the broker,
  // so the same request again may trade twice. A cancel is left out: its row is the order it
  // cancels, not a new one.
  std::vector<Order> unknown_placements() const {
    std::lock_guard lock(mutex_);
    std::vector<Order> out;
    for (const auto& e : entries_)
      if (e.unknown && !e.row.orderChainId && !e.row.orderId) out.push_back(e.row);
    return out;
  }

  // The state as the windows get it: the connection's orders, then the requests of unknown outcome.
  AppState shown(AppState state) const {
    for (auto& row : rows()) state.orders.push_back(std::move(row));
    return state;
  }

 private:
  std::vector<Entry>::iterator find(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->id == id) return it;
    return entries_.end();
  }

  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<Entry> entries_;
  std::set<std::uint64_t> after_fresh_connection_;  // unknown, still under way when a new connection came
};

}  // namespace corvex
