/*
 * Checks the order book against its stated rules: rows applied by position on each side, removal
 * from the flat table and from the hash map, best prices, price keys and aggregation. Most tests
 * feed rows through testing_support::screened and apply_depth_change. The best-price and
 * aggregation tests store levels straight into a side, so they can reach prices that are not
 * numbers and extreme or negative sizes. A randomized run then compares the book, step by step,
 * with a plain map-based reference.
 */
#include "depthfeed/order_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "depthfeed/screened_for_test.h"

namespace corvex {
namespace {

// Bounds that price_key and summed sizes saturate to; the NaN and infinities feed the non-number
// and overflow cases.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DepthRow row(BookSide side, DepthOperation op, std::int32_t position, double price, std::int64_t size,
             std::string exchange = "NSDQ") {
  return DepthRow{std::move(exchange), price, size, position, side, op};
}
// Always an Insert. The default exchange differs per side (NSDQ for bids, ARCA for asks), and the
// expected levels below rely on it.
DepthRow bid(std::int32_t position, double price, std::int64_t size, std::string exchange = "NSDQ") {
  return row(BookSide::Bid, DepthOperation::Insert, position, price, size, std::move(exchange));
}
DepthRow ask(std::int32_t position, double price, std::int64_t size, std::string exchange = "ARCA") {
  return row(BookSide::Ask, DepthOperation::Insert, position, price, size, std::move(exchange));
}

// Collects a side into an ordered map, so comparisons do not depend on for_each's order: table
// first, then the hash map in its own unspecified order.
std::map<std::int32_t, BookLevel> contents(const SideMap& side) {
  std::map<std::int32_t, BookLevel> out;
  side.for_each([&](std::int32_t position, const BookLevel& level) { out.emplace(position, level); });
  return out;
}

struct ApplyCase {
  std::string name;
  std::vector<DepthRow> rows;
  std::map<std::int32_t, BookLevel> bids;
  std::map<std::int32_t, BookLevel> asks;
};

TEST(ApplyDepthRow, RowsInsertReplaceAndRemoveByPosition) {
  using Op = DepthOperation;
  const std::vector<ApplyCase> cases = {
      {"update of an empty position creates the level",
       {row(BookSide::Bid, Op::Update, 2, 10.0, 100)},
       {{2, {"NSDQ", 10.0, 100}}},
       {}},
      {"insert onto an occupied position replaces it, other exchange included",
       {bid(0, 10.0, 100, "NSDQ"), bid(0, 10.01, 300, "ARCA")},
       {{0, {"ARCA", 10.01, 300}}},
       {}},
      {"size 0 removes whatever the operation",
       {bid(0, 10.0, 100), bid(1, 9.99, 100), row(BookSide::Bid, Op::Insert, 0, 10.0, 0),
        row(BookSide::Bid, Op::Update, 1, 9.99, 0)},
       {},
       {}},
      {"delete removes the level whatever its size",
       {ask(4, 10.05, 100), row(BookSide::Ask, Op::Delete, 4, 0.0, 777)},
       {},
       {}},
      {"delete of an empty position changes nothing",
       {ask(1, 10.05, 100), row(BookSide::Ask, Op::Delete, 2, 10.05, 100)},
       {},
       {{1, {"ARCA", 10.05, 100}}}},
      {"sides are kept apart at the same position",
       {bid(0, 10.0, 100), ask(0, 10.02, 200)},
       {{0, {"NSDQ", 10.0, 100}}},
       {{0, {"ARCA", 10.02, 200}}}},
      {"positions outside the table behave alike",
       {bid(kMaxBookPositions - 5, 9.0, 10), bid(SideMap::kDenseLimit, 9.5, 20), bid(kMaxBookPositions - 1, 8.0, 30),
        bid(kMaxBookPositions - 5, 9.1, 11), row(BookSide::Bid, Op::Delete, SideMap::kDenseLimit, 0, 0),
        row(BookSide::Bid, Op::Update, SideMap::kDenseLimit + 1, 7.0, 4)},
       {{SideMap::kDenseLimit + 1, {"NSDQ", 7.0, 4}},
        {kMaxBookPositions - 5, {"NSDQ", 9.1, 11}},
        {kMaxBookPositions - 1, {"NSDQ", 8.0, 30}}},
       {}},
  };
  // Each case starts from a fresh book, so no case sees another's levels or row count.
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrderBook book = new_order_book("AAPL");
    const auto created = book.last_update;
    for (const DepthRow& r : c.rows) apply_depth_change(book, testing_support::screened(r));
    EXPECT_EQ(contents(book.bids), c.bids);
    EXPECT_EQ(contents(book.asks), c.asks);
    EXPECT_EQ(book.bids.size(), c.bids.size());
    EXPECT_EQ(book.asks.size(), c.asks.size());
    EXPECT_EQ(book.update_count, c.rows.size()) << "every row counts, also one that changes nothing";
    // steady_clock is monotonic but may return the same tick twice, so only "not earlier than
    // creation" can be required.
    EXPECT_GE(book.last_update, created);
  }
}

TEST(OrderBook, NewBookIsEmptyAndRemoveReturnsTheLevel) {
  OrderBook book = new_order_book("MSFT");
  EXPECT_EQ(book.symbol, "MSFT");
  EXPECT_EQ(book.update_count, 0u);
  EXPECT_TRUE(book.bids.empty());
  EXPECT_EQ(book_best_bid(book), std::nullopt);
  EXPECT_EQ(book_best_ask(book), std::nullopt);
  EXPECT_TRUE(aggregate_levels(book.bids, kNoLevelLimit, true).empty());

  apply_depth_change(book, testing_support::screened(bid(3, 10.0, 100, "EDGX")));
  // 9003 is above kDenseLimit (4096), so this level lives in the hash map and the removals below
  // cover both storage paths.
  apply_depth_change(book, testing_support::screened(bid(9003, 9.0, 50, "BATS")));
  EXPECT_EQ(remove_book_level(book.bids, 3), (BookLevel{"EDGX", 10.0, 100}));
  EXPECT_EQ(remove_book_level(book.bids, 3), std::nullopt);
  EXPECT_EQ(remove_book_level(book.bids, 9003), (BookLevel{"BATS", 9.0, 50}));
  // A position never stored gives nothing, and the side stays as it was.
  EXPECT_EQ(remove_book_level(book.bids, 99999), std::nullopt);
  EXPECT_TRUE(book.bids.empty());
}

TEST(OrderBook, BestPricesScanTheWholeSide) {
  // Stored straight into the sides: the scan stays sound over levels no screened row can make.
  OrderBook book = new_order_book("X");
  // The best bid, 10.04 at 9000, and the level at -2 sit outside the table, so the scan must cover
  // the hash map too. The NaN levels at bid 1 and ask 2 must be passed over, leaving 10.05 as the
  // best ask.
  for (auto r : {bid(0, 10.00, 1), bid(5, 10.03, 1), bid(-2, 10.02, 1), bid(9000, 10.04, 1), bid(1, kNaN, 1),
                 ask(0, 10.06, 1), ask(1, 10.05, 1), ask(7000, 10.07, 1), ask(2, kNaN, 1)})
    (r.side == BookSide::Bid ? book.bids : book.asks).store(r.position, BookLevel{r.exchange, r.price, r.size});
  EXPECT_EQ(book_best_bid(book), 10.04);
  EXPECT_EQ(book_best_ask(book), 10.05);

  // A side holding only prices that are not numbers has no best price.
  OrderBook junk = new_order_book("X");
  junk.bids.store(0, BookLevel{"", kNaN, 1});
  EXPECT_EQ(book_best_bid(junk), std::nullopt);
}

TEST(PriceKey, RoundsTheFloatingPointProductHalfAwayFromZero) {
  // The largest double below 10.00005, whose product with 10000 falls just short of the half.
  const double below_half = std::nextafter(10.00005, 0.0);
  // These preconditions fix what the products really are, so the table tests rounding of the
  // floating-point product, not of the decimal written. For example, 0.00015 gives key 1 because
  // its product is below 1.5, while 0.00025 gives 3, so its product is at least 2.5.
  ASSERT_LT(below_half * 10000.0, 100000.5);
  ASSERT_EQ(10.00005 * 10000.0, 100000.5);
  ASSERT_LT(0.00015 * 10000.0, 1.5) << "0.00015 looks half-way but its product is not";

  const struct {
    double price;
    std::int64_t key;
  } cases[] = {
      {10.0, 100000},   {10.00004, 100000}, {10.00005, 100001}, {below_half, 100000}, {-10.00005, -100001},
      {0.00015, 1},     {0.00025, 3},       {1.00005, 10001},   {0.0, 0},             {-0.0, 0},
      {0.00004, 0},     {kNaN, 0},          {kInf, kMax},       {-kInf, kMin},        {1e300, kMax},
      {-1e300, kMin},   {1e14, 1000000000000000000}, {-1e15, kMin},
  };
  // 1e14 x 10000 = 1e18 still fits in int64, whereas -1e15 x 10000 = -1e19 is below the minimum
  // and saturates to kMin. NaN and both zeros give 0.
  for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << "price " << c.price;
}

struct AggregateCase {
  std::string name;
  std::vector<DepthRow> rows;  // applied in order; the dense table visits positions in ascending order
  std::size_t limit;
  bool descending;
  std::vector<AggregatedLevel> expected;
};

// Merged prices are the first level met in visiting order: positions 0, 1, 2 in the table. In the
// first case, 10.00004 and 10.00001 both give key 100000, so they merge to 150 at 10.00004. In the
// second, 10.00005 and 10.0001 both give key 100001 and merge to 6, while below_half stays alone
// at 100000.
TEST(AggregateLevels, MergesByRoundedPriceSortsAndCuts) {
  const double below_half = std::nextafter(10.00005, 0.0);
  const std::vector<AggregateCase> cases = {
      {"near-equal prices merge, keeping the first price met",
       {bid(0, 10.00004, 100, "A"), bid(1, 10.00001, 50, "B"), bid(2, 9.99, 10, "C")},
       kNoLevelLimit,
       true,
       {{10.00004, 150, {{"A", 100}, {"B", 50}}}, {9.99, 10, {{"C", 10}}}}},
      {"an exact half-way price stays apart from one just below",
       {ask(0, below_half, 1, "A"), ask(1, 10.00005, 2, "B"), ask(2, 10.0001, 4, "C")},
       kNoLevelLimit,
       false,
       {{below_half, 1, {{"A", 1}}}, {10.00005, 6, {{"B", 2}, {"C", 4}}}}},
      {"bids highest first, cut to the limit",
       {bid(0, 10.01, 1), bid(1, 10.03, 2), bid(2, 10.05, 3), bid(3, 10.02, 4), bid(4, 10.04, 5)},
       3,
       true,
       {{10.05, 3, {{"NSDQ", 3}}}, {10.04, 5, {{"NSDQ", 5}}}, {10.03, 2, {{"NSDQ", 2}}}}},
      {"asks lowest first",
       {ask(0, 10.07, 1), ask(1, 10.05, 2), ask(2, 10.06, 3)},
       kNoLevelLimit,
       false,
       {{10.05, 2, {{"ARCA", 2}}}, {10.06, 3, {{"ARCA", 3}}}, {10.07, 1, {{"ARCA", 1}}}}},
      {"limit 0 gives nothing", {bid(0, 10.0, 1)}, 0, true, {}},
      {"a price that is not a number joins key 0; met first it ranks last",
       {bid(0, kNaN, 5, "N"), bid(1, 0.00001, 7, "Z"), bid(2, 10.0, 1, "T"), bid(3, -1.0, 2, "M")},
       kNoLevelLimit,
       true,
       {{10.0, 1, {{"T", 1}}}, {-1.0, 2, {{"M", 2}}}, {kNaN, 12, {{"N", 5}, {"Z", 7}}}}},
      {"met after a real price near zero, it merges without disturbing the order",
       {ask(0, 0.00001, 7, "Z"), ask(1, kNaN, 5, "N"), ask(2, 10.0, 1, "T")},
       kNoLevelLimit,
       false,
       {{0.00001, 12, {{"Z", 7}, {"N", 5}}}, {10.0, 1, {{"T", 1}}}}},
      {"the unranked level is cut first",
       {bid(0, kNaN, 5, "N"), bid(1, 10.0, 1, "T"), bid(2, 11.0, 1, "U")},
       2,
       true,
       {{11.0, 1, {{"U", 1}}}, {10.0, 1, {{"T", 1}}}}},
      {"sizes add up with saturation",
       {bid(0, 10.0, kMax, "A"), bid(1, 10.0, 5, "B"), ask(0, 1.0, 1), bid(2, 9.0, kMin, "C"), bid(3, 9.0, -1, "D")},
       kNoLevelLimit,
       true,
       {{10.0, kMax, {{"A", kMax}, {"B", 5}}}, {9.0, kMin, {{"C", kMin}, {"D", -1}}}}},
      {"levels beyond the table and below zero take part",
       {bid(-1, 10.02, 1, "A"), bid(SideMap::kDenseLimit + 7, 10.03, 2, "B"), bid(0, 10.02, 4, "C")},
       kNoLevelLimit,
       true,
       {{10.03, 2, {{"B", 2}}}, {10.02, 5, {{"C", 4}, {"A", 1}}}}},
  };
  for (const AggregateCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrderBook book = new_order_book("X");
    for (const DepthRow& r : c.rows)
      (r.side == BookSide::Bid ? book.bids : book.asks).store(r.position, BookLevel{r.exchange, r.price, r.size});
    // The side under test is the first row's side, so in the saturation case the ask row only
    // shows that the other side does not leak in.
    const SideMap& side = c.rows.front().side == BookSide::Bid ? book.bids : book.asks;
    const auto got = aggregate_levels(side, c.limit, c.descending);
    // Size is asserted first so the indexing below stays in range.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // NaN never compares equal, even to itself, so a merged level expected to be unranked is
      // checked with isnan.
      if (std::isnan(c.expected[i].price))
        EXPECT_TRUE(std::isnan(got[i].price));
      else
        EXPECT_EQ(got[i].price, c.expected[i].price);
      EXPECT_EQ(got[i].total_size, c.expected[i].total_size);
      EXPECT_EQ(got[i].exchanges, c.expected[i].exchanges);
    }
  }
}

// A plain reference: the book as ordered maps, aggregation by a map from key to level.
struct ReferenceBook {
  std::map<std::int32_t, BookLevel> bids, asks;

  // Same rule as the book: a delete or a size of 0 erases, and anything else overwrites the
  // position.
  void apply(const DepthRow& r) {
    auto& side = r.side == BookSide::Bid ? bids : asks;
    if (r.operation == DepthOperation::Delete || r.size == 0)
      side.erase(r.position);
    else
      side[r.position] = BookLevel{r.exchange, r.price, r.size};
  }

  // The ordered map yields keys ascending, so reversing gives bids highest first. This reference
  // has no saturation and no NaN handling, which the random rows never need: prices stay near 100
  // and sizes at most 2000.
  static std::vector<AggregatedLevel> aggregate(const std::map<std::int32_t, BookLevel>& side, std::size_t limit,
                                                bool descending) {
    std::map<std::int64_t, AggregatedLevel> merged;
    for (const auto& [position, level] : side) {
      const auto key = static_cast<std::int64_t>(std::llround(level.price * 10000.0));
      auto [it, fresh] = merged.try_emplace(key);
      if (fresh) it->second.price = level.price;
      it->second.total_size += level.size;
      it->second.exchanges.emplace_back(level.exchange, level.size);
    }
    std::vector<AggregatedLevel> out;
    for (auto& [key, level] : merged) out.push_back(std::move(level));
    if (descending) std::reverse(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
  }
};

// Exchange pairs follow visiting order, which differs between the book's hash map part and the
// reference's ordered map. Sorting the pairs makes the two comparable.
std::vector<AggregatedLevel> with_sorted_exchanges(std::vector<AggregatedLevel> levels) {
  for (auto& level : levels) std::sort(level.exchanges.begin(), level.exchanges.end());
  return levels;
}

TEST(OrderBook, MatchesAPlainReferenceOnRandomRows) {
  // A fixed seed makes a failing step repeat on every run.
  std::mt19937_64 rng(20240611);
  const std::vector<std::string> exchanges = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};
  for (int round = 0; round < 20; ++round) {
    OrderBook book = new_order_book("X");
    ReferenceBook ref;
    // Positions mostly in the flat table, some outside it; prices on a cent grid, so several positions
    // share a price and merge, and every merged level has one price whatever the visiting order.
    std::uniform_int_distribution<int> pos_pick(0, 99);
    std::uniform_int_distribution<int> op_pick(0, 9);
    std::uniform_int_distribution<int> tick(0, 40);
    std::uniform_int_distribution<int> size_pick(0, 2000);
    std::uniform_int_distribution<std::size_t> ex_pick(0, exchanges.size() - 1);
    std::uniform_int_distribution<std::size_t> limit_pick(0, 45);
    for (int step = 0; step < 2000; ++step) {
      const int p = pos_pick(rng);
      // p below 80 gives table positions 0..59. p in 80..89 gives kMaxBookPositions - p. p in
      // 90..99 gives kDenseLimit + 90..99, which lie beyond the table and go to the hash map.
      const std::int32_t position = p < 80 ? p % 60 : p < 90 ? kMaxBookPositions - p : SideMap::kDenseLimit + p;
      const int o = op_pick(rng);
      const DepthOperation op = o < 4 ? DepthOperation::Insert : o < 8 ? DepthOperation::Update : DepthOperation::Delete;
      const BookSide side = rng() % 2 ? BookSide::Bid : BookSide::Ask;
      // Bids lie at cents 9980 - t and asks at cents 10001 + t, for t in 0..40. For example, t = 5
      // gives a bid near 99.75 and an ask near 100.06, so the two sides never cross.
      const double base = side == BookSide::Bid ? 99.80 : 100.01;
      const int t = tick(rng);
      const DepthRow r{exchanges[ex_pick(rng)], (side == BookSide::Bid ? base * 100 - t : base * 100 + t) / 100.0,
                       size_pick(rng) < 100 ? 0 : size_pick(rng), position, side, op};
      ref.apply(r);
      apply_depth_change(book, testing_support::screened(r));
      ASSERT_EQ(book.update_count, static_cast<std::uint64_t>(step + 1));
      // Full comparisons run at steps 49, 99 and so on, 40 per round, leaving the book to build up
      // between them.
      if (step % 50 != 49) continue;

      ASSERT_EQ(contents(book.bids), ref.bids);
      ASSERT_EQ(contents(book.asks), ref.asks);
      // A limit from 0 to 45 covers both cutting the bids and asking for more levels than exist.
      const std::size_t limit = limit_pick(rng);
      EXPECT_EQ(with_sorted_exchanges(aggregate_levels(book.bids, limit, true)),
                with_sorted_exchanges(ReferenceBook::aggregate(ref.bids, limit, true)));
      EXPECT_EQ(with_sorted_exchanges(aggregate_levels(book.asks, kNoLevelLimit, false)),
                with_sorted_exchanges(ReferenceBook::aggregate(ref.asks, kNoLevelLimit, false)));
      // A plain max or min scan suits the reference, since random rows never carry a price that is
      // not a number.
      const auto ref_best = [](const std::map<std::int32_t, BookLevel>& s, bool highest) -> std::optional<double> {
        if (s.empty()) return std::nullopt;
        double best = s.begin()->second.price;
        for (const auto& [pos, level] : s) best = highest ? std::max(best, level.price) : std::min(best, level.price);
        return best;
      };
      EXPECT_EQ(book_best_bid(book), ref_best(ref.bids, true));
      EXPECT_EQ(book_best_ask(book), ref_best(ref.asks, false));
    }
  }
}

}  // namespace
}  // namespace corvex
