#include "app/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/diag/diag.h"

namespace corvex {

namespace {

int g_signal_pipe_read = -1;
int g_signal_pipe_write = -1;

// Only what is safe in a signal handler: one write of one byte, errno kept.
void on_exit_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

void catch_exit_signals() {
  if (g_signal_pipe_write >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    write_stderr_line("[signals] cannot watch for end signals: no pipe");
    return;
  }
  // A full pipe must never block the handler: one byte is all the watcher needs.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_pipe_read = fds[0];
  g_signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

void watch_exit_signals(std::function<void(int)> on_signal) {
  catch_exit_signals();
  if (g_signal_pipe_read < 0) return;
  std::thread([read_end = g_signal_pipe_read, on_signal = std::move(on_signal)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_end, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    on_signal(byte);
  }).detach();
}

}  // namespace corvex
