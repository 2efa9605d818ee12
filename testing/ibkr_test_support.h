#pragma once
// Shared pieces of the Interactive Brokers back end's integration tests: short timings, a config
// pointing at the fake TWS, a connect, event collection and a standard-error capture.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "core/ibkr/ibkr_broker.h"
#include "testing/fake_tws.h"
#include "testing/time_scale.h"

namespace corvex::testing {

using namespace std::chrono_literals;

inline ibkr::IbkrTimings fast_ibkr_timings() {
  ibkr::IbkrTimings t;
  t.connect.connect_timeout = 2000ms;
  t.connect.handshake_timeout = 1000ms;
  t.connect.keepalive_interval = 100ms;
  // Ten answered probes long, and longer in the slower builds: only a silent TWS reaches it, not a
  // busy machine's late answer.
  t.connect.silence_limit = scaled(1000ms);
  // Long enough that a loaded machine's late answer is still an answer; the tests of what happens
  // when TWS does not answer set their own, or wait these out.
  t.reply_timeout = scaled(2000ms);
  t.cancel_timeout = scaled(1000ms);
  t.place_ack_timeout = 2000ms;
  t.poll_period = 200ms;
  t.poll_step = 20ms;
  t.order_idle = 5ms;
  t.receiver_check = 20ms;
  return t;
}

inline Config ibkr_config(const FakeTws& fake, std::optional<std::string> account = std::nullopt,
                          std::optional<std::int32_t> client_id = 3000) {
  Config c;
  c.broker.broker_type = BrokerType::Ibkr;
  c.broker.gateway_address = fake.address();
  c.broker.client_id = client_id;
  c.account.id = std::move(account);
  return c;
}

inline std::expected<ConnectedBroker, CoreError> connect_ibkr_fake(const FakeTws& fake,
                                                                   std::optional<std::string> account = std::nullopt,
                                                                   ibkr::IbkrTimings timings = fast_ibkr_timings()) {
  return ibkr::IbkrBroker::connect(ibkr_config(fake, std::move(account)), timings);
}

// The display text of a failed result; a success shows as such instead of being read as a failure.
template <class T>
std::string failure_of(const BrokerResult<T>& r) {
  return r ? std::string("<succeeded>") : r.error().display();
}

// Collects what goes to standard error while it lives.
class StderrLines {
 public:
  StderrLines() { ::testing::internal::CaptureStderr(); }
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;
  ~StderrLines() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// The next event of a kind, skipping others, within the time (stretched in the slower builds; it
// outlasts the test timings' reply bound, which some events wait out).
template <class Kind>
std::optional<Kind> next_event(EventReceiver& rx, std::chrono::milliseconds within = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + scaled(within);
  while (std::chrono::steady_clock::now() < until) {
    auto e = rx.recv_for(10ms);
    if (!e) {
      if (e.error() == rt::RecvError::Closed) return std::nullopt;
      continue;
    }
    if (auto* k = std::get_if<Kind>(&e->value)) return std::move(*k);
  }
  return std::nullopt;
}

// Every event of a kind that arrives within the time.
template <class Kind>
std::vector<Kind> events_within(EventReceiver& rx, std::chrono::milliseconds within) {
  std::vector<Kind> out;
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    auto e = rx.recv_for(10ms);
    if (!e) {
      if (e.error() == rt::RecvError::Closed) break;
      continue;
    }
    if (auto* k = std::get_if<Kind>(&e->value)) out.push_back(std::move(*k));
  }
  return out;
}

}  // namespace corvex::testing
