// The order log's writer against plain SQLite on the same rows, in the same run: every update
// handed to the writer one at a time, as a broker stream hands them, until the last is on disk.
//
//   order_log_writer            the program's writer thread: channel, batched transactions, and
//                               for each row a look at its order's latest row (so that no row
//                               replaces one it knows less than), which the references skip
//   order_log_writer_reference  plain SQLite in the calling thread, every row in one transaction
//                               (the fastest the library itself goes; no thread, no queue)
//   order_log_autocommit        plain SQLite, one transaction per row (how the log used to write;
//                               a thousand rows, since each commit waits for the disk)
//
// Each round writes to a fresh file with the same table, statement, serialisation and durability
// setting (write-ahead log, synchronous=FULL). A last measure sends updates at a steady rate and
// reports the longest time from hand-over to commit.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/order_log/order_log.h"
#include "app/order_log/sqlite_handle.h"
#include "app/order_log/sqlite_test_open.h"
#include "bench/ratio_reporter.h"
#include "core/config/test_dirs.h"
#include "core/model/records_json.h"

namespace {

using namespace corvex;

constexpr int kRows = 20000;

std::vector<Order> updates(int n) {
  std::vector<Order> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    Order o;
    o.orderId = "ord-" + std::to_string(i / 4);
    o.orderChainId = "chain-" + std::to_string(i / 4);
    o.version = i % 4 + 1;
    o.account = "DU1234567";
    o.instrument = i % 2 ? "AAPL" : "SPY";
    o.side = i % 3 ? "BUY" : "SELL";
    o.type = "LIMIT";
    o.status = i % 4 == 3 ? "COMPLETED" : "WORKING";
    o.finalStatus = i % 4 == 3;
    o.quantity = 100 + i % 900;
    o.limitPrice = 187.25 + 0.01 * (i % 50);
    o.filledQuantity = i % 4 == 3 ? o.quantity : 0;
    o.averagePrice = i % 4 == 3 ? o.limitPrice : std::nullopt;
    o.tif = "DAY";
    o.issueTime = "2024-01-02T14:00:00.123Z";
    o.transactionTime = "2024-01-02T14:00:01.456Z";
    out.push_back(std::move(o));
  }
  return out;
}

const std::vector<Order>& rows() {
  static const std::vector<Order> all = updates(kRows);
  return all;
}

// A fresh folder per round, removed with everything in it when the round ends.
using Scratch = testing_support::TempDir;

// Round trip through the program's writer: start, hand every update over, wait until written.
void order_log_writer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    state.ResumeTiming();
    auto logger = start_order_logger(scratch / "orders.db");
    if (!logger) {
      state.SkipWithError(logger.error().c_str());
      return;
    }
    for (const Order& o : rows()) send_orders_to_log(logger->tx, "DU1234567", std::span<const Order>(&o, 1));
    if (!shutdown_order_logger(*logger, std::chrono::seconds(60))) state.SkipWithError("writer did not finish");
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}

// The same table, statement and settings through plain SQLite; `per_row` commits after each row.
void plain_sqlite(benchmark::State& state, bool per_row, int n) {
  const char* insert =
      "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, "
      "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
      "transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17)";
  auto text = [](sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(s, i, v->data(), int(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(s, i);
  };
  auto real = [](sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
  };
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    state.ResumeTiming();
    {
      // Created by the program's own writer, so the table is exactly the same; then reopened here.
      auto setup = start_order_logger(scratch / "orders.db");
      if (!setup || !shutdown_order_logger(*setup, std::chrono::seconds(30))) std::abort();
    }
    std::string error;
    SqliteDb db = open_sqlite_for_test(scratch / "orders.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error);
    sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db.get(), insert, -1, &raw, nullptr);
    SqliteStatement stmt(raw);
    if (!per_row) sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      const Order& o = rows()[i];
      sqlite3_stmt* s = stmt.get();
      const std::string account = "DU1234567";
      const std::string json = serialize_order(o);
      sqlite3_bind_text(s, 1, account.data(), int(account.size()), SQLITE_TRANSIENT);
      text(s, 2, o.orderId);
      text(s, 3, o.orderChainId);
      sqlite3_bind_int64(s, 4, *o.version);
      text(s, 5, o.instrument);
      text(s, 6, o.side);
      text(s, 7, o.type);
      text(s, 8, o.status);
      sqlite3_bind_int(s, 9, *o.finalStatus ? 1 : 0);
      real(s, 10, o.quantity);
      real(s, 11, o.limitPrice);
      real(s, 12, o.averagePrice);
      real(s, 13, o.filledQuantity);
      text(s, 14, o.tif);
      text(s, 15, o.issueTime);
      text(s, 16, o.transactionTime);
      sqlite3_bind_text(s, 17, json.data(), int(json.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db.get()));
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
    if (!per_row) sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  }
  state.counters["rows/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}

// A commit per row syncs the disk per row: a thousand rows tell its rate without a long run.
constexpr int kAutocommitRows = 1000;

void order_log_writer_reference(benchmark::State& state) { plain_sqlite(state, false, kRows); }
void order_log_autocommit(benchmark::State& state) { plain_sqlite(state, true, kAutocommitRows); }

BENCHMARK(order_log_writer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(order_log_writer_reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(order_log_autocommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// Updates sent at `rate` per second for `seconds`; the longest time any of them waited for its
// commit, read from the writer's count of settled rows every millisecond.
double worst_commit_delay_ms(int rate, int seconds) {
  Scratch scratch;
  auto logger = start_order_logger(scratch / "orders.db");
  if (!logger) std::abort();
  // One row first, so that the measure starts with the file set up; the row at index i of the
  // measure is then settled once the count passes i + 1.
  send_orders_to_log(logger->tx, "DU1234567", std::span<const Order>(&rows()[0], 1));
  while (logger->progress->settled.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int total = rate * seconds;
  std::vector<std::chrono::steady_clock::time_point> handed(total);
  std::atomic<bool> done{false};
  double worst = 0;
  std::thread watcher([&] {
    std::uint64_t seen = 0;
    while (seen < std::uint64_t(total)) {
      const std::uint64_t now_settled = std::min<std::uint64_t>(logger->progress->settled.load() - 1, total);
      const auto now = std::chrono::steady_clock::now();
      for (; seen < now_settled; ++seen)
        worst = std::max(worst, std::chrono::duration<double, std::milli>(now - handed[seen]).count());
      if (done && seen >= now_settled && now_settled == std::uint64_t(total)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto& all = rows();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(i) * 1000000 / rate));
    handed[i] = std::chrono::steady_clock::now();
    send_orders_to_log(logger->tx, "DU1234567", std::span<const Order>(&all[i % all.size()], 1));
  }
  done = true;
  watcher.join();
  (void)shutdown_order_logger(*logger, std::chrono::seconds(30));
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  corvex::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nrows per second (fastest repetition):\n");
  for (const char* name : {"order_log_writer", "order_log_writer_reference", "order_log_autocommit"}) {
    const int n = std::strcmp(name, "order_log_autocommit") == 0 ? kAutocommitRows : kRows;
    double ns = -1;
    for (const auto& [run, t] : reporter.ns_per_iteration)
      if (run.rfind(name, 0) == 0 && (run.size() == std::strlen(name) || run[std::strlen(name)] == '/'))
        ns = ns < 0 ? t : std::min(ns, t);
    if (ns > 0) std::printf("  %-28s %10.0f rows/s\n", name, n / (ns / 1e9));
  }
  corvex::bench::print_ratios(reporter);
  const double worst = worst_commit_delay_ms(20000, 2);
  std::printf("\nupdates at 20,000/s for 2 s: longest wait from hand-over to commit %.1f ms\n", worst);
  benchmark::Shutdown();
  return 0;
}
