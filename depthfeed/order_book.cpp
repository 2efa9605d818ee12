/*
 * Keeps one instrument's bid and ask levels by position, and derives best prices and price-merged
 * views from them. SideMap stores positions below kDenseLimit in a vector of slots, with
 * dense_count_ tracking the used ones, and all other positions in sparse_. Changes arrive as
 * screened single rows or groups. Each applied row stores or deletes one position and stamps
 * last_update and update_count, and a group may first rebuild the book empty. aggregate_levels
 * keys every level by price_key, sorts the keys, and merges each run of equal keys into one
 * AggregatedLevel with per-exchange sizes.
 */
#include "depthfeed/order_book.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvex {

void SideMap::store(std::int32_t position, BookLevel level) {
  // Positions in [0, kDenseLimit) index the vector, which grows to position + 1 and never shrinks;
  // negative or larger positions go to the map. Storing over a used slot replaces the level
  // without counting it twice.
  if (position >= 0 && position < kDenseLimit) {
    const auto i = static_cast<std::size_t>(position);
    if (i >= dense_.size()) dense_.resize(i + 1);
    Slot& slot = dense_[i];
    if (!slot.used) {
      slot.used = true;
      ++dense_count_;
    }
    slot.level = std::move(level);
    return;
  }
  sparse_.insert_or_assign(position, std::move(level));
}

std::optional<BookLevel> SideMap::remove(std::int32_t position) {
  if (position >= 0 && position < kDenseLimit) {
    const auto i = static_cast<std::size_t>(position);
    if (i >= dense_.size() || !dense_[i].used) return std::nullopt;
    // The slot is only marked unused: its level is moved out and the vector keeps its length.
    dense_[i].used = false;
    --dense_count_;
    return std::move(dense_[i].level);
  }
  auto it = sparse_.find(position);
  if (it == sparse_.end()) return std::nullopt;
  std::optional<BookLevel> out(std::move(it->second));
  sparse_.erase(it);
  return out;
}

const BookLevel* SideMap::find(std::int32_t position) const {
  if (position >= 0 && position < kDenseLimit) {
    const auto i = static_cast<std::size_t>(position);
    return i < dense_.size() && dense_[i].used ? &dense_[i].level : nullptr;
  }
  auto it = sparse_.find(position);
  return it == sparse_.end() ? nullptr : &it->second;
}

OrderBook new_order_book(std::string symbol) {
  OrderBook book;
  book.symbol = std::move(symbol);
  // Every other member keeps its default, and last_update starts at creation time.
  book.last_update = std::chrono::steady_clock::now();
  return book;
}

std::optional<BookLevel> remove_book_level(SideMap& side, std::int32_t position) { return side.remove(position); }

namespace {

void apply_depth_row(OrderBook& book, DepthRow row, std::chrono::steady_clock::time_point now) {
  SideMap& side = row.side == BookSide::Bid ? book.bids : book.asks;
  // A Delete, or any operation with size 0, removes the position, and removing an absent position
  // changes nothing. The update is counted either way.
  if (row.operation != DepthOperation::Delete && row.size != 0)
    side.store(row.position, BookLevel{std::move(row.exchange), row.price, row.size});
  else
    side.remove(row.position);
  book.last_update = now;
  ++book.update_count;
}

}  // namespace

bool apply_depth_change(OrderBook& book, Screened<DepthChange> screened, std::chrono::steady_clock::time_point now) {
  DepthChange change = std::move(screened).take();
  if (auto* row = std::get_if<DepthRow>(&change)) {
    apply_depth_row(book, std::move(*row), now);
    // A single row never resets the book.
    return false;
  }
  DepthGroup& group = std::get<DepthGroup>(change);
  if (group.reset_book) {
    // The reset replaces the whole book, keeping only the symbol, before the group's rows run, so
    // those rows rebuild it from empty. The returned flag tells the caller the book was emptied.
    book = new_order_book(std::move(book.symbol));
    book.last_update = now;
  }
  for (DepthRow& row : group.rows) apply_depth_row(book, std::move(row), now);
  return group.reset_book;
}

bool apply_depth_change(OrderBook& book, Screened<DepthChange> change) {
  return apply_depth_change(book, std::move(change), std::chrono::steady_clock::now());
}

bool apply_depth_changes(OrderBook& book, std::span<Screened<DepthChange>> changes,
                         std::chrono::steady_clock::time_point now) {
  bool emptied = false;
  // Changes apply in order, and the result is true if any one of them reset the book.
  for (Screened<DepthChange>& change : changes) emptied |= apply_depth_change(book, std::move(change), now);
  return emptied;
}

namespace {

template <class Better>
std::optional<double> best_price(const SideMap& side, Better better) {
  std::optional<double> best;
  side.for_each([&](std::int32_t, const BookLevel& level) {
    // NaN prices are skipped. The strict comparison keeps the first of several equal best prices,
    // and an empty or all-NaN side yields no value.
    if (std::isnan(level.price)) return;
    if (!best || better(level.price, *best)) best = level.price;
  });
  return best;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // On overflow the sum sticks at the limit in the direction of b, so adding 1 to the int64
  // maximum stays at the maximum.
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

struct KeyedLevel {
  std::int64_t key;
  std::uint32_t order;  // when the level was met, so equal keys keep the visiting order
  const BookLevel* level;
};

bool key_order_less(const KeyedLevel& a, const KeyedLevel& b) {
  return a.key != b.key ? a.key < b.key : a.order < b.order;
}

// Sorts by (key, order). Books usually arrive with positions in price order, so the visiting order is
// often already ascending (asks) or descending (bids): both are handled without a full sort.
void sort_by_key(std::vector<KeyedLevel>& items) {
  const auto n = items.size();
  bool ascending = true;
  bool descending = true;
  // One pass checks whether the keys never fall or never rise. Keys 5,3,3,1 with orders 0..3 are
  // descending: reversal gives 1,3(2),3(1),5, and the run fix restores 1,3(1),3(2),5.
  for (std::size_t i = 1; i < n && (ascending || descending); ++i) {
    if (items[i].key < items[i - 1].key) ascending = false;
    if (items[i].key > items[i - 1].key) descending = false;
  }
  if (ascending) return;  // equal keys are already in visiting order
  if (descending) {
    std::reverse(items.begin(), items.end());
    // Reversal flipped each run of equal keys; put each back into visiting order.
    for (std::size_t s = 0; s < n;) {
      std::size_t e = s + 1;
      while (e < n && items[e].key == items[s].key) ++e;
      std::reverse(items.begin() + static_cast<std::ptrdiff_t>(s), items.begin() + static_cast<std::ptrdiff_t>(e));
      s = e;
    }
    return;
  }
  // Ties break on order, so std::sort gives the result a stable sort would.
  std::sort(items.begin(), items.end(), key_order_less);
}

AggregatedLevel merge_run(const KeyedLevel* first, const KeyedLevel* last) {
  AggregatedLevel out;
  out.price = first->level->price;  // the first level met for the key
  out.exchanges.reserve(static_cast<std::size_t>(last - first));
  for (const KeyedLevel* it = first; it != last; ++it) {
    // The total saturates instead of overflowing, and every contributing level is listed with its
    // exchange and size, in run order.
    out.total_size = saturating_add(out.total_size, it->level->size);
    out.exchanges.emplace_back(it->level->exchange, it->level->size);
  }
  return out;
}

}  // namespace

std::optional<double> book_best_bid(const OrderBook& book) {
  return best_price(book.bids, [](double p, double best) { return p > best; });
}

std::optional<double> book_best_ask(const OrderBook& book) {
  return best_price(book.asks, [](double p, double best) { return p < best; });
}

std::int64_t price_key(double price) {
  // Keys are ten-thousandths, so 101.25 gives 1012500, and 0.00005 gives 1 because 0.5 rounds away
  // from zero. NaN maps to 0, and values beyond the int64 range clamp to its ends.
  const double scaled = std::round(price * 10000.0);  // std::round takes halves away from zero
  if (std::isnan(scaled)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (scaled >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::vector<AggregatedLevel> aggregate_levels(const SideMap& side, std::size_t limit, bool descending) {
  std::vector<AggregatedLevel> out;
  // A zero limit or an empty side returns at once, without touching the scratch vector.
  if (limit == 0 || side.empty()) return out;

  // Scratch space reused between calls on the same thread: aggregation runs on every emission.
  thread_local std::vector<KeyedLevel> items;
  items.clear();
  items.reserve(side.size());
  std::uint32_t order = 0;
  side.for_each([&](std::int32_t, const BookLevel& level) {
    // The pointers refer into side, so items holds meaningful entries only during this call.
    items.push_back(KeyedLevel{price_key(level.price), order++, &level});
  });
  sort_by_key(items);

  // Runs of equal keys are the merged levels, already in price order: the key grows with the price,
  // so distinct keys never disagree with their prices. Only a merged level whose first price is not a
  // number has no rank; it is held back and placed last.
  const KeyedLevel* begin = items.data();
  const KeyedLevel* end = begin + items.size();
  // Every NaN price keys to 0, and sorting gathers each key into a single run, so at most one run
  // can start with NaN; these two pointers hold it.
  const KeyedLevel* unranked_first = nullptr;
  const KeyedLevel* unranked_last = nullptr;
  out.reserve(std::min(limit, items.size()));

  auto take = [&](const KeyedLevel* first, const KeyedLevel* last) {
    if (std::isnan(first->level->price)) {
      unranked_first = first;
      unranked_last = last;
      return;
    }
    out.push_back(merge_run(first, last));
  };

  // Descending output walks the sorted runs from the end, ascending output from the start. A
  // held-back run adds nothing to out, so the walk can still collect limit ranked runs.
  if (descending) {
    const KeyedLevel* run_end = end;
    while (run_end != begin && out.size() < limit) {
      const KeyedLevel* run_begin = run_end - 1;
      while (run_begin != begin && (run_begin - 1)->key == run_begin->key) --run_begin;
      take(run_begin, run_end);
      run_end = run_begin;
    }
  } else {
    const KeyedLevel* run_begin = begin;
    while (run_begin != end && out.size() < limit) {
      const KeyedLevel* run_end = run_begin + 1;
      while (run_end != end && run_end->key == run_begin->key) ++run_end;
      take(run_begin, run_end);
      run_begin = run_end;
    }
  }
  // The unranked run goes last, and only if room is left under limit.
  if (unranked_first && out.size() < limit) out.push_back(merge_run(unranked_first, unranked_last));
  return out;
}

}  // namespace corvex
