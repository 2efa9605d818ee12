/*
 * Tests clean_peer_text on fixed inputs, each result also checked as valid UTF-8. Long texts must
 * come out within the limit and marked, wherever the cut falls among plain characters, escapes,
 * replaced bytes and C1 controls.
 */
#include "core/text/peer_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/utf8.h"

namespace corvex::text {
namespace {

TEST(PeerText, CleansWhatAPeerCanSend) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A truncated or overlong sequence gives one replacement for its lead byte and one for each
  // stray continuation byte after it: C0 AF decodes below 0x80 and is refused, then AF alone is
  // refused.
  const Case cases[] = {
      {"Order rejected: insufficient buying power", "Order rejected: insufficient buying power"},
      {"line one\nline two\r\tend", "line one\\nline two\\r\\tend"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31mred", "esc\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"c1 \xc2\x85 next", "c1 \\x85 next"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"cut \xe2\x82", "cut \uFFFD\uFFFD"},
      {"overlong \xc0\xaf", "overlong \uFFFD\uFFFD"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_peer_text(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(clean_peer_text(c.in)));
  }
}

// Characters as the screen counts them: code points of valid UTF-8.
std::size_t shown_width(std::string_view s) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx), which is one per code point in
  // valid UTF-8.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// What is shown never holds more than the limit, the mark of the cut and the written-out control
// characters included.
TEST(PeerText, LongTextIsCutAtACharacterAndMarked) {
  const std::string notice(200'000, 'x');
  const auto shown = clean_peer_text(notice);
  // After 299 x's the mark still fits, so that length is remembered. The 301st x would pass 300,
  // so the text goes back to 299 x's and the mark is added: 300 characters.
  EXPECT_EQ(shown, std::string(kPeerTextLimit - 1, 'x') + "\u2026");

  std::string euros;
  for (int i = 0; i < 400; ++i) euros += "\xe2\x82\xac";
  const auto cut = clean_peer_text(euros, 10);
  EXPECT_TRUE(is_valid_utf8(cut));
  // Nine euros (27 bytes) leave room for the mark; the tenth does not, so 27 bytes plus the mark's
  // 3 bytes.
  EXPECT_EQ(cut.size(), 9 * 3 + 3);

  const struct {
    const char* name;
    std::string in;
  } long_texts[] = {
      {"control characters only", std::string(5000, '\a')},
      {"control characters after text", std::string(298, 'x') + std::string(100, '\x1b')},
      {"invalid bytes", std::string(5000, '\xff')},
      {"C1 controls", [] {
         std::string c1;
         for (int i = 0; i < 400; ++i) c1 += "\xc2\x85";
         return c1;
       }()},
  };
  for (const auto& c : long_texts) {
    SCOPED_TRACE(c.name);
    const auto cleaned = clean_peer_text(c.in);
    EXPECT_LE(shown_width(cleaned), kPeerTextLimit) << cleaned;
    EXPECT_TRUE(cleaned.ends_with("\u2026")) << "the cut is marked";
    EXPECT_TRUE(is_valid_utf8(cleaned));
    EXPECT_EQ(cleaned.find('\a'), std::string::npos);
  }
  // An escape is never split: the cut comes before it.
  EXPECT_EQ(clean_peer_text(std::string(8, 'x') + "\a", 10), std::string(8, 'x') + "\u2026");
  // Six characters plus a four-character escape is exactly 10, so nothing is cut and no mark is
  // added.
  EXPECT_EQ(clean_peer_text(std::string(6, 'x') + "\a", 10), std::string(6, 'x') + "\\x07");

  // Text exactly at the limit ends before any character overflows, so it is never marked.
  EXPECT_EQ(clean_peer_text(std::string(kPeerTextLimit, 'y')), std::string(kPeerTextLimit, 'y'));
  EXPECT_EQ(clean_peer_text(""), "");
}

}  // namespace
}  // namespace corvex::text
