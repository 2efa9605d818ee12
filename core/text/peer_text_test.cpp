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

TEST(PeerText, LongTextIsCutAtACharacterAndMarked) {
  const std::string notice(200'000, 'x');
  const auto shown = clean_peer_text(notice);
  EXPECT_EQ(shown, std::string(kPeerTextLimit, 'x') + "\u2026");

  std::string euros;
  for (int i = 0; i < 400; ++i) euros += "\xe2\x82\xac";
  const auto cut = clean_peer_text(euros, 10);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(cut.size(), 10 * 3 + 3);

  EXPECT_EQ(clean_peer_text(std::string(kPeerTextLimit, 'y')), std::string(kPeerTextLimit, 'y'));
  EXPECT_EQ(clean_peer_text(""), "");
}

}  // namespace
}  // namespace corvex::text
