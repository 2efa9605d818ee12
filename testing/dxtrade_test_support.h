#pragma once
// Shared pieces of the DXtrade integration tests: short timings, a connect against the fake, the
// header views the assertions compare, and an event collector.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/dxtrade/dxtrade_broker.h"
#include "core/dxtrade/rest_support.h"
#include "core/dxtrade/test_support.h"
#include "testing/fake_dxtrade.h"

namespace corvex::testing {

using namespace std::chrono_literals;

// The connect sequence with every wait cut short.
inline dxtrade::ConnectTimings fast_timings() {
  dxtrade::ConnectTimings t = dxtrade::quick_connect_timings();
  t.snapshot_read_timeout = 150ms;
  t.snapshot_window = 1500ms;
  t.grace_window = 150ms;
  t.drain_pause = 30ms;
  t.drain_window = 150ms;
  t.drain_read_timeout = 40ms;
  t.ws.connect_timeout = 2000ms;
  t.ws.close_timeout = 500ms;
  t.http.timeout = 5000ms;
  t.session = {100ms, 300ms, 400ms, 100ms, 2000ms};  // read, keepalive, refresh, first refresh, refresh time-out
  return t;
}

inline std::expected<ConnectedBroker, CoreError> connect_fake(const FakeDxTrade& fake, AccountConfig account,
                                                              const dxtrade::ConnectTimings& timings = fast_timings(),
                                                              std::string suffix = "/") {
  BrokerConfig broker;
  broker.base_url = fake.base_url() + suffix;
  return dxtrade::DxTradeBroker::connect_with(broker, account, BrokerLogin{fake.username, fake.password}, timings);
}

inline AccountConfig paper_account(std::optional<std::string> id) {
  AccountConfig a;
  a.id = std::move(id);
  return a;
}

// The request's headers without the ones the HTTP client adds by itself.
inline FakeHeaders set_headers(const RecordedRequest& r) {
  FakeHeaders out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "User-Agent" && k != "Content-Length") out.emplace_back(k, v);
  return out;
}

inline FakeHeaders as_fake(const dxtrade::HeaderList& h) { return FakeHeaders(h.begin(), h.end()); }

inline std::string cookie_of(const FakeDxTrade& fake) {
  auto reqs = fake.requests_to("/api/accounts/switch");
  if (reqs.empty()) reqs = fake.requests();
  return reqs.empty() ? std::string() : reqs.back().header("Cookie").value_or("");
}

// Takes events until one is described with `prefix` (e.g. "ShortLocateUpdate"), or the time runs out.
inline std::vector<std::string> events_until(EventReceiver& rx, const std::string& wanted,
                                             std::chrono::milliseconds timeout = 3000ms) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = rx.recv_for(50ms);
    if (!e) {
      if (e.error() == rt::RecvError::Closed) break;
      continue;
    }
    seen.push_back(dxtrade::testing::describe(*e));
    if (seen.back().find(wanted) != std::string::npos) break;
  }
  return seen;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace corvex::testing
