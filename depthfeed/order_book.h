#pragma once

// The level-2 book of the active symbol, as the feed reports it: one level per side and book position,
// each carrying the exchange that shows it, its price and its size. Rows are applied one at a time as
// they arrive; for display each side is merged by price into aggregated levels.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "depthfeed/aggregated_level.h"
#include "depthfeed/market_screen.h"
#include "depthfeed/records.h"

namespace corvex {

struct BookLevel {
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;  // never 0 in a stored level

  friend bool operator==(const BookLevel&, const BookLevel&) = default;
};

// One side of the book: position -> level, at most one level per position.
//
// Feeds number positions from 0 upwards, so positions below kDenseLimit live in a flat table indexed
// by position (one array access per row, no allocation once the table has grown); any other position
// (negative, or beyond the table) goes to a hash map, so a stray number cannot blow up memory.
class SideMap {
 public:
  static constexpr std::int32_t kDenseLimit = 4096;

  // Stores the level under the position, replacing whatever was there.
  void store(std::int32_t position, BookLevel level);
  // Removes and returns the level under the position; nothing when there is none.
  std::optional<BookLevel> remove(std::int32_t position);
  const BookLevel* find(std::int32_t position) const;

  std::size_t size() const { return dense_count_ + sparse_.size(); }
  bool empty() const { return size() == 0; }

  // Visits every level as f(position, level): table positions in ascending order, then the others.
  template <class F>
  void for_each(F&& f) const {
    if (dense_count_) {
      for (std::size_t i = 0; i < dense_.size(); ++i)
        if (dense_[i].used) f(static_cast<std::int32_t>(i), dense_[i].level);
    }
    for (const auto& [position, level] : sparse_) f(position, level);
  }

 private:
  struct Slot {
    BookLevel level;
    bool used = false;
  };
  std::vector<Slot> dense_;
  std::size_t dense_count_ = 0;
  std::unordered_map<std::int32_t, BookLevel> sparse_;
};

struct OrderBook {
  std::string symbol;  // empty in the book made at application start
  std::chrono::steady_clock::time_point last_update;
  SideMap bids;
  SideMap asks;
  std::uint64_t update_count = 0;  // rows applied since the book was created
};

OrderBook new_order_book(std::string symbol);

// The book takes only screened changes (market_screen.h): whatever the source, no value the screen
// refuses can reach it.
//
// A row: insert and update store the row's level at its position (an update of an empty position
// creates it, an insert onto an occupied one replaces it); delete, or any row of size 0, removes
// the level. Every row counts, also one that changes nothing. A group: its rows in their order,
// after emptying the book when the group says so (the book keeps its symbol, its row count starts
// again from 0). True when the book was emptied: whoever keeps figures over the book starts them
// afresh with it. `now` becomes the book's last_update (the overload without it reads the clock).
bool apply_depth_change(OrderBook& book, Screened<DepthChange> change);
bool apply_depth_change(OrderBook& book, Screened<DepthChange> change, std::chrono::steady_clock::time_point now);

// The changes in their order, all at the time `now` (one clock read for a batch that arrived
// together; values are moved out). True when any of them emptied the book.
bool apply_depth_changes(OrderBook& book, std::span<Screened<DepthChange>> changes,
                         std::chrono::steady_clock::time_point now);

std::optional<BookLevel> remove_book_level(SideMap& side, std::int32_t position);

// Highest bid / lowest ask price over the whole side; nothing for an empty side. Levels whose price is
// not a number are passed over: they have no place in an ordering, and letting one through would
// make the answer depend on the order the levels happen to be visited in.
std::optional<double> book_best_bid(const OrderBook& book);
std::optional<double> book_best_ask(const OrderBook& book);

// The key under which levels merge: price x 10000 rounded half away from zero, saturated to the
// signed 64-bit range; a price that is not a number gives 0.
std::int64_t price_key(double price);

inline constexpr std::size_t kNoLevelLimit = std::numeric_limits<std::size_t>::max();

// Merges the side by price key and sorts the merged levels best first (`descending` for bids), keeping
// the first `limit`. A merged level carries the price of the first level met for its key, the
// saturated sum of the sizes and one (exchange, size) pair per merged level. A merged level whose
// price is not a number has no rank: it follows all the others.
std::vector<AggregatedLevel> aggregate_levels(const SideMap& side, std::size_t limit, bool descending);

}  // namespace corvex
