// The order log under a burst, through the whole program: the fake DXtrade platform lists 1,000 or
// 20,000 working orders, then pushes 20,000 order updates within 1.5 s on its WebSocket. The
// program (its DXtrade back end, broker stream, trading state, state pushes to a window and order
// log) takes them in; the file is read from another connection every few milliseconds.
//
// Printed per round: the burst's length, the time the program took to read it, rows/s reaching
// the disk during the burst, and the time from the last update read to the last row on disk.
//
// The reference, measured in the same run: the same back end's events consumed by the simplest
// correct logger, a loop that writes every order update of the event channel straight to SQLite
// (same table and durability, a transaction per batch that is waiting), with no trading state and
// no window. The ratio is the reference's time from the last update to the last row over ours.
//
//   order_log_burst_bench [--rounds N] [--listed 1000,20000] [--updates 20000] [--length-ms 1500]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "app/app_setup.h"
#include "app/commands/dispatcher.h"
#include "app/order_log/order_log.h"
#include "app/order_log/sqlite_handle.h"
#include "app/shell/fake_app_handle.h"
#include "app/testing/order_burst.h"
#include "app/trading/backend.h"
#include "core/broker/released_threads.h"
#include "core/config/test_dirs.h"
#include "core/credentials/memory_store.h"
#include "core/model/records_json.h"
#include "testing/dxtrade_test_support.h"

namespace {

using namespace corvex;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Round {
  double burst_ms = 0;      // pushing the updates
  double read_ms = 0;       // until the program had read the last of them
  double rows_per_s = 0;    // rows of the burst on disk per second from its first update to its last row
  double last_row_ms = -1;  // from the last update read to the last row on disk; -1: never
  double shown_ms = -1;     // from the last update read to a window's state showing it; -1: never
  long rows = 0;            // rows of the burst on disk at the end
};

// Polls the file until `want` rows are there or `limit` passes; the time the count was reached.
std::optional<Clock::time_point> wait_rows(const std::filesystem::path& db, long want, std::chrono::milliseconds limit,
                                           long& seen) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    seen = testing_support::logged_order_rows(db);
    if (seen >= want) return Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

struct Platform {
  corvex::testing::FakeDxTrade fake;
  explicit Platform(int listed) {
    fake.open_orders = listed;
    fake.accounts = {{"ACC-1", true}};
  }
};

// The program: its shared state and commands over the fake shell, connected to the platform.
Round program_round(int listed, int updates, std::chrono::milliseconds length) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string()).set("XDG_DATA_HOME", (dir / "data").string());
  env.set("HOME", dir.path().string()).unset("APPDATA");
  install_credential_store(std::make_shared<MemoryCredentialStore>());
  Platform platform(listed);
  install_backend_connector([&](const Config&, const TransportFailed&) {
    return testing_support::connect_for_burst(platform.fake.base_url(), platform.fake.username, platform.fake.password);
  });
  auto shell = shell::FakeShell::create();
  shell->record_events(false);
  std::mutex shown_mutex;
  std::optional<Clock::time_point> shown_at;
  const std::string last_price = std::string(R"("limitPrice":)") + testing_support::kLastBurstPrice;
  shell->set_emit_observer([&](const shell::EmittedEvent& e) {
    if (e.event != "state-update" || e.payload.find(last_price) == std::string::npos) return;
    std::lock_guard lock(shown_mutex);
    if (!shown_at) shown_at = Clock::now();
  });
  shell->open_main();
  auto app = shell->handle();
  auto state = setup_app(Corvex2Config{}, app);
  auto call = [&](const std::string& name) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto got = done->get_future();
    handle_command(state, app, name, nlohmann::json::object(),
                   [done](bool ok, std::string payload) { done->set_value({ok, std::move(payload)}); });
    return got.get();
  };
  Round r;
  auto connected = call("connect_broker");
  if (!connected.first) {
    std::fprintf(stderr, "connect_broker failed: %s\n", connected.second.c_str());
    std::exit(1);
  }
  const auto db = *order_log_path();
  long seen = 0;
  if (!wait_rows(db, listed, std::chrono::seconds(60), seen)) {
    std::fprintf(stderr, "the listed orders never reached the log (%ld of %d)\n", seen, listed);
    std::exit(1);
  }
  const auto start = Clock::now();
  const auto read = testing_support::push_order_burst(platform.fake, "ACC-1", updates, listed, length,
                                                      std::chrono::seconds(120));
  r.read_ms = ms_between(start, read);
  r.burst_ms = static_cast<double>(length.count());
  auto last = wait_rows(db, listed + updates, std::chrono::seconds(120), seen);
  r.rows = seen - listed;
  if (last) {
    r.last_row_ms = ms_between(read, *last);
    r.rows_per_s = updates / (ms_between(start, *last) / 1000.0);
  }
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    {
      std::lock_guard lock(shown_mutex);
      if (shown_at) {
        r.shown_ms = ms_between(read, *shown_at);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)call("disconnect_broker");
  install_backend_connector(nullptr);
  install_credential_store(nullptr);
  return r;
}

// The reference: the same back end, its events written straight to SQLite.
Round reference_round(int listed, int updates, std::chrono::milliseconds length) {
  testing_support::TempDir dir;
  Platform platform(listed);
  auto connected =
      testing_support::connect_for_burst(platform.fake.base_url(), platform.fake.username, platform.fake.password);
  if (!connected) {
    std::fprintf(stderr, "reference connect failed: %s\n", connected.error().display().c_str());
    std::exit(1);
  }
  const auto db = dir / "orders.db";
  {
    // The program's own writer makes the table, so both write the same one.
    auto setup = start_order_logger(db);
    if (!setup || !shutdown_order_logger(*setup, std::chrono::seconds(30))) std::exit(1);
  }
  std::atomic<bool> stop{false};
  auto stream = connected->start_events();
  std::thread logger([&] {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteDb conn(raw);
    sqlite3_exec(conn.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn.get(),
                       "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, status, raw_json) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &st, nullptr);
    SqliteStatement insert(st);
    auto write = [&](const BrokerEvent::Orders& e) {
      for (const Order& o : e.orders) {
        const std::string json = serialize_order(o);
        sqlite3_bind_text(st, 1, e.account_id.c_str(), -1, SQLITE_TRANSIENT);
        if (o.orderId) sqlite3_bind_text(st, 2, o.orderId->c_str(), -1, SQLITE_TRANSIENT);
        if (o.orderChainId) sqlite3_bind_text(st, 3, o.orderChainId->c_str(), -1, SQLITE_TRANSIENT);
        if (o.version) sqlite3_bind_int64(st, 4, *o.version);
        if (o.status) sqlite3_bind_text(st, 5, o.status->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, json.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    };
    while (!stop) {
      auto next = stream.events.recv_for(std::chrono::milliseconds(20));
      if (!next) continue;
      sqlite3_exec(conn.get(), "BEGIN", nullptr, nullptr, nullptr);
      if (auto* o = std::get_if<BrokerEvent::Orders>(&next->value)) write(*o);
      while (auto more = stream.events.try_recv())
        if (auto* o = std::get_if<BrokerEvent::Orders>(&more->value)) write(*o);
      sqlite3_exec(conn.get(), "COMMIT", nullptr, nullptr, nullptr);
    }
  });
  Round r;
  long seen = 0;
  // Only the stream's updates are written here: the listed orders came with the connect.
  const auto start = Clock::now();
  const auto read = testing_support::push_order_burst(platform.fake, "ACC-1", updates, listed, length,
                                                      std::chrono::seconds(120));
  r.read_ms = ms_between(start, read);
  r.burst_ms = static_cast<double>(length.count());
  auto last = wait_rows(db, updates, std::chrono::seconds(120), seen);
  r.rows = seen;
  if (last) {
    r.last_row_ms = ms_between(read, *last);
    r.rows_per_s = updates / (ms_between(start, *last) / 1000.0);
  }
  stop = true;
  logger.join();
  connected->broker->disconnect();
  { auto drop = std::move(stream.events); }
  let_go_of_stream_threads(std::move(stream.threads));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"The order log under a burst of order updates, through the whole program"};
  int rounds = 3;
  std::vector<int> listed_counts{1000, 20000};
  int updates = 20000;
  int length_ms = 1500;
  bool no_reference = false;
  cli.add_option("--rounds", rounds, "Rounds per case");
  cli.add_option("--listed", listed_counts, "Orders the platform lists")->delimiter(',');
  cli.add_option("--updates", updates, "Order updates in the burst");
  cli.add_option("--length-ms", length_ms, "The burst's length");
  cli.add_flag("--no-reference", no_reference, "Leave the reference out");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::warn);

  for (int listed : listed_counts) {
    std::vector<double> ours_last, ours_rate, ref_last, ref_rate;
    for (int i = 0; i < rounds; ++i) {
      const Round r = program_round(listed, updates, std::chrono::milliseconds(length_ms));
      std::printf("program    listed %6d: burst %5.0f ms, read in %6.0f ms, %6ld of %d rows, %8.0f rows/s, "
                  "last row %7.0f ms after the last update read, shown after %7.0f ms\n",
                  listed, r.burst_ms, r.read_ms, r.rows, updates, r.rows_per_s, r.last_row_ms, r.shown_ms);
      ours_last.push_back(r.last_row_ms);
      ours_rate.push_back(r.rows_per_s);
      if (no_reference) continue;
      const Round ref = reference_round(listed, updates, std::chrono::milliseconds(length_ms));
      std::printf("reference  listed %6d: burst %5.0f ms, read in %6.0f ms, %6ld of %d rows, %8.0f rows/s, "
                  "last row %7.0f ms after the last update read\n",
                  listed, ref.burst_ms, ref.read_ms, ref.rows, updates, ref.rows_per_s, ref.last_row_ms);
      ref_last.push_back(ref.last_row_ms);
      ref_rate.push_back(ref.rows_per_s);
    }
    const double ours_min = *std::min_element(ours_last.begin(), ours_last.end());
    std::printf("listed %d, burst of %d updates in %d ms: program last row on disk %.0f ms (min) / %.0f ms (median) "
                "after the last update read, %.0f rows/s (median)",
                listed, updates, length_ms, ours_min, median(ours_last), median(ours_rate));
    if (!ref_last.empty()) {
      const double ref_min = *std::min_element(ref_last.begin(), ref_last.end());
      std::printf("; reference %.0f ms (min) / %.0f ms (median), %.0f rows/s (median); rows/s ratio ours/reference "
                  "%.2f (median)",
                  ref_min, median(ref_last), median(ref_rate), median(ours_rate) / median(ref_rate));
    }
    std::printf("\n");
  }
  return 0;
}
