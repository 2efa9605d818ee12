#pragma once
// The order of one connection's messages. The server numbers its messages one after another
// across both of its carriers (datagrams and streams), so a message may overtake an earlier one
// that took the other way; a message that never arrives (a lost datagram) may have held a change
// of the book, and then every later row of the book may be applied to the wrong level.
//
// The guard passes messages on in their numbers' order. After a gap it holds the messages that
// came early until the gap is filled; a gap still open after the hold time is a loss, and the
// connection's book can no longer be trusted: the feed must fetch a fresh one (resynchronise).
// A number at or below the last one passed on is a copy or a replay: it is dropped and counted,
// never passed on. A long run of nothing but such numbers ends the connection as a loss does.
//
// A connection's book starts from its snapshot. Until the snapshot has come (on a feed of the whole
// book), rows wait for it like messages behind a gap: a snapshot that does not come within the
// hold time (lost, or never sent) means the book cannot be whole; the wait starts with the
// connection's first data (a row, a print, a volume), which says the server took the subscription.
// Messages that do not touch the book (prints, volumes, texts) pass as they come meanwhile, forward
// only: one numbered at or below one passed on already is a replay as after the snapshot. Rows
// numbered before the snapshot are part of it and are dropped once it comes.
//
// The guard orders only what the feed's screen passed (ScreenedMessage): another symbol's snapshot
// never starts this symbol's book. A message the feed could not read (or of a kind it does not
// know), or one the screen dropped, still fills its number (skip()): it is no gap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "depthfeed/envelope.h"
#include "depthfeed/feed_screen.h"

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

  // A new connection numbers afresh; its book starts at its snapshot when `book_from_snapshot`.
  void restart(bool book_from_snapshot = false);

  Outcome accept(ScreenedMessage message, Clock::time_point now);

  // The book is asked for afresh on the same connection: it starts again at the next snapshot,
  // numbered after everything passed on so far.
  void await_snapshot();

  // The message numbered `seq` was skipped (unreadable, of an unknown kind, or dropped by the
  // screen): its number is filled without a message. What it released is due.
  Outcome skip(std::uint64_t seq, Clock::time_point now);

  // The numbering has started (the snapshot has come on a feed of the whole book, any message on
  // another): the book shown from now on is whole.
  bool started() const { return !awaiting_snapshot_ && numbered_; }

  // Messages dropped as copies or replays since the guard was made.
  std::uint64_t replays() const { return replays_; }

  // When the oldest open gap counts as lost; nothing while no gap is open.
  std::optional<Clock::time_point> deadline() const;

  // True when a gap is open past its deadline: the book must be fetched afresh.
  bool lost(Clock::time_point now) const;

  // For the log line of a loss: the last number passed on and the first held after it.
  std::uint64_t last() const { return last_; }
  std::optional<std::uint64_t> first_held() const;

 private:
  struct Held {
    std::optional<L2Envelope> envelope;  // none: a skipped message's number
    Clock::time_point arrived;
  };
  Outcome take(std::uint64_t seq, std::optional<L2Envelope> envelope, Clock::time_point now);
  Outcome start(L2Envelope snapshot, Clock::time_point now);
  void release(std::vector<L2Envelope>& due);
  void pass_on(L2Envelope envelope, std::vector<L2Envelope>& due);

  std::chrono::milliseconds hold_;
  std::uint64_t last_ = 0;
  bool numbered_ = false;  // a first number has been passed on this connection (0 is a number)
  bool awaiting_snapshot_ = false;
  std::set<std::uint64_t> passed_early_;  // numbers passed on (or skipped) before the snapshot
  std::optional<std::uint64_t> early_last_;  // the last of them passed on, until the next book is awaited
  std::optional<Clock::time_point> snapshot_wait_;  // since the first data that came before it
  std::map<std::uint64_t, Held> held_;
  std::uint64_t replays_ = 0;
  std::size_t stale_run_ = 0;  // replays in a row
};

// Copies or replays in a row that end the connection: the server numbers from somewhere the
// book can no longer follow.
inline constexpr std::size_t kMaxStaleRun = 1000;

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
