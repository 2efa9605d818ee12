/*
 * Keeps credentials in a map keyed by the (service, user) pair, with every method taking one
 * shared mutex so test helpers and store calls can run on different threads. put_raw and get_raw
 * read and write the map directly and ignore any failure planted by fail_with. load_bytes,
 * store_bytes and erase return that planted error first and only touch the map when none is set.
 */
#include "core/credentials/memory_store.h"

namespace corvex {

void MemoryCredentialStore::put_raw(std::string_view service, std::string_view user, std::string bytes) {
  std::lock_guard lock(mutex_);
  // operator[] replaces the bytes of an existing pair, so planting twice keeps the last value.
  entries_[Key(service, user)] = std::move(bytes);
}

std::optional<std::string> MemoryCredentialStore::get_raw(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::fail_with(std::optional<CredentialError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::expected<std::string, CredentialError> MemoryCredentialStore::load_bytes(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  // The planted failure is checked before the lookup, so it wins even when the entry exists.
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find(Key(entry.service, entry.user));
  if (it == entries_.end()) return std::unexpected(CredentialError::not_found());
  return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::store_bytes(const CredentialEntry& entry,
                                                                        std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  entries_[Key(entry.service, entry.user)] = std::string(bytes);
  return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::erase(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  // std::map::erase returns how many entries it removed; 0 means the pair was absent, which is
  // reported as not_found.
  if (entries_.erase(Key(entry.service, entry.user)) == 0) return std::unexpected(CredentialError::not_found());
  return {};
}

}  // namespace corvex
