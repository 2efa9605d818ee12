#include "depthfeed/ibkr_link.h"

#include <utility>

#include "runtime/select.h"

namespace corvex {

IbkrLink::IbkrLink(std::shared_ptr<TwsClient> client) : tx_(rt::watch(State{std::move(client), false}).tx) {}

std::shared_ptr<TwsClient> IbkrLink::current() const {
  State s = tx_.subscribe().borrow();
  if (s.ended || !s.client || !s.client->is_connected()) return nullptr;
  return s.client;
}

boost::asio::awaitable<std::shared_ptr<TwsClient>> IbkrLink::connected() const {
  auto rx = tx_.subscribe();
  for (;;) {
    State s = rx.borrow_and_update();
    if (s.ended) co_return nullptr;
    // A client whose connection has just ended stays here until the feed notices: wait for the
    // feed's next word rather than hand it out.
    if (s.client && s.client->is_connected()) co_return std::move(s.client);
    s = State{};
    if (!co_await rx.changed()) co_return nullptr;
  }
}

bool IbkrLink::ended() const { return tx_.subscribe().borrow().ended; }

boost::asio::awaitable<bool> IbkrLink::pause(std::chrono::milliseconds d) const {
  auto rx = tx_.subscribe();
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (rx.borrow_and_update().ended) co_return false;
    if (co_await rt::select_biased(rx, until) == 1) co_return true;
  }
}

void IbkrLink::set(std::shared_ptr<TwsClient> client) { tx_.send(State{std::move(client), false}); }

void IbkrLink::end() { tx_.send(State{nullptr, true}); }

}  // namespace corvex
