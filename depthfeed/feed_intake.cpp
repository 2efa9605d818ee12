#include "depthfeed/feed_intake.h"

#include <spdlog/logger.h>

#include <utility>

#include "core/text/peer_text.h"
#include "depthfeed/control_line.h"
#include "depthfeed/dispatch.h"

namespace corvex {

bool answers_subscription(const L2Payload& payload, FeedLiveness& live) {
  const auto* status = std::get_if<DepthStatusMessage>(&payload);
  if (!status) return false;
  if (!live.live()) {
    live.refused(refusal_reason(status->message));
  } else if (status_names_error(status->message)) {
    live.withdrawn(refusal_reason(status->message));
  } else {
    return false;
  }
  return true;
}

FeedIntake::FeedIntake(std::string symbol, std::shared_ptr<spdlog::logger> log, std::chrono::milliseconds gap_hold,
                       bool top_of_book)
    : log_(log), screen_(std::move(symbol), std::move(log)), guard_(gap_hold), top_of_book_(top_of_book) {}

FeedIntake::Taken FeedIntake::take(std::span<const std::uint8_t> bytes, const char* carrier, FeedLiveness& live,
                                   Clock::time_point now) {
  Taken taken;
  if (const auto asks = live.asks_after_withdrawal(); asks != asks_seen_) {
    // The server withdrew the subscription and was asked again: its book starts afresh.
    asks_seen_ = asks;
    if (!top_of_book_) guard_.await_snapshot();
  }
  auto envelope = decode_l2_envelope(bytes);
  SequenceGuard::Outcome outcome;
  if (!envelope) {
    ++skipped_;
    if (log_) log_->debug("Failed to decode {}: {} ({} skipped)", carrier, text::clean_peer_text(envelope.error()), skipped_);
    const auto seq = l2_envelope_seq(bytes);
    if (!seq) return taken;
    outcome = guard_.skip(*seq, now);
  } else {
    // The screen comes before the order: what it drops (another symbol's snapshot among them)
    // only fills its number, and can neither start the book nor make the rows after it due.
    const std::uint64_t seq = envelope->seq;
    auto screened = screen_.pass(std::move(*envelope), top_of_book_, now);
    if (!screened && screened.error() == FeedScreen::Verdict::Resync) {
      taken.verdict = Verdict::Refused;  // what came before it went on already
      return taken;
    }
    outcome = screened ? guard_.accept(std::move(*screened), now) : guard_.skip(seq, now);
  }
  // Copies and replays count with the screen's drops, on its line.
  for (; replays_told_ < guard_.replays(); ++replays_told_)
    screen_.market().drop("a message numbered at or below the last one applied", now);
  if (outcome.resync) {
    taken.verdict = Verdict::Gap;
    return taken;
  }
  taken.due.reserve(outcome.due.size());
  for (L2Envelope& due : outcome.due) {
    if (answers_subscription(due.payload, live)) continue;
    taken.due.push_back(std::move(due));
  }
  return taken;
}

}  // namespace corvex
