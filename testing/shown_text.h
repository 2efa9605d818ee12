#pragma once
// Checks on a text the program shows or logs that came from a peer: cut to a status line's length,
// well-formed UTF-8, no control character written raw.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag/logger.h"

namespace corvex::testing {

// True when `text` is well-formed UTF-8.
inline bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= text.size()) return false;
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Characters of a UTF-8 text (its code points).
inline std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// No raw control character (C0 or DEL) and well-formed UTF-8: a line a terminal or a log reader
// takes as it stands.
inline void expect_clean(std::string_view text) {
  SCOPED_TRACE("text: " + std::string(text.substr(0, 400)));
  EXPECT_TRUE(valid_utf8(text)) << "invalid UTF-8";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 || u == 0x7F) << "control character " << int(u) << " written raw";
  }
}

// A shown text is cut and clean: at most 300 characters, no raw control character, valid UTF-8.
inline void expect_cut_and_clean(const std::string& shown) {
  SCOPED_TRACE("shown: " + shown.substr(0, 400));
  expect_clean(shown);
  EXPECT_LE(characters(shown), 300u) << "not cut: " << characters(shown) << " characters";
}

// A text of ours that quotes a peer ("Connection failed: … (the server's reason)"): clean, and the
// peer's part cut, so that our words and at most 300 of the peer's characters make it.
inline void expect_quote_cut_and_clean(const std::string& shown) {
  SCOPED_TRACE("shown: " + shown.substr(0, 400));
  expect_clean(shown);
  EXPECT_LE(characters(shown), 400u) << "the peer's words not cut: " << characters(shown) << " characters";
}

// Captured log lines ("level text") carrying a peer's text: each clean, and its text no longer than
// the logger cuts a line to.
inline void expect_log_cut_and_clean(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    expect_clean(line);
    const std::string_view text = std::string_view(line).substr(line.find(' ') + 1);
    EXPECT_LE(characters(text), kLogLineLimit) << "a log line not cut: " << line.substr(0, 120);
  }
}

}  // namespace corvex::testing
