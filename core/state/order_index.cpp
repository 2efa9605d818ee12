/*
 * Orders are keyed by chain id, else order id, and an index maps each key to its slot in a vector
 * of orders. The index notes the vector's data pointer and size, and `find` rebuilds it whenever
 * it is unbuilt or no longer describes the list. `merge` updates one order in place unless the
 * held record is newer, or appends it. `replace` swaps in a whole list but keeps any held record
 * newer than its incoming twin, then drops the index.
 */
#include "core/state/order_index.h"

namespace corvex {

// Chain id wins, so a replacement with a new order id on the same chain lands on the same row; an
// order with neither id has no key and is never matched.
std::optional<std::string_view> order_list_key(const Order& o) {
  if (o.orderChainId && !o.orderChainId->empty()) return std::string_view(*o.orderChainId);
  if (o.orderId && !o.orderId->empty()) return std::string_view(*o.orderId);
  return std::nullopt;
}

// Older only when both carry the same kind of stamp and the incoming one is lower; equal stamps,
// or none in common, let the incoming record replace.
bool older_record(const Order& incoming, const Order& held) {
  if (incoming.version && held.version) return *incoming.version < *held.version;
  if (incoming.modifiedTime && held.modifiedTime) return *incoming.modifiedTime < *held.modifiedTime;
  // The platform writes its times in one form (ISO 8601, UTC, fixed digits): as texts of the same
  // length they sort as the times do.
  if (incoming.transactionTime && held.transactionTime &&
      incoming.transactionTime->size() == held.transactionTime->size())
    return *incoming.transactionTime < *held.transactionTime;
  return false;
}

void OrderIndex::forget() {
  at_.clear();
  base_ = nullptr;
  size_ = 0;
  built_ = false;
}

void OrderIndex::rebuild(const std::vector<Order>& list) {
  at_.clear();
  at_.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto key = order_list_key(list[i])) at_.try_emplace(std::string(*key), i);  // the first of a key stays
  }
  base_ = list.data();
  size_ = list.size();
  built_ = true;
}

std::optional<std::size_t> OrderIndex::find(const std::vector<Order>& list, std::string_view key) {
  if (!built_ || !describes(list)) rebuild(list);
  auto it = at_.find(key);
  // A slot is trusted only while it is in range and its order still has that key.
  if (it != at_.end() && it->second < list.size() && order_list_key(list[it->second]) == key) return it->second;
  if (it == at_.end()) return std::nullopt;
  // The list changed in place since the index was made: look again in a fresh one.
  rebuild(list);
  it = at_.find(key);
  if (it == at_.end()) return std::nullopt;
  return it->second;
}

bool OrderIndex::merge(std::vector<Order>& list, Order update) {
  const auto key = order_list_key(update);
  if (key) {
    if (auto at = find(list, *key)) {
      if (older_record(update, list[*at])) return false;
      list[*at] = std::move(update);
      return true;
    }
  }
  // Copied before the move, since `key` views into `update`.
  const std::string kept = key ? std::string(*key) : std::string();
  if (!built_ || !describes(list)) rebuild(list);
  list.push_back(std::move(update));
  if (key) at_.try_emplace(kept, list.size() - 1);
  base_ = list.data();
  size_ = list.size();
  // True only when an existing row was replaced; an append returns false.
  return false;
}

void OrderIndex::replace(std::vector<Order>& list, std::vector<Order> incoming) {
  for (auto& o : incoming) {
    const auto key = order_list_key(o);
    if (!key) continue;
    // E.g. held version 5 against incoming version 4: the held record stays.
    if (auto at = find(list, *key); at && older_record(o, list[*at])) o = list[*at];
  }
  list = std::move(incoming);
  // The assigned list invalidates the slots, so the index is rebuilt at the next find.
  forget();
}

}  // namespace corvex
