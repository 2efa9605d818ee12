#pragma once
// A credential store held in memory, for tests and the headless driver. It applies the same
// checks as every store (size limit, UTF-8) and lets a test plant raw bytes or make the store fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/credentials/credential_store.h"

namespace corvex {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // Plants a stored secret as raw bytes, bypassing the checks (e.g. bytes that are not UTF-8, as
  // another program could have stored them).
  void put_raw(std::string_view service, std::string_view user, std::string bytes);
  // The stored bytes, or nothing when the entry does not exist.
  std::optional<std::string> get_raw(std::string_view service, std::string_view user) const;
  // While set, every operation fails with this error (a locked or missing store).
  void fail_with(std::optional<CredentialError> error);

 protected:
  std::expected<std::string, CredentialError> load_bytes(const CredentialEntry& entry) override;
  std::expected<void, CredentialError> store_bytes(const CredentialEntry& entry, std::string_view bytes) override;
  std::expected<void, CredentialError> erase(const CredentialEntry& entry) override;

 private:
  using Key = std::pair<std::string, std::string>;  // service, user
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<CredentialError> failure_;
};

}  // namespace corvex
