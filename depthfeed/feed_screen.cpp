/*
 * Decides what a server message does before it reaches the session. check first asks the
 * MarketScreen whether the symbol is the feed's own. It then acts by payload kind: an out-of-range
 * book position gets a WARN and Resync, a print with an insane price or size is dropped and
 * counted through the market screen, and insane snapshot entries are erased in place. admit puts
 * the top-of-book filter in front of check, and pass wraps admit so that a ScreenedMessage is
 * built only when the verdict is Pass.
 */
#include "depthfeed/feed_screen.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "depthfeed/dispatch.h"
#include "depthfeed/records.h"

namespace corvex {

namespace {

// Positions are zero-based. With kMaxBookPositions at 10000, as the tests' messages show, 0 and
// 9999 pass while -1 and 10000 fail.
bool book_position(std::int32_t position) { return position >= 0 && position < kMaxBookPositions; }

const std::string& payload_symbol(const L2Payload& payload) {
  // Relies on every L2Payload alternative having a symbol member; the returned reference lives
  // only as long as the payload.
  return std::visit([](const auto& m) -> const std::string& { return m.symbol; }, payload);
}

}  // namespace

// log_ is declared before market_, so it copies the pointer before market_ moves from it; swapping
// the declarations would leave log_ null.
FeedScreen::FeedScreen(std::string symbol, std::shared_ptr<spdlog::logger> log, std::chrono::milliseconds log_interval)
    : log_(log), market_(std::move(symbol), std::move(log), log_interval) {}

FeedScreen::Verdict FeedScreen::check(L2Payload& payload, Clock::time_point now) {
  // The symbol test comes first, so a message for another symbol is dropped and counted even when
  // its positions are out of range.
  if (!market_.ours(payload_symbol(payload), now)) return Verdict::Drop;
  if (const auto* d = std::get_if<DepthMessage>(&payload)) {
    if (!book_position(d->position)) {
      refuse(fmt::format("a depth row at position {}", d->position));
      return Verdict::Resync;
    }
    // Its price and size are the market screen's, when the row is dispatched: a row it refuses
    // empties its position, since the level the book holds there is no longer the server's.
    return Verdict::Pass;
  }
  if (const auto* t = std::get_if<TradeMessage>(&payload)) {
    if (sane_price(t->price) && sane_size(t->size)) return Verdict::Pass;
    market_.drop(fmt::format("a print with price {} and size {}", t->price, t->size), now);
    return Verdict::Drop;
  }
  if (auto* s = std::get_if<SnapshotMessage>(&payload)) {
    if (s->oversized) {
      refuse(fmt::format("a snapshot of {} entries on one side", s->oversized));
      return Verdict::Resync;
    }
    // All positions on both sides are checked before anything is erased, so a snapshot that ends
    // in Resync is left untouched and adds no drops.
    for (const std::vector<SnapshotEntry>* list : {&s->bids, &s->asks}) {
      for (const SnapshotEntry& e : *list) {
        if (book_position(e.position)) continue;
        refuse(fmt::format("a snapshot with an entry at position {}", e.position));
        return Verdict::Resync;
      }
    }
    for (std::vector<SnapshotEntry>* list : {&s->bids, &s->asks}) {
      std::erase_if(*list, [&](const SnapshotEntry& e) {
        if (sane_price(e.price) && sane_size(e.size)) return false;
        market_.drop(fmt::format("a snapshot entry with price {} and size {}", e.price, e.size), now);
        // Counts the erased entries; the survivors keep their positions and are not renumbered.
        ++s->refused;
        return true;
      });
    }
  }
  return Verdict::Pass;
}

FeedScreen::Verdict FeedScreen::admit(L2Payload& payload, bool top_of_book, Clock::time_point now) {
  // A row or snapshot on a top-of-book feed never reaches check, so it is neither counted nor
  // logged.
  if (top_of_book && is_book_payload(payload)) return Verdict::Drop;
  return check(payload, now);
}

std::expected<ScreenedMessage, FeedScreen::Verdict> FeedScreen::pass(L2Envelope envelope, bool top_of_book,
                                                                    Clock::time_point now) {
  const Verdict verdict = admit(envelope.payload, top_of_book, now);
  if (verdict != Verdict::Pass) return std::unexpected(verdict);
  return ScreenedMessage(std::move(envelope));
}

// Only logs: a refusal is not added to the drop count.
void FeedScreen::refuse(std::string_view what) {
  // No rate limit needed: every refusal ends the connection, and a feed reconnects at most once
  // per its resynchronisation pause.
  if (log_) log_->warn("L2 feed: refused {} (a side holds positions 0 to {} only)", what, kMaxBookPositions - 1);
}

}  // namespace corvex
