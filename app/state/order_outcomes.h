#pragma once
// Orders, cancels and closes on their way to the broker, and those whose outcome is not known.
//
// A request that is still under way when the connection is lost, or that the broker could not
// answer (it may have acted on it), must not vanish from the screen with the form that sent it:
// it stays listed as "outcome unknown" until a new connection's orders show what became of it.
// Nothing here is broker-specific: the trading commands note each request and its answer, the
// connection code notes a loss and a fresh connection.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/core_error.h"
#include "core/broker/request_id.h"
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
    // The id the request carried to the broker, when known: an order the broker lists under it is
    // what became of the request.
    std::string request_id;
    // The broker lists that order, not finished yet: its own row stands for the request now.
    bool listed = false;
    std::string listed_status;
  };

  // An order, or a close by order, about to leave: named by the id it carries, so that the broker's
  // list finds it whenever that list comes, its answer still on the way or never to come.
  struct Placement {
    Order row;         // see Entry
    std::string what;  // see Entry
    RequestId id;
  };

  // The id of an order about to leave, made by `make` (the broker's new_request_id): never one a
  // request noted here carries. A broker may hand an id out again (TWS numbers a new connection's
  // orders from the ids it has seen, and an order lost on its way raised none); an order listed
  // under it would then be taken for the earlier request, whose fate it does not tell. Such an id
  // is passed over: each one made moves the broker's counter on, so every carried id is met at most
  // once.
  template <class Make>
  std::expected<RequestId, CoreError> fresh_request_id(Make&& make) const {
    std::set<std::string> carried;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_)
        if (!e.request_id.empty()) carried.insert(e.request_id);
    }
    for (std::size_t made = 0; made <= carried.size(); ++made) {
      std::expected<RequestId, CoreError> id = make();
      if (!id || !carried.contains(id->text())) return id;
    }
    return std::unexpected(CoreError::refused(
        "Not sent: the broker gave this order the id of an order whose outcome is still unknown"));
  }

  // A cancel or a close of a position leaves now: the id it carries, when it carries one, comes
  // with its answer (finish).
  std::uint64_t begin(Order row, std::string what) { return begin_entry(std::move(row), std::move(what), {}); }
  // An order leaves now.
  std::uint64_t begin(Placement placement) {
    return begin_entry(std::move(placement.row), std::move(placement.what), placement.id.text());
  }

 private:
  std::uint64_t begin_entry(Order row, std::string what, std::string request_id) {
    std::lock_guard lock(mutex_);
    Entry e;
    e.id = ++next_;
    e.row = std::move(row);
    e.what = std::move(what);
    e.request_id = std::move(request_id);
    e.since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    entries_.push_back(std::move(e));
    return next_;
  }

 public:

  // The broker answered. An answer that leaves the outcome open marks the request unknown, whatever
  // came before it (a loss, a new connection's list made while it was still on its way): only the
  // broker's list can tell what became of it from here on, and the same order is held back until it
  // does (see unknown_placements). A definite answer ends the entry, unless the connection was lost
  // while the request was under way and no new connection has listed its orders since: what the
  // broker did with it is then for that connection's list to show. True when the unknown list
  // changed. `request_id`: the id the request carried to the broker, when the answer tells it (a
  // placement's was known before it left).
  bool finish(std::uint64_t id, bool outcome_unknown, std::string reason, std::string request_id = {}) {
    std::lock_guard lock(mutex_);
    auto it = find(id);
    if (it == entries_.end()) return false;
    if (!request_id.empty() && it->request_id.empty()) it->request_id = std::move(request_id);
    const bool was_unknown = it->unknown;
    // A list the broker made before this answer cannot tell what the answer left open.
    const bool listed_since_loss = after_fresh_connection_.erase(id) > 0;
    it->answered = true;
    if (outcome_unknown) {
      if (was_unknown) return false;
      it->unknown = true;
      it->reason = std::move(reason);
      return true;
    }
    if (was_unknown && !listed_since_loss) return false;
    entries_.erase(it);
    return was_unknown;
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

  // A new connection has published its orders (`listed`): they show what became of every request
  // that was answered before. A request the broker lists, not finished, under the id it carried is
  // that order, still working: it stays, holding the same order back until the order is finished.
  // One still under way stays listed until its answer comes (the new connection's orders cannot
  // show it yet): a definite answer ends it, one that leaves it open keeps it until the broker's
  // list names its id or the next connection's list comes. True when the list changed.
  // `lists_finished`: the list holds the day's finished orders too (Broker::lists_finished_orders);
  // only then does a request it does not name show that it never reached the broker. Otherwise the
  // broker may have filled it meanwhile: its outcome stays unknown, and the same order held back,
  // until the broker's own records name it.
  bool connection_fresh(const std::vector<Order>& listed, bool lists_finished = true) {
    std::lock_guard lock(mutex_);
    const auto before = entries_.size();
    // What the last connection listed is no longer known: only this one's list counts.
    for (auto& e : entries_) e.listed = false;
    resolve_locked(listed);
    if (lists_finished) std::erase_if(entries_, [](const Entry& e) { return e.unknown && e.answered && !e.listed; });
    for (const auto& e : entries_)
      if (e.unknown && !e.answered) after_fresh_connection_.insert(e.id);
    return entries_.size() != before;
  }

  // The requests of unknown outcome as rows of the orders list, oldest first: status "OUTCOME
  // UNKNOWN", the reason where a rejected order has its reason, the time the request left. They
  // carry no order id, so nothing can cancel them or take them for an order of the broker's.
  std::vector<Order> rows() const {
    std::lock_guard lock(mutex_);
    std::vector<Order> out;
    for (const auto& e : entries_) {
      if (!e.unknown || e.listed) continue;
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

  // The broker's list of orders tells what became of the requests of unknown outcome that carried
  // an id: an order listed under a request's id is that request (DXtrade's client order id; for
  // TWS the client's and the order's ids together, since other clients number their own orders).
  // While the order works, its own row stands for the request and the same request is still held
  // back; once it is finished, the request is done with. A cancel of unknown outcome is done with
  // once the order it cancels is listed finished. True when the rows changed.
  bool resolve(const std::vector<Order>& listed) {
    std::lock_guard lock(mutex_);
    return resolve_locked(listed);
  }

  // The orders and closes of unknown outcome, as asked: each may have placed an order at the broker,
  // so the same request again may trade twice. A cancel is left out: its row is the order it
  // cancels, not a new one. `listed`: the broker's orders now, which may show what became of them.
  std::vector<Order> unknown_placements(const std::vector<Order>& listed) {
    resolve(listed);
    std::lock_guard lock(mutex_);
    std::vector<Order> out;
    for (const auto& e : entries_) {
      if (!e.unknown || e.row.orderChainId || e.row.orderId) continue;
      // Status: "OUTCOME UNKNOWN", or the status of the order the broker lists for it.
      Order row = e.row;
      row.status = e.listed ? e.listed_status : std::string(kOutcomeUnknown);
      out.push_back(std::move(row));
    }
    return out;
  }

  // The state as the windows get it: the connection's orders, then the requests of unknown outcome
  // that those orders do not show the fate of.
  AppState shown(AppState state) {
    resolve(state.orders);
    for (auto& row : rows()) state.orders.push_back(std::move(row));
    return state;
  }

 private:
  bool resolve_locked(const std::vector<Order>& listed) {
    bool changed = false;
    std::erase_if(entries_, [&](Entry& e) {
      if (!e.unknown) return false;
      // A cancel's row is the order it cancels: once the broker lists that order finished, what the
      // cancel came to is known (it took, or the order had ended first).
      if (e.row.orderChainId) {
        for (const auto& o : listed) {
          if (o.orderChainId != e.row.orderChainId || o.status == kOutcomeUnknown || !order_is_final(o)) continue;
          after_fresh_connection_.erase(e.id);
          changed = true;
          return true;
        }
        return false;
      }
      if (e.request_id.empty()) return false;
      const Order* found = nullptr;
      for (const auto& o : listed)
        if (is_that_request(e, o)) found = &o;
      if (found == nullptr) return false;
      if (order_is_final(*found)) {
        after_fresh_connection_.erase(e.id);
        changed = changed || !e.listed;
        return true;
      }
      changed = changed || !e.listed;
      e.listed = true;
      e.listed_status = found->status.value_or("");
      return false;
    });
    return changed;
  }

  // The broker's order `o` is what became of the request `e`: listed under the id the request
  // carried, and not plainly another order (another instrument or side). An id alone is not enough:
  // a broker may have handed it to another order since, and taking that order for the request
  // would end its hold on the strength of an order it never placed.
  static bool is_that_request(const Entry& e, const Order& o) {
    if (o.status == kOutcomeUnknown || (o.clientOrderId != e.request_id && o.orderChainId != e.request_id)) return false;
    const auto differs = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
      if (!a || !b) return false;
      return !std::equal(a->begin(), a->end(), b->begin(), b->end(), [](unsigned char x, unsigned char y) {
        return std::toupper(x) == std::toupper(y);
      });
    };
    return !differs(e.row.instrument, o.instrument) && !differs(e.row.side, o.side);
  }

  std::vector<Entry>::iterator find(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->id == id) return it;
    return entries_.end();
  }

  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<Entry> entries_;
  std::set<std::uint64_t> after_fresh_connection_;  // lost while under way, and a new connection listed since
};

}  // namespace corvex
