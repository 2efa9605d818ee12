#pragma once
// This test binary run again as a child process with one test selected: for what only a process
// of its own can show (a kill, an end signal, another process's lock, a small file system).
//
// The child gets a pipe's writing end named in CORVEX_TEST_CHILD_FD (it writes one byte when it
// has done its part), the variables it is given, and its output in a file. Asked for, it runs in
// a mount namespace of its own with a small tmpfs over a folder: the mount exists for the child
// alone and goes with it, whatever becomes of the test.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace corvex::testing_support {

inline constexpr const char* kChildSignalFdVar = "CORVEX_TEST_CHILD_FD";

// A mount namespace of the child's own, with a tmpfs over `dir` (which must exist); an empty
// `dir` mounts nothing, for a child that makes its own mounts.
struct PrivateTmpfs {
  std::filesystem::path dir;
  std::string options = "size=16m";
};

// Runs in the child: the file descriptor to write the signal byte to, or -1 in a normal run.
inline int child_signal_fd() {
  const char* text = std::getenv(kChildSignalFdVar);
  return text != nullptr ? std::atoi(text) : -1;
}

class TestChild {
 public:
  TestChild(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& output, std::optional<PrivateTmpfs> tmpfs = std::nullopt)
      : output_(output) {
    int signal_fds[2];
    int status_fds[2];
    if (::pipe2(signal_fds, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(status_fds, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      ::close(signal_fds[0]);
      ::close(signal_fds[1]);
      return;
    }
    const int child_end = ::dup(signal_fds[1]);  // without close-on-exec: the child writes to it
    ::close(signal_fds[1]);
    read_end_ = signal_fds[0];

    // Everything the child needs is made before the fork: after it, only system calls.
    // The child runs the one test it is named, whatever the parent was told: a sharded parent's
    // GTEST_SHARD_INDEX would leave it nothing to run, GTEST_OUTPUT would overwrite its report.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("GTEST_")) continue;
      env_text.emplace_back(*e);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    env_text.push_back(std::string(kChildSignalFdVar) + "=" + std::to_string(child_end));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    const std::string out_path = output.string();
    const std::string mount_dir = tmpfs ? tmpfs->dir.string() : std::string();
    const std::string mount_options = tmpfs ? tmpfs->options : std::string();

    pid_ = ::fork();
    if (pid_ == 0) {
      // What failed and why goes back on the status pipe; it closes unread once exec succeeds.
      auto fail = [&](int stage) {
        const int report[2] = {stage, errno};
        (void)!::write(status_fds[1], report, sizeof report);
        ::_exit(127);
      };
      ::close(status_fds[0]);
      if (tmpfs) {
        if (::unshare(CLONE_NEWNS) != 0) fail(1);
        // Nothing mounted from here on may reach the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
        if (!mount_dir.empty() && ::mount("tmpfs", mount_dir.c_str(), "tmpfs", 0, mount_options.c_str()) != 0) fail(3);
      }
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) fail(4);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(self.c_str(), argv, envp.data());
      fail(5);
    }
    ::close(child_end);
    ::close(status_fds[1]);
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
      pid_ = 0;
      ::close(status_fds[0]);
      return;
    }
    int report[2] = {0, 0};
    ssize_t n;
    do n = ::read(status_fds[0], report, sizeof report);
    while (n < 0 && errno == EINTR);
    ::close(status_fds[0]);
    if (n == static_cast<ssize_t>(sizeof report)) {
      static const char* const kStages[] = {"", "cannot make a mount namespace of its own",
                                            "cannot make its mounts private", "cannot mount a tmpfs",
                                            "cannot open its output file", "cannot start"};
      const int stage = report[0] >= 1 && report[0] <= 5 ? report[0] : 5;
      why_ = std::string("the child ") + kStages[stage] + ": " + std::strerror(report[1]);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  ~TestChild() {
    if (read_end_ >= 0) ::close(read_end_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Why the child did not start (its mount refused, for one).
  const std::string& why_not_started() const { return why_; }

  // Waits for the one byte the child writes when it has done its part.
  bool wait_for_signal_byte(std::chrono::milliseconds limit) {
    pollfd p{read_end_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLIN) != 0 &&
           ::read(read_end_, &byte, 1) == 1;
  }
  void kill(int signo) { ::kill(pid_, signo); }
  // The child's wait status once it has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  // The same, killing the child when it has not ended within `limit`; nullopt then.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return status;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;  // the destructor kills it
  }
  std::string output() const {
    std::ifstream out(output_);
    return std::string((std::istreambuf_iterator<char>(out)), {});
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = 0;
  int read_end_ = -1;
  bool reaped_ = false;
  std::string why_;
};

}  // namespace corvex::testing_support
