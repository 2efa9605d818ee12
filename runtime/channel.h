#pragma once
// Multi-producer, single-consumer FIFO channels, bounded or unbounded.
//
// Both ends work from coroutines (co_await) and from plain threads (blocking calls), because
// values cross between the io_context workers, the broker threads and the blocking pool.
// Closing rules, chosen so no value is ever lost silently:
//   * the channel closes for the receiver when the last Sender is gone (or close()d); values
//     already buffered stay readable, and recv() reports the end only once they are drained;
//   * once the receiver is gone (or close()d), every send fails and hands the value back.
// A receive that is cancelled or times out takes nothing out of the buffer.
//
// Values can also move in batches: try_recv_all takes everything buffered under one hold of the
// channel's lock, and a select on at_least(rx, n) wakes its receiver only once n values are
// buffered (or the channel closes), so that a consumer that handles values in batches is not
// woken for each one. The capacity stays a bound on values, whatever the batching.

#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvex::rt {

template <class T>
struct ChannelPair;

namespace detail {
template <class T>
ChannelPair<T> make_channel(std::size_t capacity);

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  enum class Push { Done, Full, Closed };

  // With m held.
  Push push(T& v) {
    if (receiver_closed) return Push::Closed;
    if (buf.size() >= capacity) return Push::Full;
    buf.push_back(std::move(v));
    if (buf.size() >= reader_wants) readers.wake_all();
    return Push::Done;
  }
  std::optional<T> take() {
    if (buf.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf.front()));
    buf.pop_front();
    writers.wake_one();
    return v;
  }
  // Moves up to `limit` values to the end of out, oldest first; the count moved.
  std::size_t take_all(std::vector<T>& out, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && !buf.empty()) {
      out.push_back(std::move(buf.front()));
      buf.pop_front();
      ++n;
    }
    // One parked sender per freed slot: each takes its turn at the room made.
    for (std::size_t i = 0; i < n && writers.wake_one(); ++i) {
    }
    return n;
  }
  bool closed() const { return senders == 0 || receiver_closed; }
  bool drained_and_closed() const { return buf.empty() && closed(); }
  // The next receive will not wait.
  bool readable() const { return !buf.empty() || drained_and_closed(); }

  std::mutex m;
  std::deque<T> buf;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;  // close() was called or the Receiver is gone
  WaitList readers;              // the receiver, parked in recv or select
  // How many buffered values wake the parked receiver: 1, or n while it selects on at_least(n).
  // One number is enough: a channel has one receiver, and it waits in one place at a time.
  std::size_t reader_wants = 1;
  WaitList writers;              // senders parked on a full buffer
};
}  // namespace detail

enum class RecvError { Timeout, Closed };  // Closed: every sender gone (or closed) and the buffer drained
enum class TrySendError { Full, Closed };  // Closed: the receiver is gone or closed

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;  // a detached sender: every send fails
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { close(); }

  // Unbounded: never blocks. Bounded: blocks the calling thread while the buffer is full, so
  // never call it on an io_context thread (use async_send there). Gives the value back when
  // the receiver is gone.
  std::expected<void, T> send(T v) {
    if (!s_) return std::unexpected(std::move(v));
    auto& s = *s_;
    return detail::wait_blocking<std::expected<void, T>>(s.m, s.writers, push_attempt(s, v));
  }

  // Waits for space. Cancel-safe: a cancelled send has not put the value in the channel.
  boost::asio::awaitable<std::expected<void, T>> async_send(T v) {
    if (!s_) co_return std::unexpected(std::move(v));
    auto keep = s_;
    co_return co_await detail::wait_async<std::expected<void, T>>(keep->m, keep->writers,
                                                                  push_attempt(*keep, v));
  }

  std::expected<void, std::pair<TrySendError, T>> try_send(T v) {
    if (!s_) return std::unexpected(std::pair{TrySendError::Closed, std::move(v)});
    std::lock_guard lk(s_->m);
    switch (s_->push(v)) {
      case State::Push::Done: return {};
      case State::Push::Full: return std::unexpected(std::pair{TrySendError::Full, std::move(v)});
      case State::Push::Closed: break;
    }
    return std::unexpected(std::pair{TrySendError::Closed, std::move(v)});
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->receiver_closed;
  }

  // Detaches this handle as if it were destroyed; when it was the last one, the receiver sees
  // the end of the stream once it has drained the buffer.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) s_->readers.wake_all();
    }
    s_.reset();
  }

 private:
  using State = detail::ChannelState<T>;
  template <class U>
  friend ChannelPair<U> detail::make_channel(std::size_t);
  explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}

  static auto push_attempt(State& s, T& v) {
    // Results are built in place: copying an engaged expected<void, T> makes g++ 12 warn about
    // the unused error member (-Wmaybe-uninitialized at -O2).
    return [&s, &v](detail::Wake) -> std::optional<std::expected<void, T>> {
      switch (s.push(v)) {
        case State::Push::Done: return std::optional<std::expected<void, T>>(std::in_place);
        case State::Push::Full: return std::nullopt;
        case State::Push::Closed: break;
      }
      return std::optional<std::expected<void, T>>(std::in_place, std::unexpect, std::move(v));
    };
  }

  std::shared_ptr<State> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // an empty receiver: reads as closed
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  // Later sends fail; buffered values are dropped here, outside the lock.
  ~Receiver() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_closed = true;
      dropped.swap(s_->buf);
      s_->writers.wake_all();
    }
  }

  // The next value; nullopt once the channel is closed and drained. Cancel-safe.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!s_) co_return std::nullopt;
    auto keep = s_;
    co_return co_await detail::wait_async<std::optional<T>>(
        keep->m, keep->readers, [&s = *keep](detail::Wake) -> std::optional<std::optional<T>> {
          s.reader_wants = 1;
          if (auto v = s.take()) return v;
          if (s.drained_and_closed()) return std::optional<T>{};
          return std::nullopt;
        });
  }

  // Blocking recv for plain threads (never on an io_context thread).
  std::optional<T> recv_blocking() {
    if (!s_) return std::nullopt;
    auto r = recv_until(std::nullopt);
    if (r) return std::move(*r);
    return std::nullopt;
  }

  // Takes every value buffered (at most `limit`), appending them to `out` oldest first, under one
  // hold of the channel's lock; parked senders are woken for the room made. The number taken,
  // 0 when nothing is buffered; RecvError::Closed once the channel is closed and drained.
  std::expected<std::size_t, RecvError> try_recv_all(std::vector<T>& out,
                                                     std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    if (!s_) return std::unexpected(RecvError::Closed);
    std::lock_guard lk(s_->m);
    if (s_->drained_and_closed()) return std::unexpected(RecvError::Closed);
    return s_->take_all(out, limit);
  }

  // RecvError::Timeout here means "empty right now".
  std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::Closed);
    std::lock_guard lk(s_->m);
    return *timed_attempt(*s_)(detail::Wake::TimedOut);
  }

  // Blocking, for plain threads.
  std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(detail::deadline_after(d));
  }

  boost::asio::awaitable<std::expected<T, RecvError>> async_recv_for(
      std::chrono::steady_clock::duration d) {
    if (!s_) co_return std::unexpected(RecvError::Closed);
    auto keep = s_;
    co_return co_await detail::wait_async<std::expected<T, RecvError>>(
        keep->m, keep->readers, timed_attempt(*keep), detail::deadline_after(d));
  }

  // Refuses further sends; values already buffered stay readable.
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->receiver_closed = true;
    s_->writers.wake_all();
    s_->readers.wake_all();
  }

  // A value is buffered or the channel is closed: the next recv will not wait.
  bool ready() const {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    return s_->readable();
  }

 private:
  using State = detail::ChannelState<T>;
  template <class U>
  friend ChannelPair<U> detail::make_channel(std::size_t);
  friend struct detail::SelectAccess;
  template <class U>
  friend class AtLeast;
  explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

  static auto timed_attempt(State& s) {
    return [&s](detail::Wake last) -> std::optional<std::expected<T, RecvError>> {
      s.reader_wants = 1;
      if (auto v = s.take()) return std::expected<T, RecvError>(std::move(*v));
      if (s.drained_and_closed()) return std::unexpected(RecvError::Closed);
      if (last == detail::Wake::TimedOut) return std::unexpected(RecvError::Timeout);
      return std::nullopt;
    };
  }

  std::expected<T, RecvError> recv_until(detail::Deadline deadline) {
    if (!s_) return std::unexpected(RecvError::Closed);
    return detail::wait_blocking<std::expected<T, RecvError>>(s_->m, s_->readers,
                                                              timed_attempt(*s_), deadline);
  }

  // select_biased support: ready now, or parked on w until something changes.
  bool select_arm(const std::shared_ptr<detail::Waiter>& w, detail::Deadline&) { return arm_for(w, 1); }
  void select_disarm(const std::shared_ptr<detail::Waiter>& w) {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->readers.remove(w);
    s_->reader_wants = 1;
  }
  // Ready with n values buffered, or closed: a closed channel's last values are not held back.
  bool arm_for(const std::shared_ptr<detail::Waiter>& w, std::size_t n) {
    if (!s_) return true;
    std::lock_guard lk(s_->m);
    if (s_->buf.size() >= n || s_->closed()) return true;
    s_->reader_wants = n;
    s_->readers.add(w);
    return false;
  }

  std::shared_ptr<State> s_;
};

// A select source over a receiver: ready once at least n values are buffered (n of 0 counts as 1),
// or once the channel is closed, even with fewer buffered. Selecting on it consumes nothing and
// holds the receiver by reference.
template <class T>
class AtLeast {
 public:
  using select_by_value = void;
  AtLeast(Receiver<T>& rx, std::size_t n) : rx_(&rx), n_(n == 0 ? 1 : n) {}
  bool select_arm(const std::shared_ptr<detail::Waiter>& w, detail::Deadline&) const { return rx_->arm_for(w, n_); }
  void select_disarm(const std::shared_ptr<detail::Waiter>& w) const { rx_->select_disarm(w); }

 private:
  Receiver<T>* rx_;
  std::size_t n_;
};

template <class T>
AtLeast<T> at_least(Receiver<T>& rx, std::size_t n) {
  return AtLeast<T>(rx, n);
}

template <class T>
struct ChannelPair {
  Sender<T> tx;
  Receiver<T> rx;
};

namespace detail {
template <class T>
ChannelPair<T> make_channel(std::size_t capacity) {
  auto s = std::make_shared<ChannelState<T>>(capacity);
  return ChannelPair<T>{Sender<T>(s), Receiver<T>(s)};
}
}  // namespace detail

// Bounded: senders wait (or fail with Full) while `capacity` values are buffered.
template <class T>
ChannelPair<T> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  return detail::make_channel<T>(capacity);
}

template <class T>
ChannelPair<T> unbounded_channel() {
  return detail::make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace corvex::rt
