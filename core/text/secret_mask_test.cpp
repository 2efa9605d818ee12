#include "core/text/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text/peer_text.h"

namespace corvex::text {
namespace {

// While the program holds a key, every peer text made safe to show has it masked, in each form a
// server can send it back in; once the last hold is gone, the texts pass as they came.
TEST(HeldSecret, APeersTextShowsNoKeyTheProgramHolds) {
  const std::string key = "k+9\"z-secret";  // its JSON and URL forms differ from it
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "key k+9\"z-secret is not entitled"},
      {"escaped in JSON", R"({"error":"key k+9\"z-secret is not entitled"})"},
      {"percent-encoded in a URL", "GET /l2?api_key=k%2B9%22z-secret refused"},
      {"twice", "k+9\"z-secret, k+9\"z-secret"},
  };
  {
    const HeldSecret held(key);
    const HeldSecret copy = held;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string shown = clean_peer_text(c.text);
      EXPECT_NE(shown.find("***"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("z-secret"), std::string::npos) << shown;
    }
    // Masked before the cut: a cut through the key leaves none of it, not even its start.
    const std::string cut = clean_peer_text("refused: k+9\"z-secret", 15);
    EXPECT_EQ(cut.find("k+9"), std::string::npos) << cut;
  }
  EXPECT_EQ(clean_peer_text("k+9\"z-secret"), "k+9\"z-secret") << "masked after the last hold is gone";
  // Too short to tell from ordinary words: not held.
  const HeldSecret tiny("ab");
  EXPECT_EQ(clean_peer_text("a table"), "a table");
}

}  // namespace
}  // namespace corvex::text
