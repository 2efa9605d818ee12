#pragma once
// A burst of order updates from the fake DXtrade platform through the whole program: the platform
// lists a trader's day of working orders, then moves them one update at a time, as fast as a busy
// platform does. Shared by the burst benchmark and the test that kills the program after a burst.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "app/order_log/sqlite_handle.h"
#include "testing/dxtrade_test_support.h"
#include "testing/fake_dxtrade.h"
#include "testing/time_scale.h"

namespace corvex::testing_support {

// The platform's order ids of the listed orders start here (see FakeDxTrade::open_orders).
inline constexpr int kFirstListedOrder = 900000;

// The limit price the burst's last update gives its order, and only it: a window that shows it
// shows the whole burst.
inline constexpr const char* kLastBurstPrice = "77.77";

// One ORDERS message moving the listed order `index` to `version`: a partial fill, as the platform
// reports it, with every field a working order carries.
inline std::string burst_order_message(int index, int version, const char* limit_price = "50.25") {
  const int id = kFirstListedOrder + index;
  const int quantity = 100 + index % 7 * 100;
  const int filled = std::min(quantity - 1, version);
  std::string s = R"([{"orderId":)" + std::to_string(id) + R"(,"orderChainId":"chain-)" + std::to_string(id) +
                  R"(","version":)" + std::to_string(version) +
                  R"(,"type":"LIMIT","status":"WORKING","instruments":{"AAPL":1},"quantity":)" +
                  std::to_string(quantity) + R"(,"filledQuantity":)" + std::to_string(filled) +
                  R"(,"remainingQuantity":)" + std::to_string(quantity - filled) +
                  R"(,"limitPrice":)" + limit_price + R"(,"averagePrice":50.25,"timeInForce":"DAY","finalStatus":false,)" +
                  R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","legRatio":1,"quantity":)" +
                  std::to_string(quantity) + R"(,"filledQuantity":)" + std::to_string(filled) +
                  R"(,"remainingQuantity":)" + std::to_string(quantity - filled) + R"(,"price":50.25}]}])";
  return s;
}

// A connect to the platform as the program makes it: the quick connect of the tests, and the
// session's own pace (a refresh every 20 s, not every few hundred milliseconds: each brings the
// whole list of orders again). The platform holds tens of thousands of orders and shares the
// machine with other tests, so its answers get the time a loaded machine needs.
inline std::expected<ConnectedBroker, CoreError> connect_for_burst(const std::string& base_url,
                                                                   const std::string& username,
                                                                   const std::string& password) {
  BrokerConfig broker;
  broker.base_url = base_url + "/";
  AccountConfig account;
  account.id = "ACC-1";
  dxtrade::ConnectTimings timings = testing::fast_timings();
  timings.session = dxtrade::SessionTimings{};
  timings.http.timeout = testing::scaled(std::chrono::milliseconds(30000));
  // The first state (the account's details among it) comes behind tens of thousands of orders.
  timings.snapshot_window = testing::scaled(std::chrono::milliseconds(15000));
  timings.snapshot_read_timeout = testing::scaled(std::chrono::milliseconds(5000));
  timings.ws.connect_timeout = testing::scaled(std::chrono::milliseconds(10000));
  return dxtrade::DxTradeBroker::connect_with(broker, account, BrokerLogin{username, password}, timings);
}

// Pushes `updates` order updates spread evenly over `length`, each moving the next listed order
// (of `listed`) to its next version, then a Ping; returns once the client has answered the Ping,
// that is once it has read every update (or after `read_limit`). The time the Pong came.
inline std::chrono::steady_clock::time_point push_order_burst(testing::FakeDxTrade& fake, const std::string& account,
                                                              int updates, int listed, std::chrono::milliseconds length,
                                                              std::chrono::milliseconds read_limit) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < updates; ++i) {
    std::this_thread::sleep_until(start + length * i / updates);
    fake.push_message("ORDERS", burst_order_message(i % listed, 2 + i / listed, i + 1 == updates ? kLastBurstPrice : "50.25"),
                      account);
  }
  const std::string tag = "burst read " + std::to_string(updates);
  fake.ping(tag);
  (void)fake.wait_until(
      [&] {
        const auto pongs = fake.pongs();
        return std::find(pongs.begin(), pongs.end(), tag) != pongs.end();
      },
      read_limit);
  return std::chrono::steady_clock::now();
}

// Rows in the log (committed, as another process sees them); -1 while it cannot be read.
inline long logged_order_rows(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return -1;
  }
  SqliteDb conn(raw);
  sqlite3_busy_timeout(conn.get(), 1000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.get(), "SELECT count(*) FROM orders", -1, &stmt, nullptr) != SQLITE_OK) return -1;
  SqliteStatement count(stmt);
  if (sqlite3_step(count.get()) != SQLITE_ROW) return -1;
  return static_cast<long>(sqlite3_column_int64(count.get(), 0));
}

}  // namespace corvex::testing_support
