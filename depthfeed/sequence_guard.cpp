#include "depthfeed/sequence_guard.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "depthfeed/dispatch.h"

namespace corvex {
namespace {

// Whether `seq` is the number right after `last`. The largest number has none: a number after it
// lies below it and is a replay, however the sum would wrap.
bool follows(std::uint64_t seq, std::uint64_t last) {
  return last != std::numeric_limits<std::uint64_t>::max() && seq == last + 1;
}

}  // namespace

void SequenceGuard::restart(bool book_from_snapshot) {
  last_ = 0;
  numbered_ = false;
  awaiting_snapshot_ = book_from_snapshot;
  passed_early_.clear();
  early_last_.reset();
  snapshot_wait_.reset();
  held_.clear();
  stale_run_ = 0;
}

void SequenceGuard::await_snapshot() {
  // The numbering goes on: what was applied before stays applied, and nothing older comes back.
  awaiting_snapshot_ = true;
  snapshot_wait_.reset();
  passed_early_.clear();
  early_last_.reset();
}

SequenceGuard::Outcome SequenceGuard::accept(ScreenedMessage message, Clock::time_point now) {
  L2Envelope envelope = std::move(message).take();
  if (awaiting_snapshot_) {
    Outcome out;
    if (numbered_ && envelope.seq <= last_) {
      // Older than what this connection applied before its book was asked for afresh.
      ++replays_;
      return out;
    }
    if (std::holds_alternative<SnapshotMessage>(envelope.payload)) return start(std::move(envelope), now);
    // Data of the subscription (a row, a print, a volume) says the server took it: its book is due
    // within the hold time from then. Its texts (a refusal, the company, the bands) say nothing.
    if (!snapshot_wait_ && answers_with_data(envelope.payload)) snapshot_wait_ = now;
    if (is_book_payload(envelope.payload)) {
      // A row before the book it changes: it waits for the snapshot, no longer than a gap would. A
      // second copy of a waiting one adds nothing.
      if (!held_.try_emplace(envelope.seq, Held{std::move(envelope), now}).second) ++replays_;
      if (held_.size() > kMaxHeldMessages) out.resync = true;
    } else if ((!early_last_ || envelope.seq > *early_last_) && passed_early_.insert(envelope.seq).second) {
      // The tape runs before the book has come, and runs forward only: a print numbered at or
      // below one already passed on is a copy, a replay or older than what is shown.
      early_last_ = envelope.seq;
      out.due.push_back(std::move(envelope));
      if (passed_early_.size() > kMaxHeldMessages) out.resync = true;
    } else {
      ++replays_;
    }
    return out;
  }
  const std::uint64_t seq = envelope.seq;
  return take(seq, std::move(envelope), now);
}

SequenceGuard::Outcome SequenceGuard::skip(std::uint64_t seq, Clock::time_point now) {
  if (awaiting_snapshot_) {
    passed_early_.insert(seq);
    Outcome out;
    out.resync = passed_early_.size() > kMaxHeldMessages;
    return out;
  }
  return take(seq, std::nullopt, now);
}

SequenceGuard::Outcome SequenceGuard::take(std::uint64_t seq, std::optional<L2Envelope> envelope,
                                           Clock::time_point now) {
  Outcome out;
  if (!numbered_ || follows(seq, last_)) {
    stale_run_ = 0;
    numbered_ = true;
    last_ = seq;
    if (envelope) pass_on(std::move(*envelope), out.due);
    release(out.due);
    return out;
  }
  if (seq > last_) {
    stale_run_ = 0;
    // Early: it waits for the ones before it. A second copy of a waiting one adds nothing.
    if (!held_.try_emplace(seq, Held{std::move(envelope), now}).second) ++replays_;
    if (held_.size() > kMaxHeldMessages) out.resync = true;
    return out;
  }
  // At or below the last one passed on: applied already, or older than what was applied. Applying
  // it again would put an old level back over a newer one.
  ++replays_;
  if (++stale_run_ > kMaxStaleRun) out.resync = true;
  return out;
}

SequenceGuard::Outcome SequenceGuard::start(L2Envelope snapshot, Clock::time_point now) {
  (void)now;
  Outcome out;
  awaiting_snapshot_ = false;
  snapshot_wait_.reset();
  const std::uint64_t first = snapshot.seq;
  last_ = first;
  numbered_ = true;
  // What came before the snapshot: its rows are in it; the rest was passed on as it came.
  for (auto it = held_.begin(); it != held_.end() && it->first <= first;) it = held_.erase(it);
  for (const std::uint64_t seq : passed_early_) {
    if (seq > first) held_.try_emplace(seq, Held{std::nullopt, now});
  }
  passed_early_.clear();
  out.due.push_back(std::move(snapshot));
  release(out.due);
  return out;
}

void SequenceGuard::pass_on(L2Envelope envelope, std::vector<L2Envelope>& due) {
  // Behind the snapshot, a print older than one the tape showed while the book was awaited: the
  // tape never runs backwards. Its number is filled all the same.
  if (early_last_ && envelope.seq < *early_last_ && !is_book_payload(envelope.payload)) {
    ++replays_;
    return;
  }
  due.push_back(std::move(envelope));
}

void SequenceGuard::release(std::vector<L2Envelope>& due) {
  for (auto it = held_.begin(); it != held_.end() && (it->first <= last_ || follows(it->first, last_));
       it = held_.erase(it)) {
    if (it->first <= last_) continue;  // passed on already by another copy
    last_ = it->first;
    if (it->second.envelope) pass_on(std::move(*it->second.envelope), due);
  }
}

std::optional<SequenceGuard::Clock::time_point> SequenceGuard::deadline() const {
  if (held_.empty() && !snapshot_wait_) return std::nullopt;
  // Every held message waits for the same gap (or for the snapshot); the first to arrive started
  // the clock, and so did the first message of any kind while the snapshot is awaited.
  std::optional<Clock::time_point> first = snapshot_wait_;
  for (const auto& [seq, h] : held_) first = first ? std::min(*first, h.arrived) : h.arrived;
  return *first + hold_;
}

bool SequenceGuard::lost(Clock::time_point now) const {
  const auto at = deadline();
  return at && now >= *at;
}

std::optional<std::uint64_t> SequenceGuard::first_held() const {
  if (held_.empty()) return std::nullopt;
  return held_.begin()->first;
}

}  // namespace corvex
