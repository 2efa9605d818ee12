#include "core/text/peer_text.h"

#include <cstdio>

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

std::string clean_peer_text(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(s.size() < limit ? s.size() : limit);
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (chars == limit) {
      out += "\u2026";
      return out;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\uFFFD";
      i += 1;
    } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
      escape_control(out, c);
      i += 1;
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      escape_control(out, static_cast<unsigned char>(s[i + 1]));  // C1 controls U+0080..U+009F
      i += 2;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
    ++chars;
  }
  return out;
}

}  // namespace corvex::text
