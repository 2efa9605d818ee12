#pragma once
// Reading the answers of one TWS request within a deadline for the whole answer: TWS may stay
// silent (a dropped request, a dialog nobody answers), and no caller may wait for ever.
#include <algorithm>
#include <chrono>
#include <expected>

#include "runtime/channel.h"
#include "tws/stream.h"

namespace corvex::ibkr {

using Clock = std::chrono::steady_clock;

// The next answer before the deadline. RecvError::Timeout: the deadline passed first;
// RecvError::Closed: the answer ended (TWS dropped the request, or the connection went).
template <class Item>
std::expected<Item, rt::RecvError> next_before(tws::Stream<Item>& stream, Clock::time_point deadline) {
  return stream.next_for(std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
}

// Hands every answer to `on_item` until it says the answer is complete (true). True when it
// completed; false when the answer ended or the time ran out first.
template <class Item, class OnItem>
bool collect(tws::Stream<Item>& stream, std::chrono::milliseconds limit, OnItem on_item) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto item = next_before(stream, deadline);
    if (!item) return false;
    if (on_item(*item)) return true;
  }
}

}  // namespace corvex::ibkr
