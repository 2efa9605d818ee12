#pragma once
// Biased select: wait until at least one source is ready and report the first ready one in
// argument order, so the caller's argument order is its priority order (put the shutdown
// watch first and it always wins). Select consumes nothing: the caller then takes the value
// with try_recv(), borrow_and_update(), tick(), ... . That is what makes it cancel-safe, and
// why a source that stays ready (a closed channel, a dropped watch sender) must be handled by
// the caller, typically by leaving the loop.
//
// Sources:
//   Receiver<T>&       ready: a value is buffered or the channel is closed
//   WatchReceiver<T>&  ready: has_changed()
//   Interval&          ready: a tick is due
//   a steady_clock time point, or a duration counted from the call: ready once it has passed
//                      (time_point::max(): never)
//   at_least(rx, n)    ready: n values are buffered or the channel is closed (channel.h)
//
// Typical use:
//   for (;;) switch (co_await select_biased(shutdown, rows, tick)) { case 0: co_return; ... }

#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace corvex::rt {

namespace detail {

struct SelectAccess {
  template <class S>
  static bool arm(S& s, const std::shared_ptr<Waiter>& w, Deadline& earliest) {
    return s.select_arm(w, earliest);
  }
  template <class S>
  static void disarm(S& s, const std::shared_ptr<Waiter>& w) {
    s.select_disarm(w);
  }
};

struct TimeSource {
  Clock::time_point at;
  bool select_arm(const std::shared_ptr<Waiter>&, Deadline& earliest) const {
    // Never: the select parks without a timer, which a loop woken for every packet would
    // otherwise set and cancel each time.
    if (at == Clock::time_point::max()) return false;
    if (Clock::now() >= at) return true;
    lower_deadline(earliest, at);
    return false;
  }
  void select_disarm(const std::shared_ptr<Waiter>&) const {}
};

template <class S>
struct SourceRef {
  S* s;
  bool select_arm(const std::shared_ptr<Waiter>& w, Deadline& earliest) const {
    return SelectAccess::arm(*s, w, earliest);
  }
  void select_disarm(const std::shared_ptr<Waiter>& w) const { SelectAccess::disarm(*s, w); }
};

template <class T>
inline constexpr bool is_duration_v = false;
template <class Rep, class Period>
inline constexpr bool is_duration_v<std::chrono::duration<Rep, Period>> = true;
template <class T>
inline constexpr bool is_time_point_v = false;
template <class Dur>
inline constexpr bool is_time_point_v<std::chrono::time_point<Clock, Dur>> = true;

// Time sources are taken by value (a duration starts counting here); everything else by
// reference, so it must outlive the select.
template <class S>
auto as_source(S&& s) {
  using D = std::remove_cvref_t<S>;
  if constexpr (is_time_point_v<D>) {
    return TimeSource{std::chrono::time_point_cast<Clock::duration>(s)};
  } else if constexpr (is_duration_v<D>) {
    return TimeSource{Clock::now() + std::chrono::ceil<Clock::duration>(s)};
  } else if constexpr (requires { typename D::select_by_value; }) {
    return D(s);  // a view that refers to its source itself
  } else {
    static_assert(std::is_lvalue_reference_v<S>, "select: pass channels, watches and intervals as lvalues");
    return SourceRef<D>{&s};
  }
}

// Arms every source in priority order until one is ready; returns its index.
template <class... Src>
std::optional<std::size_t> arm_all(std::tuple<Src...>& srcs, const std::shared_ptr<Waiter>& w,
                                   Deadline& earliest) {
  std::optional<std::size_t> ready;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto& src, std::size_t i) {
      if (!ready && src.select_arm(w, earliest)) ready = i;
    };
    (one(std::get<I>(srcs), I), ...);
  }(std::index_sequence_for<Src...>{});
  return ready;
}

// Takes the waiter off every source again, however the round ends.
template <class... Src>
class DisarmAll {
 public:
  DisarmAll(std::tuple<Src...>& srcs, std::shared_ptr<Waiter> w) : srcs_(srcs), w_(std::move(w)) {}
  DisarmAll(const DisarmAll&) = delete;
  DisarmAll& operator=(const DisarmAll&) = delete;
  ~DisarmAll() {
    std::apply([this](auto&... src) { (src.select_disarm(w_), ...); }, srcs_);
  }

 private:
  std::tuple<Src...>& srcs_;
  std::shared_ptr<Waiter> w_;
};

template <class... Src>
boost::asio::awaitable<std::size_t> select_async(std::tuple<Src...> srcs) {
  for (;;) {
    auto w = std::make_shared<Waiter>();
    Deadline earliest;
    DisarmAll<Src...> disarm(srcs, w);
    if (auto i = arm_all(srcs, w, earliest)) co_return *i;
    if (co_await park(w, earliest) == Wake::Cancelled) throw_cancelled();
  }
}

}  // namespace detail

// Cancel-safe: a cancelled select has consumed nothing.
template <class... S>
boost::asio::awaitable<std::size_t> select_biased(S&&... sources) {
  static_assert(sizeof...(S) > 0, "select needs at least one source");
  return detail::select_async(std::tuple{detail::as_source(std::forward<S>(sources))...});
}

// The same for plain threads (never on an io_context thread).
template <class... S>
std::size_t select_blocking(S&&... sources) {
  static_assert(sizeof...(S) > 0, "select needs at least one source");
  auto srcs = std::tuple{detail::as_source(std::forward<S>(sources))...};
  for (;;) {
    auto w = std::make_shared<detail::Waiter>();
    detail::Deadline earliest;
    detail::DisarmAll disarm(srcs, w);
    if (auto i = detail::arm_all(srcs, w, earliest)) return *i;
    w->wait(earliest);
  }
}

}  // namespace corvex::rt
