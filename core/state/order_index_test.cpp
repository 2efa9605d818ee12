#include "core/state/order_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace corvex {
namespace {

Order keyed(std::optional<std::string> chain, std::optional<std::string> id, int version) {
  Order o;
  o.orderChainId = std::move(chain);
  o.orderId = std::move(id);
  o.version = version;
  return o;
}

// The merge as it reads: the first order of the key is replaced, else the update joins the end.
void merge_by_scanning(std::vector<Order>& list, const Order& update) {
  const auto key = order_list_key(update);
  auto same = key ? std::find_if(list.begin(), list.end(), [&](const Order& o) { return order_list_key(o) == key; })
                  : list.end();
  if (same != list.end())
    *same = update;
  else
    list.push_back(update);
}

// Updates merged through the index give the list a scan gives, whatever is done to the list between
// them: reordered, cut short, emptied or copied into another state behind the index's back; put in
// whole (another list of the same length, in the same storage) or changed in place, with the
// index told, as the state tells it.
TEST(OrderIndex, MergesAsAScanDoesWhateverHappensToTheListMeanwhile) {
  std::mt19937 rng(7);
  std::vector<Order> indexed;
  std::vector<Order> scanned;
  OrderIndex index;
  auto random_update = [&] {
    const int n = static_cast<int>(rng() % 60);
    switch (rng() % 4) {
      case 0: return keyed(std::nullopt, std::nullopt, n);                      // no key: always joins
      case 1: return keyed(std::nullopt, "id-" + std::to_string(n), n);          // known by its id
      case 2: return keyed("", "id-" + std::to_string(n), n);                    // an empty chain counts as none
      default: return keyed("chain-" + std::to_string(n), "x" + std::to_string(n), n);
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const int what = static_cast<int>(rng() % 100);
    if (what < 85) {
      const Order u = random_update();
      (void)index.merge(indexed, u);
      merge_by_scanning(scanned, u);
    } else if (what < 88) {
      std::reverse(indexed.begin(), indexed.end());
      std::reverse(scanned.begin(), scanned.end());
    } else if (what < 91) {
      // Another list of the same length copied into the same storage.
      std::vector<Order> other;
      for (std::size_t i = 0; i < indexed.size(); ++i) other.push_back(random_update());
      indexed.assign(other.begin(), other.end());
      scanned = other;
      index.forget();
    } else if (what < 94 && !indexed.empty()) {
      const auto keep = rng() % indexed.size();
      indexed.resize(keep);
      scanned.resize(keep);
    } else if (what < 97 && !indexed.empty()) {
      const auto at = rng() % indexed.size();
      indexed[at] = scanned[at] = random_update();
      index.forget();
    } else if (what < 98) {
      indexed.clear();
      scanned.clear();
    } else {
      OrderIndex copied = index;  // a copy starts without positions of its own
      std::vector<Order> list = indexed;
      const Order u = random_update();
      (void)copied.merge(list, u);
      std::vector<Order> expected = indexed;
      merge_by_scanning(expected, u);
      ASSERT_EQ(list, expected) << "step " << step;
    }
    ASSERT_EQ(indexed, scanned) << "step " << step;
  }
}

TEST(OrderIndex, FindsTheFirstOrderOfAKey) {
  std::vector<Order> list{keyed("a", "1", 1), keyed("b", "2", 1), keyed("a", "3", 2)};
  OrderIndex index;
  EXPECT_EQ(index.find(list, "a"), 0u);
  EXPECT_EQ(index.find(list, "b"), 1u);
  EXPECT_EQ(index.find(list, "c"), std::nullopt);
  EXPECT_TRUE(index.merge(list, keyed("a", "1", 5)));
  EXPECT_EQ(list[0].version, 5);
  EXPECT_EQ(list[2].version, 2);
}

}  // namespace
}  // namespace corvex
