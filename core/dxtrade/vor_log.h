#pragma once
// The DXtrade back end's diagnostic output.
//
// `vor_log` writes one line "[local time] message" to standard error and, once a DXtrade session
// has connected in this process, appends it to "vor_debug.log" beside the older core configuration
// file. `dx_stderr_line` writes the back end's plain tagged lines ("[connect] …", "[order] …").
//
// Both pass every line through the secret filter first: the login password, the CSRF token and the
// session cookie values are registered as they become known and are masked wherever a server echoes
// them back into a body that ends up in a diagnostic line.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/diag/diag.h"

namespace corvex::dxtrade {

using corvex::debug_enabled;

// Writes one diagnostic line (see above); never fails. A failure of the file loses the file line
// only. The file is created with mode 0600 and appended to with one write per line.
void vor_log(std::string_view message);

// Sets the log file path once per process: the folder of the older core configuration file (or
// "." when that cannot be determined), created when missing, joined with "vor_debug.log".
void init_vor_log_path();

// The log file path, when the first connect has set it.
std::optional<std::filesystem::path> vor_log_path();

// A plain line on standard error (one write), passed through the secret filter.
void dx_stderr_line(std::string_view line);

// Registers a secret to be masked in every later diagnostic line, whatever its length. The filter
// keeps a bounded number of the most recent of these.
void note_secret(std::string_view secret);
// The same for a secret that is masked for the life of the process, whatever follows (the login
// password, the CSRF token, the session cookies of the login).
void pin_secret(std::string_view secret);
// A cookie's value: masked for as long as it is the cookie's current value, then kept among the
// bounded earlier secrets.
void note_cookie(std::string_view name, std::string_view value);
// `text` with every registered secret replaced by "***". A secret of fewer than
// `kSecretMaskedAnywhere` bytes is masked where it stands by itself (no letter or digit right
// before or after it: a value in JSON, a query or a cookie header), so that a two-letter cookie
// value does not garble every word that holds those letters.
inline constexpr std::size_t kSecretMaskedAnywhere = 4;
std::string scrub_secrets(std::string text);
// The first `chars` characters of `text` with its secrets masked first, so that a cut through a
// secret cannot leave the secret's beginning on show.
std::string masked_cut(std::string_view text, std::size_t chars);

// The local time as "%Y-%m-%d %H:%M:%S.mmm".
std::string vor_timestamp();

// Tests only: point the log at another file (or none) and forget the registered secrets.
void set_vor_log_path_for_tests(std::optional<std::filesystem::path> path);
void forget_secrets_for_tests();

}  // namespace corvex::dxtrade
