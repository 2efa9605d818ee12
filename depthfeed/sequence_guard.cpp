#include "depthfeed/sequence_guard.h"

#include <algorithm>
#include <utility>

namespace corvex {

void SequenceGuard::restart() {
  last_ = 0;
  held_.clear();
}

SequenceGuard::Outcome SequenceGuard::accept(L2Envelope envelope, Clock::time_point now) {
  Outcome out;
  const std::uint64_t seq = envelope.seq;
  if (last_ == 0 || seq == last_ + 1) {
    last_ = seq;
    out.due.push_back(std::move(envelope));
    release(out.due);
    return out;
  }
  if (seq > last_) {
    // Early: it waits for the ones before it. A second copy of a waiting one adds nothing.
    held_.try_emplace(seq, Held{std::move(envelope), now});
    if (held_.size() > kMaxHeldMessages) out.resync = true;
    return out;
  }
  // At or below the last one passed on: no message that waits for a gap, so it is passed on as it
  // comes. With nothing waiting, the numbering goes on from it (a server that numbers afresh).
  if (held_.empty()) last_ = seq;
  out.due.push_back(std::move(envelope));
  return out;
}

void SequenceGuard::release(std::vector<L2Envelope>& due) {
  for (auto it = held_.begin(); it != held_.end() && it->first <= last_ + 1; it = held_.erase(it)) {
    if (it->first <= last_) continue;  // passed on already by another copy
    last_ = it->first;
    due.push_back(std::move(it->second.envelope));
  }
}

std::optional<SequenceGuard::Clock::time_point> SequenceGuard::deadline() const {
  if (held_.empty()) return std::nullopt;
  // Every held message waits for the same gap; the first to arrive started the clock.
  Clock::time_point first = held_.begin()->second.arrived;
  for (const auto& [seq, h] : held_) first = std::min(first, h.arrived);
  return first + hold_;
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
