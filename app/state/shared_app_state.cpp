#include "app/state/shared_app_state.h"

namespace corvex {

SharedAppState::SharedAppState(std::uint64_t depth, Corvex2Config cfg)
    : config(std::move(cfg)),
      current_depth(static_cast<std::uint64_t>(clamp_depth(depth))),  // a file may hold any number
      order_book(new_order_book("")),
      depth_metrics(new_depth_metrics()) {}

std::shared_ptr<SharedAppState> make_shared_app_state(Corvex2Config config) {
  return std::make_shared<SharedAppState>(std::move(config));
}

void close_order_log(SharedAppState& state) {
  std::optional<OrderLogger> logger;
  {
    auto slot = state.order_log_tx.lock_blocking();
    logger = std::exchange(*slot, std::nullopt);
  }
  if (logger) (void)logger->tx.send(OrderLogMessage::Shutdown{});
  logger.reset();  // its sending end too: the writer must not wait for more
  (void)wait_for_order_loggers();
}

}  // namespace corvex
