#pragma once
// Where the application's configuration lives, how it is loaded at start-up and how it is saved.
//
// The configuration folder is $XDG_CONFIG_HOME/corvex2 (else $HOME/.config/corvex2); it holds
// "config.toml", the order log "orders.db" and the QUIC servers' "known_servers". It exists only once the first save or the order log
// has created it, with mode 0700.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/config/app_config.h"
#include "core/config/private_file.h"  // path_exists
#include "core/credentials/credential_store.h"
#include "depthfeed/known_servers.h"

namespace corvex {

// The configuration folder, or nothing when the per-user base folders cannot be determined (both
// the configuration and the data base folder must resolve). Creates and inspects nothing.
std::optional<std::filesystem::path> app_config_dir();
// app_config_dir() / "config.toml".
std::optional<std::filesystem::path> config_path();
// app_config_dir() / "known_servers": the QUIC servers met before (depthfeed/known_servers.h).
std::optional<std::filesystem::path> known_servers_path();

// The configuration the program runs with; never fails, never waits on anything but the disk and
// the credential store. In this order:
// 1. the application's own file, when it can be read and parsed. Only a regular file (a link to
//    one is followed) of at most 1 MiB is read; anything else (a FIFO, a device, a larger file) is
//    passed over at once with a warning and left as it is. A file that is read but cannot be used
//    is kept before the next save can replace it: the first such file as "config.toml.invalid",
//    each later one (with other content) as "config.toml.invalid-<UTC time>", so that no edit of
//    the user's is ever lost. One warning names the file, the reason and the copy (or why no copy
//    could be made: the next save then keeps it first, or fails);
// 2. the older core file (core_config.h): its broker, account, hotkeys and theme with the other
//    sections at their defaults. A plaintext login found there (username and password both
//    non-empty) is moved into `store`, and the older file is rewritten without it, unless it is
//    no regular file of the user's (a link, say): then it is left as it is and a warning says that
//    it still holds the login;
// 3. the defaults.
// Nothing is created on disk on the way except that copy and the rewritten older file.
Corvex2Config load_config(CredentialStore& store = *credential_store());

// What the last load_config() could not use of the trader's own file, in the trader's words (the
// file, why, and where their version is kept), or nothing; given once.
std::optional<std::string> take_config_load_notice();

// Writes the whole record to config_path(), atomically, mode 0600; the one writer of that file.
// What is on disk is never lost to a save: a file changed since the program last read or wrote it
// is first kept as "config.toml.edited" (later ones "config.toml.edited-<UTC time>"), a file too
// large to read is moved to a ".invalid" name, and a warning names each; the file is replaced only
// once its copy exists, else the save fails saying why and the file stays as it is. Only a regular
// file of the user's is replaced: a link, a folder, a FIFO or another user's file there is never
// written through or replaced, and the save fails saying what is there and what to do. Errors:
// "Could not determine config directory", "Failed to create config dir: {}",
// "Failed to serialize config: {}", "Failed to write config: {}".
// What a save did besides writing the file: `kept` says, in words for the trader, which version
// of the user's it kept aside (edited by hand, or too large to read), or is empty.
struct ConfigSaved {
  std::optional<std::string> kept;
};
std::expected<ConfigSaved, std::string> save_config_file(const Corvex2Config& config);

}  // namespace corvex
