/*
 * Tracks one window's page loads: load_begun opens a load, and lost settles it once and picks the
 * next step, which is no pause, a doubling pause, or giving up after three failures in a row.
 */
#include "app/shell/page_loads.h"

#include <algorithm>

namespace corvex::shell {

void PageLoads::load_begun(Clock::time_point now) {
  last_begun_ = now;
  begun_ = true;
  started_ = false;
  settled_ = false;
}

void PageLoads::page_started() {
  if (settled_) return;  // a page already counted as failed does not come back by itself
  started_ = true;
  failed_ = 0;
}

PageLoads::Next PageLoads::lost(Clock::time_point now) {
  if (settled_) return last_;
  settled_ = true;
  if (started_) {
    failed_ = 0;
  } else {
    ++failed_;
  }
  if (failed_ >= kGiveUpAfter) {
    last_ = Next{.give_up = true};
    return last_;
  }
  const bool quick = begun_ && now - last_begun_ < kQuickDeath;
  // From zero the pause goes 1000, 2000, 4000 ms and stops at 30000; a slow death resets it to
  // zero.
  pause_ = quick ? std::clamp(pause_ * 2, std::chrono::milliseconds(kFirstPause), kLongestPause)
                 : std::chrono::milliseconds(0);
  last_ = Next{.pause = pause_};
  return last_;
}

void PageLoads::retry() {
  failed_ = 0;
  pause_ = std::chrono::milliseconds(0);
  settled_ = false;
}

}  // namespace corvex::shell
