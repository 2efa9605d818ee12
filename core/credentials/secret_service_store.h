#pragma once
// The credential store on the desktop's Secret Service (gnome-keyring, KWallet's bridge, ...),
// through libsecret.
//
// Each entry is one item in the default collection with the attributes `service` and `username`
// and the label "user.service". Lookups match those two attributes only, whatever schema name an
// item carries, so an item that another program stored under the same service and user is found.
//
// All calls block (D-Bus round trips bounded by D-Bus's own call timeout, and possibly an unlock
// prompt). They must run on a worker thread: a call made on a thread that runs the default GLib
// main context (the GTK thread) is refused with a Failure instead of freezing the window.
#include "core/credentials/credential_store.h"

namespace corvex {

class SecretServiceStore final : public CredentialStore {
 protected:
  std::expected<std::string, CredentialError> load_bytes(const CredentialEntry& entry) override;
  std::expected<void, CredentialError> store_bytes(const CredentialEntry& entry, std::string_view bytes) override;
  std::expected<void, CredentialError> erase(const CredentialEntry& entry) override;
};

}  // namespace corvex
