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

}  // namespace corvex
