#include "testing/log_capture.h"

#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/diag/logger.h"
#include "testing/time_scale.h"

namespace corvex::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(m_);
    return matching_locked(part);
  }

  bool wait_for(std::string_view part, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, scaled(timeout), [&] { return matching_locked(part).size() >= count; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(spdlog::level::to_string_view(msg.level).data(), spdlog::level::to_string_view(msg.level).size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    {
      std::lock_guard lock(m_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> matching_locked(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  mutable std::mutex m_;  // the lines; the base class's own mutex serialises the writers
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

namespace {

// A logger's own list of sinks is not safe to change while another thread writes through it, and a
// task of an earlier test may still be logging when a capture ends. So the first capture of a
// logger puts one of these in front of the logger's sinks for good, and every capture after that
// swaps the sinks inside it under its lock.
class CaptureRouter final : public spdlog::sinks::dist_sink<std::mutex> {};

std::shared_ptr<CaptureRouter> router_of(spdlog::logger& logger) {
  static std::mutex installing;
  std::lock_guard lock(installing);
  auto& sinks = logger.sinks();
  if (sinks.size() == 1)
    if (auto router = std::dynamic_pointer_cast<CaptureRouter>(sinks.front())) return router;
  auto router = std::make_shared<CaptureRouter>();
  router->set_sinks(sinks);
  sinks = {router};
  return router;
}

}  // namespace

LogCapture::LogCapture(const std::string& target)
    : sink_(std::make_shared<Sink>()), logger_(target_logger(target)), saved_level_(logger_->level()) {
  auto router = router_of(*logger_);
  saved_sinks_ = router->sinks();
  router->set_sinks({sink_});
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  router_of(*logger_)->set_sinks(saved_sinks_);
  logger_->set_level(saved_level_);
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }
std::vector<std::string> LogCapture::matching(std::string_view part) const { return sink_->matching(part); }
bool LogCapture::wait_for(std::string_view part, std::size_t count, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(part, count, timeout);
}

}  // namespace corvex::testing
