#pragma once
// When a window's page is loaded again after it failed, and when it is given up on.
//
// A load fails when it ends without the page having started: its web process ended, the load
// itself failed, or the load finished and the page never said it had started (a script that threw
// while the page was being built leaves a blank window with its process alive). A page that dies
// or fails soon after being loaded waits before the next load, twice as long each time up to a
// cap, so that a broken page never keeps a core busy reloading; after three failed loads in a row
// it is not loaded again until the trader asks. A page that starts ends the run.
#include <chrono>

namespace corvex::shell {

class PageLoads {
 public:
  using Clock = std::chrono::steady_clock;

  // A page lost this soon after its load began counts as a quick death.
  static constexpr auto kQuickDeath = std::chrono::seconds(10);
  static constexpr auto kFirstPause = std::chrono::milliseconds(1000);
  static constexpr auto kLongestPause = std::chrono::milliseconds(30000);
  // Failed loads in a row after which the page is given up on.
  static constexpr int kGiveUpAfter = 3;

  struct Next {
    bool give_up = false;                      // show the message instead of loading again
    std::chrono::milliseconds pause{0};        // else: wait this long, then load again
  };

  // A load of the page begins (the first one, or any later one).
  void load_begun(Clock::time_point now);
  // The page has said it started: the run of failed loads ends.
  void page_started();
  bool started() const { return started_; }
  // The present load has been counted as failed (or the page lost) already.
  bool settled() const { return settled_; }

  // The present page is gone or never came: its load failed when the page had not started yet,
  // else a page that was running was lost. Counted once per load; a second report of the same
  // load (a process that ends after its load was counted as failed) changes nothing but is
  // answered with the same decision.
  Next lost(Clock::time_point now);

  // The trader asked for the page again: a fresh run.
  void retry();

  int failed_in_a_row() const { return failed_; }

 private:
  Clock::time_point last_begun_{};
  bool begun_ = false;
  bool started_ = false;
  bool settled_ = false;
  int failed_ = 0;
  std::chrono::milliseconds pause_{0};
  Next last_{};
};

}  // namespace corvex::shell
