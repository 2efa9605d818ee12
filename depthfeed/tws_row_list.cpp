/*
 * Keeps each side's rows of a TWS-style depth list, at most max_rows long, and turns each
 * positional change into the rows a book keyed by position needs to match it. Insert and Delete
 * shift every later row, so the rows from the change's position to the end are re-emitted as
 * Updates.
 */
#include "depthfeed/tws_row_list.h"

#include <algorithm>

namespace corvex {

namespace {

// Row `i` of the list as the level that a book keyed by position stores at position `i`.
DepthRow at_position(const DepthRow& row, std::size_t i, DepthOperation op) {
  DepthRow out = row;
  out.position = static_cast<std::int32_t>(i);
  out.operation = op;
  return out;
}

void emit_range(const std::vector<DepthRow>& list, std::size_t from, std::size_t to, std::vector<DepthRow>& out) {
  for (std::size_t i = from; i < to; ++i) out.push_back(at_position(list[i], i, DepthOperation::Update));
}

}  // namespace

// A window of at least one row, since with zero every Insert would be dropped.
TwsRowList::TwsRowList(std::size_t max_rows) : max_rows_(std::max<std::size_t>(max_rows, 1)) {}

void TwsRowList::apply(const DepthRow& change, std::vector<DepthRow>& out) {
  if (change.position < 0) return;
  std::vector<DepthRow>& list = change.side == BookSide::Bid ? bids_ : asks_;
  const std::size_t n = list.size();
  // A position past the end clamps to the size: with 3 rows, position 7 gives p = 3, so an Update
  // appends and a Delete is ignored.
  const auto p = std::min(static_cast<std::size_t>(change.position), n);
  switch (change.operation) {
    case DepthOperation::Insert: {
      if (p >= max_rows_) return;  // below the window: TWS shows no such row
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(p), change);
      // The row pushed out of the window is dropped without a Delete.
      if (list.size() > max_rows_) list.pop_back();
      emit_range(list, p, list.size(), out);
      return;
    }
    case DepthOperation::Update: {
      if (p == n) {
        if (p >= max_rows_) return;
        list.push_back(change);
      } else {
        list[p] = change;
      }
      emit_range(list, p, p + 1, out);
      return;
    }
    case DepthOperation::Delete: {
      if (p == n) return;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(p));
      emit_range(list, p, list.size(), out);
      // The vacated last position is deleted: with 4 rows, deleting position 1 emits Updates at 1
      // and 2, then a Delete at 3.
      out.push_back(at_position(change, list.size(), DepthOperation::Delete));
      return;
    }
  }
}

void TwsRowList::clear() {
  bids_.clear();
  asks_.clear();
}

}  // namespace corvex
