#pragma once
// Text that came from outside (a broker's message, a feed's status line, an HTTP body) made safe to
// show and to log: cut to a length a status line can hold, invalid UTF-8 replaced and control
// characters written out, so a peer can neither flood the screen nor write raw bytes into the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvex::text {

inline constexpr std::size_t kPeerTextLimit = 300;
// The most a status text holds, our own words around a peer's text (each cut to kPeerTextLimit on
// its own) included: a path and a fingerprint in our words are worth keeping whole.
inline constexpr std::size_t kShownTextLimit = 1000;

// At most `limit` characters (code points) of `s`, each invalid UTF-8 byte replaced by U+FFFD,
// control characters (C0, DEL, C1) written as "\n", "\t", "\r" or "\xNN", and "…" appended when
// something was cut. Never splits a character. A secret the program holds (secret_mask.h) is
// masked first.
std::string clean_peer_text(std::string_view s, std::size_t limit = kPeerTextLimit);

}  // namespace corvex::text
