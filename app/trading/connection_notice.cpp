#include "app/trading/connection_notice.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/events/emit.h"
#include "app/state/app_runtime.h"

namespace corvex {

namespace {

// Nothing to tell once every row is written and none was lost.
std::optional<OrderLogNotice> notice_of(const OrderLogStatus& status) {
  if (status.ok && status.lost == 0 && status.waiting == 0 && status.kept.empty()) return std::nullopt;
  OrderLogNotice notice;
  notice.ok = status.ok;
  if (!status.ok) notice.error = status.error;
  notice.waiting = status.waiting;
  notice.lost = status.lost;
  if (!status.kept.empty()) notice.kept = status.kept;
  return notice;
}

}  // namespace

void show_broker_connection(SharedAppState& state, const shell::AppHandle& app, BrokerConnectionPayload payload) {
  std::lock_guard lock(state.connection_shown.mutex);
  payload.order_log = state.connection_shown.last.order_log;
  state.connection_shown.last = std::move(payload);
  (void)emit_broker_connection(app, state.connection_shown.last);
}

void show_order_log_status(SharedAppState& state, const shell::AppHandle& app, const OrderLogStatus& status) {
  std::lock_guard lock(state.connection_shown.mutex);
  auto notice = notice_of(status);
  if (notice == state.connection_shown.last.order_log) return;
  state.connection_shown.last.order_log = std::move(notice);
  (void)emit_broker_connection(app, state.connection_shown.last);
}

std::function<void(const OrderLogStatus&)> order_log_status_to_windows(const std::shared_ptr<SharedAppState>& state,
                                                                        const shell::AppHandle& app) {
  // The writer never waits for a window: its word is left here and told from the blocking pool.
  // A word not told yet is replaced by the next one, which says all there is to say.
  struct Mailbox {
    std::mutex mutex;
    std::optional<OrderLogStatus> next;
    bool telling = false;
  };
  auto box = std::make_shared<Mailbox>();
  auto tell = [weak = std::weak_ptr<SharedAppState>(state), app, box] {
    for (;;) {
      std::optional<OrderLogStatus> status;
      {
        std::lock_guard lock(box->mutex);
        status = std::exchange(box->next, std::nullopt);
        if (!status) {
          box->telling = false;
          return;
        }
      }
      if (auto s = weak.lock()) show_order_log_status(*s, app, *status);
    }
  };
  return [box, tell](const OrderLogStatus& status) {
    {
      std::lock_guard lock(box->mutex);
      box->next = status;
      if (std::exchange(box->telling, true)) return;
    }
    app_runtime().blocking_pool().submit(tell);
  };
}

}  // namespace corvex
