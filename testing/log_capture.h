#pragma once
// The log lines of one target, captured for a test. While a capture lives, the target's logger
// writes only to it, at every level, each line as "LEVEL text" ("warning L2 seq gap: ..."). Create
// it before the code under test starts logging and destroy it after that code has stopped: a
// logger's sinks may not change while another thread writes through it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace corvex::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines holding `part`.
  std::vector<std::string> matching(std::string_view part) const;
  // Waits until `count` lines hold `part`, or the time (stretched in the slower builds) runs out.
  bool wait_for(std::string_view part, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace corvex::testing
