#include "core/diag/diag.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/diag/logger.h"
#include "core/text/peer_text.h"
#include "core/text/utf8.h"

namespace corvex {
namespace {

// 0 = unread, 1 = false, 2 = true. Concurrent first readers may each read the variable, but the
// first answer stored wins and everybody returns it.
std::atomic<int> g_debug{0};

}  // namespace

bool debug_enabled() {
  int v = g_debug.load(std::memory_order_acquire);
  if (v != 0) return v == 2;
  const char* env = std::getenv("CORVEX_DEBUG");
  int answer = (env != nullptr && text::is_valid_utf8(env)) ? 2 : 1;
  int expected = 0;
  if (!g_debug.compare_exchange_strong(expected, answer, std::memory_order_acq_rel)) answer = expected;
  return answer == 2;
}

void reset_debug_enabled_for_tests() { g_debug.store(0, std::memory_order_release); }

void write_stderr_line(std::string_view line) {
  // Lines carry peers' texts (a platform's message type, a TWS error): written as they came, a
  // control character could end the line early or drive the terminal, and a stray byte garble it.
  std::string buf = text::clean_peer_text(line, kLogLineLimit);
  buf.push_back('\n');
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace corvex
