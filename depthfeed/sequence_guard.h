#pragma once
// The order of one connection's messages. The server numbers its messages one after another
// across both of its carriers (datagrams and streams), so a message may overtake an earlier one
// that took the other way; a message that never arrives (a lost datagram) may have held a change
// of the book, and then every later row of the book may be applied to the wrong level.
//
// The guard passes messages on in their numbers' order. After a gap it holds the messages that
// came early until the gap is filled; a gap still open after the hold time is a loss, and the
// connection's book can no longer be trusted: the feed must fetch a fresh one (resynchronise).
// A number at or below the last one passed on is passed on as it comes, as the feed always did.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "depthfeed/envelope.h"

namespace corvex {

// How long a gap may stay open before it counts as lost: a late message on the other carrier
// arrives well within it.
inline constexpr std::chrono::milliseconds kSequenceHold{200};

class SequenceGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SequenceGuard(std::chrono::milliseconds hold = kSequenceHold) : hold_(hold) {}

  // What one message leads to: the messages due now, in order (this one and those it released),
  // or the news that the book must be fetched afresh (nothing is then due).
  struct Outcome {
    std::vector<L2Envelope> due;
    bool resync = false;
  };

  // A new connection numbers afresh.
  void restart();

  Outcome accept(L2Envelope envelope, Clock::time_point now);

  // When the oldest open gap counts as lost; nothing while no gap is open.
  std::optional<Clock::time_point> deadline() const;

  // True when a gap is open past its deadline: the book must be fetched afresh.
  bool lost(Clock::time_point now) const;

  // For the log line of a loss: the last number passed on and the first held after it.
  std::uint64_t last() const { return last_; }
  std::optional<std::uint64_t> first_held() const;

 private:
  struct Held {
    L2Envelope envelope;
    Clock::time_point arrived;
  };
  void release(std::vector<L2Envelope>& due);

  std::chrono::milliseconds hold_;
  std::uint64_t last_ = 0;  // 0: nothing yet on this connection
  std::map<std::uint64_t, Held> held_;
};

// When a feed makes the connection that brings a fresh book: at once, unless the last one was
// made for a fresh book less than `interval` ago; then at the end of that interval.
class ResyncPacer {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point next(Clock::time_point now, std::chrono::milliseconds interval) {
    const Clock::time_point at = last_ && *last_ + interval > now ? *last_ + interval : now;
    last_ = at;
    return at;
  }

 private:
  std::optional<Clock::time_point> last_;
};

// More messages than this waiting behind a gap: a loss, whatever the clock says.
inline constexpr std::size_t kMaxHeldMessages = 1000;

}  // namespace corvex
