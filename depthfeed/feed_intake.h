#pragma once
// The way in for one feed of the market-data server, whatever carries its messages: each
// message's bytes are decoded, screened, put in order by the sequence guard (which takes only what
// the screen passed), and sorted into what goes on to the session, what answers the subscription,
// and what costs the connection its book.
// A message that cannot be read, or is of a kind this program does not know, is skipped (DEBUG,
// counted): its number is filled, so it opens no gap and costs no fresh book.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "depthfeed/envelope.h"
#include "depthfeed/feed_liveness.h"
#include "depthfeed/feed_screen.h"
#include "depthfeed/sequence_guard.h"

namespace spdlog {
class logger;
}

namespace corvex {

class FeedIntake {
 public:
  using Clock = std::chrono::steady_clock;

  FeedIntake(std::string symbol, std::shared_ptr<spdlog::logger> log, std::chrono::milliseconds gap_hold,
             bool top_of_book);

  // Go: `due` holds the messages for the session, in order. Gap: the numbering lost a message (or
  // the connection's snapshot never came); Refused: a message could not be applied safely. Both
  // mean the book must be fetched afresh.
  enum class Verdict { Go, Gap, Refused };
  struct Taken {
    Verdict verdict = Verdict::Go;
    std::vector<L2Envelope> due;
  };

  // A new connection: numbered afresh, its book from its snapshot.
  void restart() { guard_.restart(!top_of_book_); }

  // One message's bytes; `carrier` names them in the log line of one that cannot be read
  // ("msgpack L2 message", "QUIC datagram"). `live` hears of a status that answers the
  // subscription.
  Taken take(std::span<const std::uint8_t> bytes, const char* carrier, FeedLiveness& live,
             Clock::time_point now = Clock::now());

  // Whether a message is the data that answers the subscription: on a feed of the whole book only
  // the book's own (its snapshot or rows: a print says nothing of a book whose entries were all
  // refused), on a top-of-book feed any quote, print or volume.
  bool answers(const L2Payload& payload) const {
    return top_of_book_ ? answers_with_data(payload) : is_book_payload(payload);
  }

  // A message of `due` has been dispatched: the first data of a whole book that the screen let
  // through makes the connection live (and after the server withdrew the subscription, the first
  // of the book that answers the new ask: take() awaits its snapshot afresh). `answers` is answers() of the message, taken before it was
  // moved; `result` what its dispatch gave.
  void handed(bool answers, DispatchResult result, FeedLiveness& live) const {
    if (answers && result == DispatchResult::Delivered && guard_.started()) live.data_arrived();
  }

  // For the carrier's clock and log lines; only take() feeds the guard.
  const SequenceGuard& guard() const { return guard_; }
  MarketScreen& market() { return screen_.market(); }
  std::uint64_t skipped() const { return skipped_; }

 private:
  std::shared_ptr<spdlog::logger> log_;
  FeedScreen screen_;
  SequenceGuard guard_;
  bool top_of_book_;
  std::uint64_t skipped_ = 0;
  std::uint64_t replays_told_ = 0;  // the guard's replays counted as drops so far
  std::uint64_t asks_seen_ = 0;     // FeedLiveness::asks_after_withdrawal() as last acted on
};

}  // namespace corvex
