/*
 * Writes the runtime's diagnostic lines to standard error and turns exception_ptrs into text for
 * them.
 */
#include "runtime/log.h"

#include <unistd.h>

#include <cerrno>

namespace corvex::rt::detail {

void log_line(std::string_view text) {
  std::string line = "[runtime] ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write() may take only part of the line, so the loop resumes from the first unwritten byte;
    // EINTR retries, any other failure gives up.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken stderr
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace corvex::rt::detail
