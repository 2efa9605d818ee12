/*
 * Trims Unicode white space from both ends of UTF-8 text and upper-cases the result. Each
 * character is decoded from the length that utf8_sequence_length reports. Text that is not valid
 * UTF-8 has only its ASCII letters upper-cased, byte for byte; valid text goes through GLib's full
 * mapping.
 */
#include "app/text/normalize.h"

#include <glib.h>

#include "core/text/utf8.h"

namespace corvex {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte keeps 7, 5, 4 or 3 bits for lengths 1 to 4: "é" (C3 A9) gives 0xC3 & 0x1F = 3,
  // then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: walk forward over whole characters.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = text::utf8_sequence_length(s, start);
    // A byte that starts no valid sequence ends the leading trim and is kept.
    if (len == 0 || !is_white_space(decode(s, start, len))) break;
    start += len;
  }
  // Trailing: find the end of the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = text::utf8_sequence_length(s, i);
    if (len == 0) {
      // An undecodable byte counts as content, so the end moves past it.
      end = ++i;
      continue;
    }
    if (!is_white_space(decode(s, i, len))) end = i + len;
    i += len;
  }
  return s.substr(start, end - start);
}

std::string to_upper_unicode(std::string_view s) {
  if (!text::is_valid_utf8(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  gchar* up = g_utf8_strup(s.data(), static_cast<gssize>(s.size()));
  std::string out(up);
  g_free(up);
  return out;
}

std::string normalize_symbol(std::string_view s) { return to_upper_unicode(trim_unicode_space(s)); }

}  // namespace corvex
