#pragma once
// The program's secrets in the credential store:
// - the broker login: service "corvex", users "username" and "password";
// - the market-data API key: service "corvex2-l2", user "api-key", and, read only, the key that the
//   sibling market-data tool keeps under service "halvane-vantor-gui".
//
// All operations block on the store (see credential_store.h): run them on a worker thread, never on
// the GTK main thread. Each takes the store to use; by default the one installed at start-up.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/core_error.h"
#include "core/credentials/credential_store.h"

namespace corvex {

inline constexpr std::string_view kBrokerCredentialService = "corvex";
inline constexpr std::string_view kL2ApiKeyService = "corvex2-l2";
inline constexpr std::string_view kSiblingApiKeyService = "halvane-vantor-gui";
inline constexpr std::string_view kApiKeyUser = "api-key";

struct BrokerLogin {
  std::string username;
  std::string password;

  bool operator==(const BrokerLogin&) const = default;
};

// Reads the username, then the password. Empty texts are valid. Fails with the configuration errors
// "Failed to load credentials: {} — {}" (store error, then a hint for the user) or
// "Failed to load password from keyring: {}".
std::expected<BrokerLogin, CoreError> load_broker_credentials(CredentialStore& store = *credential_store());

// Writes the username, then the password (empty texts are written, not deleted). Fails with
// "Failed to save username to keyring: {}" (the password is then untouched) or
// "Failed to save password to keyring: {}" (the username stays written).
std::expected<void, CoreError> save_broker_credentials(std::string_view username, std::string_view password,
                                                       CredentialStore& store = *credential_store());

// The market-data API key: our own entry when it can be read (even when it holds empty text), else
// the sibling tool's entry, else nothing. Never fails.
std::optional<std::string> read_l2_api_key(CredentialStore& store = *credential_store());

// What the settings dialog shows, and writes back when it saves: each secret, or "" when no entry
// holds it. Any other failure of the store is returned rather than passed off as an empty secret,
// since a save of what the dialog showed would then replace (or delete) the stored one.
std::expected<BrokerLogin, CredentialError> read_broker_login_to_edit(CredentialStore& store = *credential_store());
// Our own entry, else the sibling tool's, else "".
std::expected<std::string, CredentialError> read_l2_api_key_to_edit(CredentialStore& store = *credential_store());

// The settings command's two writes of our own API-key entry. The sibling's entry is never touched.
std::expected<void, CredentialError> write_l2_api_key(std::string_view key,
                                                      CredentialStore& store = *credential_store());
std::expected<void, CredentialError> delete_l2_api_key(CredentialStore& store = *credential_store());

}  // namespace corvex
