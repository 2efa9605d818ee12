// The order log survives the program being killed: a child process runs the writer, is handed a
// stream of order updates as a broker pushes them, and is killed with SIGKILL 200 ms after the
// last one. Every update must be in the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/order_log/order_log.h"
#include "app/order_log/order_log_test_support.h"

extern char** environ;

namespace corvex {
namespace {

using namespace testing_support;

// 20,000 updates in one second, each handed over on its own as the broker stream does. A build
// under the sanitizers runs the writer's own code several times slower, so it is handed fewer;
// the figure itself is measured in the optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kUpdates = 5000;
#else
constexpr int kUpdates = 20000;
#endif
constexpr auto kPushTime = std::chrono::seconds(1);

constexpr const char* kDbVar = "CORVEX_ORDER_LOG_CHILD_DB";
constexpr const char* kFdVar = "CORVEX_ORDER_LOG_CHILD_FD";

// The child's half: runs only in the process the test below starts.
TEST(OrderLogKilled, ChildHandsUpdatesToTheWriter) {
  const char* db = std::getenv(kDbVar);
  const char* fd = std::getenv(kFdVar);
  if (db == nullptr || fd == nullptr) GTEST_SKIP() << "runs as the child of OrderLogKilled.EveryHandedUpdateIsInTheFile";
  auto logger = start_order_logger(db);
  ASSERT_TRUE(logger) << logger.error();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kUpdates; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(kPushTime) * i / kUpdates);
    const Order o = make_order("o-" + std::to_string(i), 1);
    send_orders_to_log(logger->tx, "ACC", std::span<const Order>(&o, 1));
  }
  const char handed = 'h';
  ASSERT_EQ(::write(std::atoi(fd), &handed, 1), 1);
  for (;;) ::pause();  // the parent kills this process
}

TEST(OrderLogKilled, EveryHandedUpdateIsInTheFile) {
  TempDir dir;
  const auto db = dir / "orders.db";
  const auto output = dir / "child-output.txt";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int child_end = ::dup(pipe_fds[1]);  // without close-on-exec: the child writes to it
  ::close(pipe_fds[1]);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kDbVar) + "=" + db.string());
  env_text.push_back(std::string(kFdVar) + "=" + std::to_string(child_end));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=OrderLogKilled.ChildHandsUpdatesToTheWriter";
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  ASSERT_EQ(spawned, 0);

  pollfd p{pipe_fds[0], POLLIN, 0};
  const bool handed = ::poll(&p, 1, 60000) == 1 && (p.revents & POLLIN) != 0;
  char byte = 0;
  const bool read_one = handed && ::read(pipe_fds[0], &byte, 1) == 1;
  ::close(pipe_fds[0]);
  if (read_one) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream out(output);
  const std::string child_output((std::istreambuf_iterator<char>(out)), {});
  ASSERT_TRUE(read_one) << "the child did not hand over its updates:\n" << child_output;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child_output;

  auto conn = open_for_test(db);
  EXPECT_EQ(rows_of(conn.get(), "PRAGMA integrity_check")[0][0], "ok");
  EXPECT_EQ(rows_of(conn.get(), "SELECT count(*), count(DISTINCT order_id) FROM orders")[0],
            (std::vector<std::string>{std::to_string(kUpdates), std::to_string(kUpdates)}))
      << child_output;
}

}  // namespace
}  // namespace corvex
