#include "app/state/shared_app_state.h"

#include <algorithm>

#include "core/diag/diag.h"

namespace corvex {

SharedAppState::SharedAppState(std::uint64_t depth, Corvex2Config cfg)
    : config(std::move(cfg)),
      current_depth(static_cast<std::uint64_t>(clamp_depth(depth))),  // a file may hold any number
      order_book(new_order_book("")),
      depth_metrics(new_depth_metrics()) {}

std::shared_ptr<SharedAppState> make_shared_app_state(Corvex2Config config) {
  return std::make_shared<SharedAppState>(std::move(config));
}

void close_order_log(SharedAppState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    auto stop = state.broker_stream_stop.lock_blocking();
    if (*stop) (*stop)->store(true);
  }
  std::shared_ptr<BrokerStreamEnd> stream;
  {
    auto slot = state.broker_stream_end.lock_blocking();
    stream = *slot;
  }
  if (stream) {
    stream->closing = true;  // nothing more is taken from the broker: what is buffered now is the rest
    if (stream->done.wait_until(deadline) != std::future_status::ready)
      write_stderr_line("[order-logger] the broker's event stream did not hand over its buffered events in time");
  }
  std::optional<OrderLogger> logger;
  {
    auto slot = state.order_log_tx.lock_blocking();
    logger = std::exchange(*slot, std::nullopt);
  }
  if (logger) (void)logger->tx.send(OrderLogMessage::Shutdown{});
  logger.reset();  // its sending end too: the writer must not wait for more
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  (void)wait_for_order_loggers(std::max(left, std::chrono::milliseconds(0)), limit);
}

}  // namespace corvex
