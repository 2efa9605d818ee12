/*
 * Implements the program's credential operations on top of a CredentialStore. Each operation first
 * names the entry with open_credential_entry, which checks the name limits without touching the
 * store, and then reads, writes or deletes through the store. Login loading turns store errors
 * into configuration errors with a user hint. The editing readers keep CredentialError, so the
 * caller can tell a missing entry from a failing store. The API key is looked up in the program's
 * own entry first and in the sibling tool's entry second.
 */
#include "core/credentials/broker_credentials.h"

namespace corvex {

namespace {

std::expected<std::string, CredentialError> read_entry(CredentialStore& store, std::string_view service,
                                                       std::string_view user) {
  auto entry = open_credential_entry(service, user);
  // A name over its limits fails here, before any store round trip.
  if (!entry) return std::unexpected(std::move(entry.error()));
  return store.read_secret(*entry);
}

std::expected<void, CredentialError> write_entry(CredentialStore& store, std::string_view service,
                                                 std::string_view user, std::string_view secret) {
  auto entry = open_credential_entry(service, user);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return store.write_secret(*entry, secret);
}

std::string_view load_hint(CredentialError::Kind kind) {
  // Only NotFound and Unreachable have their own hint; Failure, Undecodable and TooLong share the
  // generic one.
  switch (kind) {
    case CredentialError::Kind::NotFound:
      return "No credentials saved. Open Settings and enter your broker username/password.";
    case CredentialError::Kind::Unreachable:
      return "No credential store is available. Make sure your desktop's Secret Service daemon "
             "(for example gnome-keyring) is running.";
    default: return "Check that your OS keyring service is running.";
  }
}

}  // namespace

std::expected<BrokerLogin, CoreError> load_broker_credentials(CredentialStore& store) {
  auto username = read_entry(store, kBrokerCredentialService, "username");
  // The hint is attached only when the first read fails. A password failure after a successful
  // username read is reported without one.
  if (!username)
    return std::unexpected(CoreError::config("Failed to load credentials: " + username.error().display() +
                                             " \u2014 " + std::string(load_hint(username.error().kind()))));
  auto password = read_entry(store, kBrokerCredentialService, "password");
  if (!password)
    return std::unexpected(CoreError::config("Failed to load password from keyring: " + password.error().display()));
  return BrokerLogin{std::move(*username), std::move(*password)};
}

std::expected<void, CoreError> save_broker_credentials(std::string_view username, std::string_view password,
                                                       CredentialStore& store) {
  // The username goes first and a failure returns at once, so the password is written only after
  // the username succeeded. No rollback follows when the password write then fails.
  if (auto saved = write_entry(store, kBrokerCredentialService, "username", username); !saved)
    return std::unexpected(CoreError::config("Failed to save username to keyring: " + saved.error().display()));
  if (auto saved = write_entry(store, kBrokerCredentialService, "password", password); !saved)
    return std::unexpected(CoreError::config("Failed to save password to keyring: " + saved.error().display()));
  return {};
}

std::optional<std::string> read_l2_api_key(CredentialStore& store) {
  // Any failure of the own entry falls through to the sibling's, not just NotFound; an own entry
  // with empty text is a success and wins.
  if (auto own = read_entry(store, kL2ApiKeyService, kApiKeyUser)) return std::move(*own);
  if (auto sibling = read_entry(store, kSiblingApiKeyService, kApiKeyUser)) return std::move(*sibling);
  return std::nullopt;
}

namespace {

// The secret, "" when there is no entry, or the store's failure.
std::expected<std::string, CredentialError> read_or_empty(CredentialStore& store, std::string_view service,
                                                          std::string_view user) {
  auto secret = read_entry(store, service, user);
  // Only NotFound becomes empty text. Any other error passes through, so the dialog cannot save
  // over a secret it failed to read.
  if (!secret && secret.error().kind() == CredentialError::Kind::NotFound) return std::string();
  return secret;
}

}  // namespace

std::expected<BrokerLogin, CredentialError> read_broker_login_to_edit(CredentialStore& store) {
  auto username = read_or_empty(store, kBrokerCredentialService, "username");
  if (!username) return std::unexpected(std::move(username.error()));
  auto password = read_or_empty(store, kBrokerCredentialService, "password");
  if (!password) return std::unexpected(std::move(password.error()));
  return BrokerLogin{std::move(*username), std::move(*password)};
}

std::expected<std::string, CredentialError> read_l2_api_key_to_edit(CredentialStore& store) {
  auto own = read_entry(store, kL2ApiKeyService, kApiKeyUser);
  // The own secret, or any own error other than NotFound, is returned as is. Only a missing own
  // entry consults the sibling, where a missing entry becomes "".
  if (own || own.error().kind() != CredentialError::Kind::NotFound) return own;
  return read_or_empty(store, kSiblingApiKeyService, kApiKeyUser);
}

std::expected<void, CredentialError> write_l2_api_key(std::string_view key, CredentialStore& store) {
  return write_entry(store, kL2ApiKeyService, kApiKeyUser, key);
}

std::expected<void, CredentialError> delete_l2_api_key(CredentialStore& store) {
  // Only the program's own service is deleted; the sibling's entry is never opened here.
  auto entry = open_credential_entry(kL2ApiKeyService, kApiKeyUser);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return store.delete_secret(*entry);
}

}  // namespace corvex
