#pragma once
// The channel over which a broker back end reports: unbounded, first-in first-out, any number of
// sending threads and one receiver. A send never blocks and fails (handing the event back) only
// once the receiver is gone; the receiver waits with a time limit and learns when every sender
// has gone, after it has taken the events already sent.
#include <utility>

#include "core/broker/broker_event.h"
#include "runtime/channel.h"

namespace corvex {

using EventSender = rt::Sender<BrokerEvent>;
using EventReceiver = rt::Receiver<BrokerEvent>;

inline std::pair<EventSender, EventReceiver> new_event_channel() {
  auto [tx, rx] = rt::unbounded_channel<BrokerEvent>();
  return {std::move(tx), std::move(rx)};
}

}  // namespace corvex
