#pragma once
// Where each order of the trading state's list stands, by the key it is known by across its
// updates, so that an update finds its order at once however many orders the account holds.
//
// The list belongs to the state; the index only remembers positions in it. It checks on every use
// that it still describes the list (the same storage and length, and the key found where it says)
// and is built afresh when not, so a list reordered, cut or grown behind its back costs a rebuild,
// never a wrong match. What it cannot see is told to it with forget(): a list put in whole (new
// storage may take the place and length of the old) and an order whose key changes in place. It is
// no part of the state's value: copies start without one.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/records.h"

namespace corvex {

// The key an order is known by across its updates: its chain, else its own id; nothing for an
// order with neither. A view into the order itself.
std::optional<std::string_view> order_list_key(const Order& o);

// True when `incoming` is an older record of the order `held` is than `held` itself: by the
// platform's own version of the order when both carry one, else by the time each was made (its
// modification time, else its transaction time). Lists and updates come in any order (a listing
// made before a fill can land after the fill's update); an older record never takes a newer one's
// place. Records that cannot be told apart are not older: the later one stands.
bool older_record(const Order& incoming, const Order& held);

class OrderIndex {
 public:
  OrderIndex() = default;
  OrderIndex(const OrderIndex&) {}
  OrderIndex& operator=(const OrderIndex&) {
    forget();
    return *this;
  }
  bool operator==(const OrderIndex&) const { return true; }

  // The position of the first order of `list` with `key`, or nothing.
  std::optional<std::size_t> find(const std::vector<Order>& list, std::string_view key);
  // Lays `update` over the order of its key, or appends it (an order without a key is always
  // appended); an update older than the order of its key (older_record) leaves that order as it
  // is. True when it replaced an order.
  bool merge(std::vector<Order>& list, Order update);
  // Puts `incoming` in place of the whole of `list`, keeping each order of `list` of which
  // `incoming` holds only an older record.
  void replace(std::vector<Order>& list, std::vector<Order> incoming);
  void forget();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  bool describes(const std::vector<Order>& list) const { return list.data() == base_ && list.size() == size_; }
  void rebuild(const std::vector<Order>& list);

  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> at_;
  const Order* base_ = nullptr;
  std::size_t size_ = 0;
  bool built_ = false;
};

}  // namespace corvex
