#include "depthfeed/tws_row_list.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "depthfeed/order_book.h"
#include "depthfeed/screened_for_test.h"

namespace corvex {
namespace {

DepthRow change(int position, DepthOperation op, double price, BookSide side = BookSide::Bid) {
  return DepthRow{"ARCA", price, 1, position, side, op};
}

std::vector<double> prices(const SideMap& side) {
  std::vector<double> out;
  side.for_each([&](std::int32_t position, const BookLevel& l) {
    EXPECT_EQ(position, static_cast<std::int32_t>(out.size())) << "a hole in the book";
    out.push_back(l.price);
  });
  return out;
}

// The window TWS keeps: rows pushed below it fall off, rows below it are never added, and what a
// book keyed by position holds follows the list all the way.
TEST(TwsRowList, RowsBelowTheWindowFallOffAndStrayPositionsChangeNothing) {
  using Op = DepthOperation;
  struct Step {
    DepthRow change;
    std::vector<double> bids;
  };
  const Step steps[] = {
      {change(0, Op::Insert, 10), {10}},
      {change(1, Op::Insert, 9), {10, 9}},
      {change(2, Op::Insert, 8), {10, 9, 8}},
      {change(0, Op::Insert, 11), {11, 10, 9}},  // 8 falls out of the three-row window
      {change(3, Op::Insert, 7), {11, 10, 9}},   // below the window
      {change(3, Op::Update, 7), {11, 10, 9}},
      // A hostile position takes no memory: it is the end of the list, here below the window.
      {change(std::numeric_limits<std::int32_t>::max(), Op::Insert, 7), {11, 10, 9}},
      {change(std::numeric_limits<std::int32_t>::max(), Op::Update, 7), {11, 10, 9}},
      {change(-1, Op::Insert, 12), {11, 10, 9}},
      {change(-1, Op::Delete, 0), {11, 10, 9}},
      {change(1, Op::Delete, 0), {11, 9}},
      {change(2, Op::Update, 8.5), {11, 9, 8.5}},  // the end of the list: it joins there
  };
  TwsRowList list(3);
  OrderBook book = new_order_book("X");
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.change.position) + " " + std::to_string(step.change.price));
    std::vector<DepthRow> rows;
    list.apply(step.change, rows);
    for (auto& r : rows) apply_depth_change(book, testing_support::screened(r));
    EXPECT_EQ(prices(book.bids), step.bids);
    EXPECT_EQ(list.side(BookSide::Bid).size(), step.bids.size());
  }

  // Emptied, both lists start afresh: the next insert at row 1 is the first row.
  std::vector<DepthRow> rows;
  list.apply(change(0, Op::Insert, 12, BookSide::Ask), rows);
  list.clear();
  EXPECT_TRUE(list.empty());
  rows.clear();
  list.apply(change(1, Op::Insert, 9.9), rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].position, 0);
}

}  // namespace
}  // namespace corvex
