/*
 * Checks each market-data value a source hands in against the shared price, size, position and
 * symbol rules, and wraps what passes in Screened, whose constructor runs the clean_texts overload
 * for that kind. Refused values, and refused entries inside a group or ladder, go to drop, which
 * counts them in drops_ under mutex_ and leaves to DropCount when the WARN line is written. sound
 * is the one row rule behind row, group, positions and passes, so changing it changes all four.
 * The broker forms check the symbol through ours, which counts a mismatch as a drop; is_symbol
 * only compares.
 */
#include "depthfeed/market_screen.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>

#include "core/text/peer_text.h"

namespace corvex {

namespace {

// Folds only ASCII letters, so "aapl" matches "AAPL" while other bytes must be identical;
// ranges::equal also needs equal lengths, so a prefix never matches.
bool same_symbol(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The upper bound is exclusive: 0 up to kMaxBookPositions - 1 pass, while -1 and kMaxBookPositions
// are refused.
bool book_position(std::int32_t position) { return position >= 0 && position < kMaxBookPositions; }

// Only numeric fields go into the drop text, so none of the row's source text reaches the log
// through it.
std::string row_text(const DepthRow& r) {
  return fmt::format("a depth row with price {} and size {} at position {}", r.price, r.size, r.position);
}

// A band of 0 says the source has none on that side.
bool sane_band(double band) { return band == 0.0 || sane_price(band); }

}  // namespace

// A row's exchange is its only source text; the overloads below exist so that every kind a screen
// passes has one.
void clean_texts(DepthRow& row) { row.exchange = text::clean_peer_text(row.exchange); }
void clean_texts(DepthGroup& group) {
  for (DepthRow& r : group.rows) clean_texts(r);
}
void clean_texts(DepthChange& change) {
  // Cleans whichever alternative the change holds, through the overload for that alternative.
  std::visit([](auto& c) { clean_texts(c); }, change);
}
void clean_texts(TradePrint& print) {
  print.time = text::clean_peer_text(print.time);
  print.exchange = text::clean_peer_text(print.exchange);
}
// Volumes and bands carry no text, so these do nothing; they exist so that Screened of those kinds
// can be built.
void clean_texts(RtVolumeUpdate&) {}
void clean_texts(LuldBands&) {}
void clean_texts(BrokerLadder& ladder) {
  // Both sides, every level, every exchange entry of each level.
  for (std::vector<DepthLevel>* side : {&ladder.bids, &ladder.asks})
    for (DepthLevel& l : *side)
      for (DepthExchange& e : l.exchanges) e.exchange = text::clean_peer_text(e.exchange);
}
void clean_texts(BrokerEvent::Trade& trade) {
  trade.symbol = text::clean_peer_text(trade.symbol);
  trade.exchange = text::clean_peer_text(trade.exchange);
}

MarketScreen::MarketScreen(std::string symbol, std::shared_ptr<spdlog::logger> log,
                           std::chrono::milliseconds log_interval)
    : symbol_(std::move(symbol)), log_(std::move(log)), drops_(log_interval) {}

bool MarketScreen::is_symbol(std::string_view symbol) const { return same_symbol(symbol, symbol_); }

// The refused symbol is the source's text, so it is cleaned and cut to 40 before it goes into the
// drop line.
bool MarketScreen::ours(std::string_view symbol, Clock::time_point now) {
  if (is_symbol(symbol)) return true;
  drop(fmt::format("a message for {} on the {} feed", text::clean_peer_text(symbol, 40), symbol_), now);
  return false;
}

bool MarketScreen::sound(const DepthRow& row) const {
  if (!book_position(row.position)) return false;
  const bool deletes = row.operation == DepthOperation::Delete;
  // A delete may carry price 0 (a Delete at price 0, size 0 passes), but any other operation at 0
  // fails sane_price; the size rule holds for deletes too.
  return (sane_price(row.price) || (deletes && row.price == 0.0)) && sane_size(row.size);
}

std::optional<Screened<DepthChange>> MarketScreen::row(DepthRow row, Clock::time_point now) {
  // row is moved only on success, so row_text below still reads the caller's values when it is
  // refused.
  if (sound(row)) return Screened<DepthChange>(DepthChange(std::move(row)));
  drop(row_text(row), now);
  return std::nullopt;
}

Screened<DepthChange> MarketScreen::group(DepthGroup group, Clock::time_point now) {
  // erase_if keeps the order of the remaining rows and leaves reset_book alone; a group always
  // comes back, even with every row removed.
  std::erase_if(group.rows, [&](const DepthRow& r) {
    if (sound(r)) return false;
    drop(row_text(r), now);
    return true;
  });
  return Screened<DepthChange>(DepthChange(std::move(group)));
}

MarketScreen::PositionRows MarketScreen::positions(std::vector<DepthRow> rows, Clock::time_point now) {
  PositionRows out;
  // Sound rows set data; a row at a position no book holds is dropped outright; any other refused
  // row becomes a Delete of its position with empty exchange, price 0 and size 0, which itself
  // passes sound. Example: rows at 0 (good), 1 (price -5), 2 (good) give three rows with the
  // middle one turned into a delete.
  std::erase_if(rows, [&](DepthRow& r) {
    if (sound(r)) {
      out.data = true;
      return false;
    }
    if (!book_position(r.position)) {
      drop(row_text(r), now);
      return true;
    }
    drop(row_text(r) + " (the position is emptied)", now);
    r = DepthRow{.exchange = {}, .price = 0.0, .size = 0, .position = r.position, .side = r.side,
                 .operation = DepthOperation::Delete};
    return false;
  });
  // One row goes out as a single change, several as a group that does not reset the book, none
  // leaves change empty.
  if (rows.size() == 1) {
    out.change = Screened<DepthChange>(DepthChange(std::move(rows.front())));
  } else if (!rows.empty()) {
    out.change = Screened<DepthChange>(DepthChange(DepthGroup{.reset_book = false, .rows = std::move(rows)}));
  }
  return out;
}

std::optional<Screened<TradePrint>> MarketScreen::print(TradePrint print, Clock::time_point now) {
  if (sane_price(print.price) && sane_size(print.size)) return Screened<TradePrint>(std::move(print));
  drop(fmt::format("a print with price {} and size {}", print.price, print.size), now);
  return std::nullopt;
}

std::optional<Screened<TradePrint>> MarketScreen::print(std::expected<TradePrint, std::string> print,
                                                       Clock::time_point now) {
  // this-> reaches the member, which the parameter named print hides.
  if (print) return this->print(std::move(*print), now);
  drop(print.error(), now);
  return std::nullopt;
}

std::optional<Screened<RtVolumeUpdate>> MarketScreen::volume(RtVolumeUpdate update, Clock::time_point now) {
  if (sane_size(update.total_volume) && (update.vwap == 0.0 || sane_price(update.vwap)))
    return Screened<RtVolumeUpdate>(update);
  drop(fmt::format("a volume of {} with VWAP {}", update.total_volume, update.vwap), now);
  return std::nullopt;
}

std::optional<Screened<LuldBands>> MarketScreen::bands(LuldBands bands, Clock::time_point now) {
  if (sane_band(bands.limit_up) && sane_band(bands.limit_down)) return Screened<LuldBands>(bands);
  drop(fmt::format("price bands {} / {}", bands.limit_up, bands.limit_down), now);
  return std::nullopt;
}

std::optional<Screened<BrokerLadder>> MarketScreen::ladder(BrokerEvent::Depth depth, Clock::time_point now) {
  if (!ours(depth.symbol, now)) return std::nullopt;
  // Taken before filtering so that data can tell a book the broker sent empty from one emptied by
  // refusals.
  const bool sent_levels = !depth.bids.empty() || !depth.asks.empty();
  for (std::vector<DepthLevel>* side : {&depth.bids, &depth.asks}) {
    std::erase_if(*side, [&](DepthLevel& l) {
      // A bad level goes whole, its exchange entries with it; a good level loses only its bad
      // entries and stays even when all of them go.
      if (!sane_price(l.price) || !sane_size(l.size)) {
        drop(fmt::format("a ladder level with price {} and size {}", l.price, l.size), now);
        return true;
      }
      std::erase_if(l.exchanges, [&](const DepthExchange& e) {
        if (sane_size(e.size)) return false;
        drop(fmt::format("a ladder entry with size {}", e.size), now);
        return true;
      });
      return false;
    });
  }
  // False only when the broker sent levels and every one was refused.
  const bool data = !sent_levels || !depth.bids.empty() || !depth.asks.empty();
  return Screened<BrokerLadder>(BrokerLadder{std::move(depth.bids), std::move(depth.asks), data});
}

std::optional<Screened<BrokerEvent::Trade>> MarketScreen::print(BrokerEvent::Trade trade, Clock::time_point now) {
  // The symbol is checked first, so another symbol's trade counts as one drop and is never also
  // judged on its price.
  if (!ours(trade.symbol, now)) return std::nullopt;
  if (sane_price(trade.price) && sane_size(trade.size)) return Screened<BrokerEvent::Trade>(std::move(trade));
  drop(fmt::format("a print with price {} and size {}", trade.price, trade.size), now);
  return std::nullopt;
}

std::uint64_t MarketScreen::dropped() const {
  // drops_ is shared by every task using this screen, so reading it takes the same lock that drop
  // takes.
  std::lock_guard lock(mutex_);
  return drops_.dropped();
}

void MarketScreen::drop(std::string_view what, Clock::time_point now) {
  // The lock covers both the count and the decision of when the WARN line is due.
  std::lock_guard lock(mutex_);
  drops_.drop(log_.get(), "L2 feed", what, now);
}

}  // namespace corvex
