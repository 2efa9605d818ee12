#include "runtime/blocking_pool.h"

#include "runtime/log.h"

namespace corvex::rt {

BlockingPool::BlockingPool(boost::asio::execution_context& ctx) : service(ctx) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::shutdown() { stop(); }

void BlockingPool::set_idle_timeout(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(m_);
  idle_timeout_ = d;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(m_);
  return threads_.size();
}

std::vector<std::thread> BlockingPool::take_retired() {
  std::vector<std::thread> out;
  out.swap(retired_);
  return out;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lk(m_);
    if (stopping_) return;  // shutting down: the job is dropped with its waiter
    retired = take_retired();
    // Every queued job needs an idle thread of its own; otherwise grow.
    if (jobs_.size() + 1 > idle_) {
      std::thread t([this] { work(); });
      auto tid = t.get_id();
      threads_.emplace(tid, std::move(t));
    }
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  for (auto& t : retired) t.join();
}

void BlockingPool::work() {
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    bool has_job = cv_.wait_for(lk, idle_timeout_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!has_job) {
      // Retire: the std::thread object moves to retired_ so someone else can join it.
      auto self = threads_.extract(std::this_thread::get_id());
      retired_.push_back(std::move(self.mapped()));
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // Jobs built by spawn_blocking never throw; anything else must not kill the pool.
      detail::log_line("blocking job failed: " + detail::describe(std::current_exception()));
    }
    job = nullptr;
    lk.lock();
  }
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    threads = take_retired();
    for (auto& [tid, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();  // stop() called from a pool job: cannot join itself
  }
}

}  // namespace corvex::rt
