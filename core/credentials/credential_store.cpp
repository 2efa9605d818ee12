/*
 * Holds the part of the credential layer that no backend changes: error texts, name and size
 * checks, and the process-wide default store. CredentialStore's public read, write and delete
 * apply the UTF-8 and size rules and then hand off to the subclass's load_bytes, store_bytes and
 * erase, so every backend gets the same checks. The default store sits behind a mutex and is
 * created on first use.
 */
#include "core/credentials/credential_store.h"

#include <mutex>

#include "core/credentials/secret_service_store.h"
#include "core/text/utf8.h"

namespace corvex {

std::string CredentialError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "No matching entry found in secure storage";
    case Kind::Unreachable: return "Couldn't access platform secure storage: " + detail_;
    case Kind::Failure: return "Platform secure storage failure: " + detail_;
    case Kind::Undecodable: return "Data is not UTF-8 encoded";
    case Kind::TooLong:
      return "Attribute '" + detail_ + "' is longer than platform limit of " + std::to_string(limit_) + " chars";
  }
  // Reached only if kind_ holds a value outside the enumerators; the text is then empty.
  return {};
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A zero length marks an invalid sequence at i, which makes the whole text undecodable.
    const std::size_t len = text::utf8_sequence_length(text, i);
    if (len == 0) return std::nullopt;
    // Four-byte UTF-8 sequences are the characters outside the BMP and need a surrogate pair;
    // shorter ones need one unit. So "é" (2 bytes) counts 1, and a 4-byte emoji counts 2.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::expected<CredentialEntry, CredentialError> open_credential_entry(std::string_view service,
                                                                      std::string_view user) {
  // The target is built first so its own limit applies to the joined text, e.g. "username.corvex".
  // The service has no check of its own.
  CredentialEntry entry{std::string(service), std::string(user), std::string(user) + "." + std::string(service)};
  auto user_units = utf16_length(entry.user);
  if (!user_units) return std::unexpected(CredentialError::undecodable());
  if (*user_units > kMaxUserLength) return std::unexpected(CredentialError::too_long("user", kMaxUserLength));
  auto target_units = utf16_length(entry.target);
  if (!target_units) return std::unexpected(CredentialError::undecodable());
  if (*target_units > kMaxTargetLength) return std::unexpected(CredentialError::too_long("target", kMaxTargetLength));
  return entry;
}

std::expected<std::string, CredentialError> CredentialStore::read_secret(const CredentialEntry& entry) {
  auto bytes = load_bytes(entry);
  if (!bytes) return bytes;
  // Stored bytes may come from another program, so UTF-8 is checked on every read.
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(CredentialError::undecodable());
  return bytes;
}

std::expected<void, CredentialError> CredentialStore::write_secret(const CredentialEntry& entry,
                                                                   std::string_view secret) {
  auto units = utf16_length(secret);
  if (!units) return std::unexpected(CredentialError::undecodable());
  // The limit is in UTF-16 bytes, two per unit: 1280 units (2560 bytes) fit, 1281 do not, whatever
  // the UTF-8 size.
  if (*units * 2 > kMaxSecretUtf16Bytes)
    return std::unexpected(CredentialError::too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes));
  return store_bytes(entry, secret);
}

std::expected<void, CredentialError> CredentialStore::delete_secret(const CredentialEntry& entry) {
  return erase(entry);
}

namespace {

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(g_store_mutex);
  // A store is created only when none is installed, so install_credential_store(nullptr) brings
  // back a fresh Secret Service store on next use. The lock makes the check and the creation one
  // step across threads.
  if (!g_store) g_store = std::make_shared<SecretServiceStore>();
  return g_store;
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

}  // namespace corvex
