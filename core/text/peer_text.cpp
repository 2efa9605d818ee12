#include "core/text/peer_text.h"

#include <cstdio>
#include <utility>

#include "core/text/secret_mask.h"
#include "core/text/utf8.h"

namespace corvex::text {

namespace {

void escape_control(std::string& out, unsigned code) {
  switch (code) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", code);
  out += buf;
}

}  // namespace

std::string clean_peer_text(std::string_view text, std::size_t limit) {
  // A secret the peer echoes is masked before anything is cut: a cut through it would show its start.
  const std::optional<std::string> masked = without_held_secrets(text);
  const std::string_view s = masked ? std::string_view(*masked) : text;
  // Appends the character at s[i] as it is shown; gives how many bytes of `s` it took and how many
  // characters it takes on screen (an escaped control character takes several).
  const auto append_at = [&](std::string& out, std::size_t i) -> std::pair<std::size_t, std::size_t> {
    const std::size_t before = out.size();
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\uFFFD";
      return {1, 1};
    }
    if (len == 1 && (c < 0x20 || c == 0x7F)) {
      escape_control(out, c);
      return {1, out.size() - before};
    }
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      escape_control(out, static_cast<unsigned char>(s[i + 1]));  // C1 controls U+0080..U+009F
      return {2, out.size() - before};
    }
    out.append(s.substr(i, len));
    return {len, 1};
  };
  std::string out;
  out.reserve(s.size() < limit ? s.size() : limit);
  std::size_t chars = 0;
  std::size_t i = 0;
  // The text as it is shown, while it fits; the last character that fitted whole is remembered,
  // so that a cut leaves room for the mark.
  std::size_t fits_with_mark = 0;  // bytes of `out` that leave a character for the mark
  while (i < s.size()) {
    const auto [taken, width] = append_at(out, i);
    if (chars + width > limit) {
      out.resize(fits_with_mark);
      if (limit > 0) out += "\u2026";
      return out;
    }
    chars += width;
    i += taken;
    if (chars + 1 <= limit) fits_with_mark = out.size();
  }
  return out;
}

}  // namespace corvex::text
