#pragma once
// Helpers for the order-log tests: orders to log, a running writer, and direct looks into the file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/order_log/order_log.h"
#include "app/order_log/sqlite_handle.h"
#include "app/order_log/sqlite_test_open.h"
#include "core/config/test_dirs.h"

namespace corvex::testing_support {

inline Order make_order(std::optional<std::string> id, std::optional<std::int64_t> version,
                        std::optional<std::string> status = "WORKING") {
  Order o;
  o.orderId = std::move(id);
  o.version = version;
  o.status = std::move(status);
  o.instrument = "AAPL";
  o.side = "BUY";
  o.type = "LIMIT";
  o.quantity = 100;
  o.limitPrice = 187.25;
  return o;
}

// Every status a writer reported, for a test to wait on.
class StatusLog {
 public:
  std::function<void(const OrderLogStatus&)> sink() {
    return [this](const OrderLogStatus& s) {
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  // Waits for a status that satisfies `pred`; false when none came within the time.
  bool wait_for(const std::function<bool(const OrderLogStatus&)>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_)
        if (pred(s)) return true;
      return false;
    });
  }
  std::vector<OrderLogStatus> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<OrderLogStatus> seen_;
};

// Everything written to standard error (fd 2) while the object lives.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Starts a writer, sends each batch and stops it again, waiting until everything is written.
inline void log_batches(const std::filesystem::path& db,
                        const std::vector<std::pair<std::string, std::vector<Order>>>& batches) {
  auto logger = start_order_logger(db);
  ASSERT_TRUE(logger) << logger.error();
  for (const auto& [account, orders] : batches) send_orders_to_log(logger->tx, account, orders);
  ASSERT_TRUE(shutdown_order_logger(*logger, std::chrono::seconds(10)));
}

// Writes a file until the file system is full; its size.
inline std::size_t fill_disk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(64 * 1024, 'x');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

inline SqliteDb open_for_test(const std::filesystem::path& db) {
  std::string error;
  auto handle = open_sqlite_for_test(db, SQLITE_OPEN_READWRITE, error);
  EXPECT_TRUE(handle) << error;
  return handle;
}

inline void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
}

// The rows of a query, each column as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows_of(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  SqliteStatement stmt(raw);
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      const auto* text = sqlite3_column_text(stmt.get(), i);
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvex::testing_support
