#pragma once
// What a feed of the market-data server lets through to its session: only messages for the
// session's own symbol (compared without regard to ASCII case), and only prints whose prices and
// sizes a tape can show. A snapshot loses its insane entries and keeps the rest. A row's price and
// size are screened when it is dispatched, where a row the screen refuses empties its position. Every drop is counted; the WARN line that tells of drops comes at most once per
// `log_interval`, with the count of those it did not name.
//
// The value rules, the count and the WARN line are the session's MarketScreen (market_screen.h),
// which also seals every record the feed hands on; this adds what only the server's messages need.
//
// A book has at most kMaxBookPositions positions a side: a row or snapshot entry at a position
// outside them, or a snapshot with more entries on a side, is refused with a WARN and the feed
// resynchronised (Verdict::Resync), since the book it belongs to is then incomplete.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "depthfeed/envelope.h"
#include "depthfeed/market_screen.h"
#include "depthfeed/records.h"

namespace corvex {

class FeedScreen;

// A server message the feed's screen let through: for the session's symbol, its book positions
// inside the book, a snapshot without its insane entries. Only FeedScreen::pass makes one, and the
// sequence guard orders nothing else: no message can start a book, change it or take a number in
// its order before the screen has seen it, whichever carrier brought it.
class ScreenedMessage {
 public:
  std::uint64_t seq() const { return envelope_.seq; }
  const L2Payload& payload() const { return envelope_.payload; }
  L2Envelope take() && { return std::move(envelope_); }

 private:
  friend class FeedScreen;
  explicit ScreenedMessage(L2Envelope envelope) : envelope_(std::move(envelope)) {}
  L2Envelope envelope_;
};

class FeedScreen {
 public:
  using Clock = std::chrono::steady_clock;

  // What becomes of one message. Resync: the message is refused and the book it belongs to can no
  // longer be trusted; the feed fetches a fresh book (a check that finds a message it cannot
  // apply safely answers so).
  enum class Verdict { Pass, Drop, Resync };

  FeedScreen(std::string symbol, std::shared_ptr<spdlog::logger> log,
             std::chrono::milliseconds log_interval = std::chrono::seconds(1));

  Verdict check(L2Payload& payload, Clock::time_point now = Clock::now());

  // A message that is due on a feed of the whole book (check()) or of its top only, which has no
  // reader for rows and snapshots and drops them unseen and uncounted.
  Verdict admit(L2Payload& payload, bool top_of_book, Clock::time_point now = Clock::now());

  // admit() of the whole message: the message as the screen passes it, or why it does not (Drop or
  // Resync).
  std::expected<ScreenedMessage, Verdict> pass(L2Envelope envelope, bool top_of_book,
                                               Clock::time_point now = Clock::now());

  std::uint64_t dropped() const { return market_.dropped(); }

  // The screen that seals what this feed hands on.
  MarketScreen& market() { return market_; }

 private:
  void refuse(std::string_view what);

  std::shared_ptr<spdlog::logger> log_;
  MarketScreen market_;
};

}  // namespace corvex
