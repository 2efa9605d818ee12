// The order log across the program's end and another process's lock. A child process (this test
// binary run again with one test selected) is handed a stream of order updates as a broker pushes
// them and is then killed (SIGKILL) or asked to end (SIGTERM): every update must be in the file.
// And a file locked by another process while updates keep coming: the error is shown, memory stays
// bounded, and every row is written once the lock goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_setup.h"
#include "app/commands/bodies.h"
#include "app/commands/dispatcher.h"
#include "app/exit_signals.h"
#include "app/order_log/order_log.h"
#include "app/order_log/order_log_test_support.h"
#include "app/shell/fake_app_handle.h"
#include "app/testing/order_burst.h"
#include "app/testing/test_child.h"
#include "app/trading/backend.h"
#include "core/credentials/memory_store.h"
#include "app/trading/broker_stream.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// 20,000 updates in one second, each handed over on its own as the broker stream does. A build
// under the sanitizers runs the writer's own code several times slower, so it is handed fewer;
// the figure itself is measured in the optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kUpdates = 5000;
constexpr bool kSanitized = true;
#else
constexpr int kUpdates = 20000;
constexpr bool kSanitized = false;
#endif
constexpr auto kPushTime = std::chrono::seconds(1);

constexpr const char* kDbVar = "CORVEX_ORDER_LOG_CHILD_DB";

// This test binary run again with one test selected, the database named in its environment.
class Child : public TestChild {
 public:
  Child(const std::string& test, const std::filesystem::path& db, const std::filesystem::path& output,
        std::vector<std::pair<std::string, std::string>> env = {})
      : TestChild(test, with_db(std::move(env), db), output) {}

 private:
  static std::vector<std::pair<std::string, std::string>> with_db(std::vector<std::pair<std::string, std::string>> env,
                                                                   const std::filesystem::path& db) {
    env.emplace_back(kDbVar, db.string());
    return env;
  }
};

bool in_child(const char*& db, int& fd) {
  db = std::getenv(kDbVar);
  fd = child_signal_fd();
  return db != nullptr && fd >= 0;
}

void tell_parent(int fd) {
  const char byte = 'h';
  ASSERT_EQ(::write(fd, &byte, 1), 1);
}

std::uint64_t count_rows(const std::filesystem::path& db) {
  auto conn = open_for_test(db);
  EXPECT_EQ(rows_of(conn.get(), "PRAGMA integrity_check")[0][0], "ok");
  return std::stoull(rows_of(conn.get(), "SELECT count(*) FROM orders")[0][0]);
}

// ---- killed ---------------------------------------------------------------------------------------

// The child's half: runs only in the process the test below starts.
TEST(OrderLogKilled, ChildHandsUpdatesToTheWriter) {
  const char* db = nullptr;
  int fd = -1;
  if (!in_child(db, fd)) GTEST_SKIP() << "runs as the child of OrderLogKilled.EveryHandedUpdateIsInTheFile";
  auto logger = start_order_logger(db);
  ASSERT_TRUE(logger) << logger.error();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kUpdates; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(kPushTime) * i / kUpdates);
    const Order o = make_order("o-" + std::to_string(i), 1);
    send_orders_to_log(logger->tx, "ACC", std::span<const Order>(&o, 1));
  }
  // The kill comes the moment the writer says every row is committed: what it counts as written
  // must be in the file whatever happens to the process next. How long that took is printed, not
  // bounded: a busy machine may take longer, and nothing is lost meanwhile.
  const auto handed_at = std::chrono::steady_clock::now();
  const auto give_up = handed_at + corvex::testing::scaled(std::chrono::milliseconds(60000));
  while (logger->progress->settled.load() + logger->progress->lost.load() < static_cast<std::uint64_t>(kUpdates) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  std::cout << "[ measured ] the last of " << kUpdates << " updates committed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - handed_at).count()
            << " ms after it was handed over" << std::endl;
  tell_parent(fd);
  for (;;) ::pause();  // the parent kills this process
}

TEST(OrderLogKilled, EveryHandedUpdateIsInTheFile) {
  TempDir dir;
  const auto db = dir / "orders.db";
  Child child("OrderLogKilled.ChildHandsUpdatesToTheWriter", db, dir / "child-output.txt");
  ASSERT_TRUE(child.started());
  const bool handed = child.wait_for_signal_byte(corvex::testing::scaled(std::chrono::milliseconds(120000)));
  child.kill(SIGKILL);
  const int status = child.wait();
  ASSERT_TRUE(handed) << "the child did not hand over its updates:\n" << child.output();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.output();
  EXPECT_EQ(count_rows(db), static_cast<std::uint64_t>(kUpdates)) << child.output();
}

// ---- killed after a burst through the whole program ----------------------------------------------

// The platform lists a trader's day of orders, then moves them as fast as a busy platform does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBurstListed = 5000;
#else
constexpr int kBurstListed = 20000;
#endif
constexpr auto kBurstLength = std::chrono::milliseconds(1500);
constexpr const char* kPlatformVar = "CORVEX_ORDER_LOG_CHILD_PLATFORM";

// The child's half: the program (its shared state and commands over the fake shell) connected to
// the platform the parent runs; the parent kills it.
TEST(OrderLogKilledAfterABurst, ChildRunsTheProgram) {
  const char* platform = std::getenv(kPlatformVar);
  const int fd = child_signal_fd();
  if (platform == nullptr || fd < 0)
    GTEST_SKIP() << "runs as the child of OrderLogKilledAfterABurst.DISABLED_EveryRowIsOnDiskOnAQuietMachine";
  const testing::FakeDxTrade defaults;  // the platform's login, as the parent's has it
  install_credential_store(std::make_shared<MemoryCredentialStore>());
  install_backend_connector([url = std::string(platform), user = defaults.username, pass = defaults.password](
                                const Config&, const TransportFailed&) { return connect_for_burst(url, user, pass); });
  auto shell = shell::FakeShell::create();
  shell->record_events(false);
  shell->open_main();
  shell::AppHandle app = shell->handle();
  auto state = setup_app(Corvex2Config{}, app);
  std::promise<std::pair<bool, std::string>> answered;
  handle_command(state, app, "connect_broker", nlohmann::json::object(),
                 [&answered](bool ok, std::string payload) { answered.set_value({ok, std::move(payload)}); });
  const auto [ok, payload] = answered.get_future().get();
  ASSERT_TRUE(ok) << payload;
  tell_parent(fd);
  for (;;) ::pause();  // the parent kills this process
}

// 20,000 order updates within 1.5 s with 20,000 orders listed, and the program killed (SIGKILL)
// half a second after it read the last of them: every update is in the file. Half a second is the
// writer's time on a machine that gives it a core, so this runs with no other test beside it (an
// entry of its own, see app/CMakeLists.txt).
TEST(OrderLogKilledAfterABurst, DISABLED_EveryRowIsOnDiskOnAQuietMachine) {
  TempDir dir;
  testing::FakeDxTrade platform;
  platform.accounts = {{"ACC-1", true}};
  platform.open_orders = kBurstListed;
  const auto db = dir / "config" / "corvex2" / "orders.db";
  Child child("OrderLogKilledAfterABurst.ChildRunsTheProgram", db, dir / "child-output.txt",
              {{kPlatformVar, platform.base_url()},
               {"XDG_CONFIG_HOME", (dir / "config").string()},
               {"XDG_DATA_HOME", (dir / "data").string()},
               {"HOME", dir.path().string()}});
  ASSERT_TRUE(child.started()) << child.why_not_started();
  ASSERT_TRUE(child.wait_for_signal_byte(corvex::testing::scaled(std::chrono::milliseconds(60000))))
      << "the program did not connect:\n" << child.output();
  // The listed orders are written once connected; the burst follows them.
  ASSERT_TRUE(corvex::testing::poll_until([&] { return logged_order_rows(db) >= kBurstListed; },
                                          corvex::testing::scaled(std::chrono::milliseconds(60000)), 10ms))
      << child.output();
  const auto read = push_order_burst(platform, "ACC-1", kBurstListed, kBurstListed, kBurstLength,
                                     corvex::testing::scaled(std::chrono::milliseconds(60000)));
  std::this_thread::sleep_until(read + 500ms);
  child.kill(SIGKILL);
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.output();
  const auto pongs = platform.pongs();
  ASSERT_FALSE(pongs.empty()) << "the program never read the whole burst";
  EXPECT_EQ(count_rows(db), static_cast<std::uint64_t>(2 * kBurstListed)) << child.output();
}

// ---- asked to end -------------------------------------------------------------------------------

// The child's half: the program's own state, event stream, end-signal watcher and exit path over
// the fake shell. Its broker pushes the updates through the stream's channel as a back end does.
TEST(OrderLogEndSignal, ChildRunsTheProgramsExitPath) {
  const char* db = nullptr;
  int fd = -1;
  if (!in_child(db, fd)) GTEST_SKIP() << "runs as the child of OrderLogEndSignal.EveryUpdateIsInTheFile";
  auto shell = shell::FakeShell::create();
  shell->open_main();
  shell::AppHandle app = shell->handle();
  auto state = setup_app(Corvex2Config{}, app);
  // The exit's wait for the writer is the program's to bound; what this test asks is that the exit
  // path hands every update over and waits for it, which a sanitized build beside a full machine
  // writes more slowly than the program's own bound.
  state->order_log_exit_limit = corvex::testing::scaled(std::chrono::milliseconds(20000));
  auto logger = start_order_logger(db);
  ASSERT_TRUE(logger) << logger.error();
  *state->order_log_tx.lock_blocking() = std::move(*logger);
  *state->trading_state.lock_blocking() = AppState{};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<BrokerStreamEnd>();
  *state->broker_stream_stop.lock_blocking() = stop;
  *state->broker_stream_end.lock_blocking() = end;
  auto [tx, rx] = new_event_channel();
  CommandContext ctx{state, app};
  std::thread([ctx, rx = std::move(rx), stop, end]() mutable {
    auto start = [rx = std::move(rx)]() mutable { return EventStream{std::move(rx), {}}; };
    run_broker_stream(ctx, std::move(start), stop, kBrokerEventWait, end);
  }).detach();
  state->after_exit = [](int) {
    std::fflush(stdout);
    std::_Exit(0);
  };
  watch_exit_signals([ctx](int) { commands::request_exit(ctx, 0); });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kUpdates; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(kPushTime) * i / kUpdates);
    ASSERT_TRUE(tx.send(BrokerEvent::Orders{"ACC", {make_order("o-" + std::to_string(i), 1)}}));
  }
  tell_parent(fd);
  for (;;) ::pause();  // the parent's SIGTERM ends this process through the exit path
}

// SIGTERM 50 ms after the last update, while another connection has held the file locked from
// the start (for up to 4 s): the program ends as its window's close does, and every update the
// broker sent is in the file: those still in the stream's channel, those still in the writer's.
TEST(OrderLogEndSignal, EveryUpdateIsInTheFile) {
  TempDir dir;
  const auto db = dir / "orders.db";
  log_batches(db, {});
  auto holder = open_for_test(db);
  exec(holder.get(), "BEGIN IMMEDIATE");
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::thread release([&] {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 4s, [&] { return released; });
    exec(holder.get(), "COMMIT");
  });
  Child child("OrderLogEndSignal.ChildRunsTheProgramsExitPath", db, dir / "child-output.txt");
  ASSERT_TRUE(child.started());
  const bool handed = child.wait_for_signal_byte(60s);
  if (handed) std::this_thread::sleep_for(50ms);
  child.kill(SIGTERM);
  const int status = child.wait();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  release.join();
  ASSERT_TRUE(handed) << "the child did not hand over its updates:\n" << child.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << child.output();
  EXPECT_EQ(count_rows(db), static_cast<std::uint64_t>(kUpdates)) << child.output();
  EXPECT_EQ(child.output().find("not written"), std::string::npos) << child.output();
}

// ---- locked by another process --------------------------------------------------------------------

constexpr auto kLockTime = 10s;
// Names a file whose appearance ends the child's lock; without it the lock lasts kLockTime.
constexpr const char* kReleaseVar = "CORVEX_ORDER_LOG_CHILD_RELEASE";

// The child's half: holds the file locked from the moment it says so, for ten seconds or until
// the parent lets it go.
TEST(OrderLogLockedByAnotherProcess, ChildHoldsTheLock) {
  const char* db = nullptr;
  int fd = -1;
  if (!in_child(db, fd)) GTEST_SKIP() << "runs as the child of OrderLogLockedByAnotherProcess";
  const char* release = std::getenv(kReleaseVar);
  auto conn = open_for_test(db);
  exec(conn.get(), "BEGIN IMMEDIATE");
  tell_parent(fd);
  if (release == nullptr) {
    std::this_thread::sleep_for(kLockTime);
  } else {
    // Bounded, so that a parent that died never leaves the file locked for good.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(5ms);
  }
  exec(conn.get(), "COMMIT");
}

// The same outage without the real-time figures, through the writer's seams: another process
// holds the file locked until every update has been handed over, 20,000 a second (fewer under the
// sanitizers) against a bound of 5,000 rows. The trader is shown the error at once (no grace),
// the rows held never exceed the bound, exactly those beyond it are lost, counted and shown, and
// every row held is written once the lock goes.
TEST(OrderLogLockedByAnotherProcess, RowsBeyondTheBoundAreLostExactlyAndTheRestWritten) {
  TempDir dir;
  const auto db = dir / "orders.db";
  const auto release = dir / "release";
  log_batches(db, {});
  Child child("OrderLogLockedByAnotherProcess.ChildHoldsTheLock", db, dir / "child-output.txt",
              {{kReleaseVar, release.string()}});
  ASSERT_TRUE(child.started()) << child.why_not_started();
  ASSERT_TRUE(child.wait_for_signal_byte(corvex::testing::scaled(std::chrono::milliseconds(60000)))) << child.output();

  StatusLog statuses;
  OrderLogOptions options;
  options.max_waiting_rows = 5000;
  options.error_after = 0ms;
  options.first_retry = 10ms;
  options.longest_retry = 100ms;
  options.on_status = statuses.sink();
  CapturedStderr err;
  const auto lost_before = order_log_rows_lost();
  auto logger = start_order_logger(db, options);
  ASSERT_TRUE(logger);
  auto progress = logger->progress;
  const int rate = kSanitized ? 5000 : 20000;
  const int total = 2 * static_cast<int>(options.max_waiting_rows);
  std::uint64_t most_held = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1s) * i / rate);
    const Order o = make_order("o-" + std::to_string(i), 1);
    send_orders_to_log(logger->tx, "ACC", std::span<const Order>(&o, 1));
    most_held = std::max(most_held, progress->not_written());
  }
  const std::uint64_t bound = options.max_waiting_rows;
  EXPECT_LE(most_held, bound);
  EXPECT_EQ(progress->lost.load(), total - bound) << "the file was locked throughout: all beyond the bound are lost";
  EXPECT_TRUE(statuses.wait_for(
      [&](const OrderLogStatus& s) {
        return !s.ok && s.error == "database is locked" && s.lost == lost_before + (total - bound);
      },
      corvex::testing::scaled(std::chrono::milliseconds(20000))))
      << "the trader was never shown the error and the loss";
  for (const auto& s : statuses.seen()) EXPECT_LE(s.waiting, bound);
  write_text_file(release, "");
  EXPECT_TRUE(WIFEXITED(child.wait())) << child.output();
  ASSERT_TRUE(shutdown_order_logger(*logger, corvex::testing::scaled(std::chrono::milliseconds(60000)))) << err.text();
  EXPECT_EQ(count_rows(db), bound);
  EXPECT_EQ(order_log_rows_lost() - lost_before, total - bound);
  const auto seen = statuses.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().ok);
  EXPECT_EQ(seen.back().lost, order_log_rows_lost()) << "the loss stays on screen";
  EXPECT_NE(err.text().find(std::to_string(order_log_rows_lost()) + " order rows lost"), std::string::npos);
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// 20,000 updates a second for the whole ten seconds of the lock: the trader is shown the error
// within the writer's grace, the process's memory grows by no more than the rows' bound allows,
// and once the lock goes every row held is written; what the bound refused is counted exactly.
// It takes ten seconds of real time: left out of the quick run, it runs in the slow real-time
// entry of the suite (app_realtime).
TEST(OrderLogLockedByAnotherProcess, DISABLED_TenSecondsAt20000UpdatesPerSecondRealTime) {
  TempDir dir;
  const auto db = dir / "orders.db";
  log_batches(db, {});
  StatusLog statuses;
  OrderLogOptions options;
  options.on_status = statuses.sink();
  CapturedStderr err;
  const auto lost_before = order_log_rows_lost();
  auto logger = start_order_logger(db, options);
  ASSERT_TRUE(logger);
  auto progress = logger->progress;
  Child child("OrderLogLockedByAnotherProcess.ChildHoldsTheLock", db, dir / "child-output.txt");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_signal_byte(60s)) << child.output();

  const int rate = kSanitized ? 5000 : 20000;
  const int total = rate * static_cast<int>(kLockTime / 1s);
  const std::uint64_t rss_before = resident_bytes();
  std::uint64_t rss_peak = rss_before;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1s) * i / rate);
    const Order o = make_order("o-" + std::to_string(i), 1);
    send_orders_to_log(logger->tx, "ACC", std::span<const Order>(&o, 1));
    if (i % 1000 == 0) rss_peak = std::max(rss_peak, resident_bytes());
  }
  EXPECT_TRUE(statuses.wait_for(
      [](const OrderLogStatus& s) { return !s.ok && s.error == "database is locked" && s.waiting > 0; }, 15s))
      << "the trader was never shown the error";
  EXPECT_TRUE(WIFEXITED(child.wait())) << child.output();
  ASSERT_TRUE(shutdown_order_logger(*logger, 120s)) << err.text();
  const std::uint64_t growth = rss_peak > rss_before ? rss_peak - rss_before : 0;
  std::cout << "[ measured ] " << total << " updates against a file locked for 10 s: peak resident growth "
            << growth / (1024 * 1024) << " MiB, " << progress->lost.load() << " lost\n";
  if (!kSanitized) {
    // The rows' bound (120,000 of about a kilobyte each) with room to spare.
    EXPECT_LT(growth, 200u * 1024 * 1024);
  }
  const std::uint64_t written = count_rows(db);
  EXPECT_EQ(written + progress->lost.load(), static_cast<std::uint64_t>(total)) << err.text();
  EXPECT_GE(written, std::min<std::uint64_t>(total, options.max_waiting_rows)) << "the bound's worth is kept";
  EXPECT_EQ(order_log_rows_lost() - lost_before, progress->lost.load());
  const auto seen = statuses.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().ok);
  EXPECT_EQ(seen.back().lost, order_log_rows_lost()) << "the loss stays on screen";
}

}  // namespace
}  // namespace corvex
