// Fuzzes what the program makes of the one-line replies of the QUIC servers' control streams (the
// feed's authentication and the tunnel's authentication and service requests): the UTF-8 check
// that admits a line, the reason taken out of a refusal, and the masking of the key a server may
// echo in it (on its own, and by the cleaning every peer text passes while the key is held),
// before the text reaches a log line or the trader's status.
//
// The input is the API key, a line feed, then the reply line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/peer_text.h"
#include "core/text/secret_mask.h"
#include "depthfeed/control_line.h"

namespace {

// The JSON library's own check of the same rules: it refuses to write text that is not UTF-8.
bool json_takes(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Neither the key nor its escaped form is left in `text`. A key of stars could be rebuilt out of
// the stars that stand for it, and such a key says nothing when it shows.
void check_masked(const std::string& text, std::string_view key) {
  if (key.empty() || key.find('*') != std::string_view::npos) return;
  if (text.find(key) != std::string::npos) std::abort();
  std::string escaped = nlohmann::json(std::string(key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  escaped = escaped.substr(1, escaped.size() - 2);
  if (json_takes(key) && text.find(escaped) != std::string::npos) std::abort();
  if (text.find(corvex::text::query_value(key)) != std::string::npos) std::abort();
}

// A key the program holds is in no text of the server's once it is made safe to show, wherever
// the cut falls. Looked for in replies of printable ASCII only: cleaning writes a control
// character out as an escape ("\\x11"), whose digits could spell a key with the reply's own
// characters beside them, though the reply never held it.
void check_held_key_not_shown(std::string_view reply, std::string_view key) {
  if (key.size() < corvex::text::kShortestMaskedSecret || key.find('*') != std::string_view::npos) return;
  for (const char c : key)
    if (c < 0x21 || c > 0x7E || c == '\\') return;
  for (const char c : reply)
    if (c < 0x20 || c > 0x7E) return;
  const corvex::text::HeldSecret held(key);
  for (const std::size_t limit : {std::size_t{8}, std::size_t{40}, corvex::text::kPeerTextLimit})
    if (corvex::text::clean_peer_text(reply, limit).find(key) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string_view key = split == std::string_view::npos ? std::string_view{} : input.substr(0, split);
  const std::string_view reply = split == std::string_view::npos ? input : input.substr(split + 1);

  // A line is admitted exactly when it is UTF-8; a refused one is refused with the reason.
  check_held_key_not_shown(reply, key);
  const std::string why = corvex::utf8_error(reply);
  if (why.empty() != json_takes(reply)) std::abort();
  if (!why.empty()) {
    if (!why.starts_with("invalid utf-8 sequence") && !why.starts_with("incomplete utf-8 byte sequence")) std::abort();
    return 0;
  }

  const std::string line(reply);
  const std::string reason = corvex::refusal_reason(line);
  if (reason.empty() && !line.empty()) std::abort();  // a refusal always says something
  const std::string shown = corvex::text::without_secret(reason, key);
  check_masked(shown, key);
  check_masked(corvex::text::without_secret(line, key), key);
  return 0;
}
