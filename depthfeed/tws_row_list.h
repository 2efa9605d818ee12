#pragma once
// TWS's depth book as TWS keeps it, and its translation for a book keyed by position.
//
// TWS numbers the rows of each side from 0 (the best) and speaks of them as a list: an insert at
// row p puts the new row there and moves the rows from p on one row down, a delete at row p
// removes it and moves the rows below it one row up, an update replaces row p. A book that stores
// a level per position and only overwrites or removes that one position loses levels on every
// insert and keeps stale ones on every delete.
//
// TwsRowList keeps both sides as TWS's lists and answers each change with the rows whose position
// now holds something else: the changed row and every row that moved, each as the level now at
// that position, and a delete for a position that is no longer there. Applied together, as one
// group, they leave a book keyed by position equal to TWS's list.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "depthfeed/records.h"

namespace corvex {

class TwsRowList {
 public:
  // `max_rows`: the rows a side holds, as many as were asked of TWS. A row pushed beyond them
  // falls off, as it falls out of TWS's window.
  explicit TwsRowList(std::size_t max_rows);

  // One change as TWS sent it (position, operation, side). Appends to `out` the position-stable
  // rows that bring a book keyed by position to the new list. A change beyond the end of the list
  // is taken as meant for its end: an insert or update there appends, a delete there removes
  // nothing. A negative position changes nothing.
  void apply(const DepthRow& change, std::vector<DepthRow>& out);

  // Empties both lists (the book is emptied whole, with book_reset()).
  void clear();

  bool empty() const { return bids_.empty() && asks_.empty(); }
  // The rows of one side, best first, as TWS holds them.
  const std::vector<DepthRow>& side(BookSide s) const { return s == BookSide::Bid ? bids_ : asks_; }

 private:
  std::size_t max_rows_;
  std::vector<DepthRow> bids_;
  std::vector<DepthRow> asks_;
};

}  // namespace corvex
