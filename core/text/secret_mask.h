#pragma once
// Secrets the program sends to its peers (a market-data server's API key) and a peer may send back
// in its own words: "key abc123 is not entitled", a refused upgrade that quotes the URL it was
// asked for. Every text of a peer is made safe by clean_peer_text before it is shown or logged, so
// that is where a secret the program holds is masked: whatever path a peer's words take to the
// screen or the log, the key does not go with them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::text {

// `text` with every occurrence of `secret` replaced by "***", in each form it can go out in:
// plain, escaped as in a JSON text, and percent-encoded as in a URL's query (query_value).
std::string without_secret(std::string text, std::string_view secret);

// `value` with every byte but ASCII letters, digits and those of `kept` percent-encoded.
std::string percent_encoded(std::string_view value, std::string_view kept);

// `value` as the market-data server's URL carries it in its query: what a query value can carry as
// it is stays, anything else (and '&', '+', '#', '%', which mean something in a query) is
// percent-encoded, so the server reads back what was sent.
inline std::string query_value(std::string_view value) { return percent_encoded(value, "-._~!$()*,;=:@/?"); }

// A secret the program holds while this lives (copies share the hold): clean_peer_text masks it
// in every peer text until the last copy is gone. A secret of fewer than kShortestMaskedSecret
// characters is not held: masking it would garble ordinary words.
inline constexpr std::size_t kShortestMaskedSecret = 4;
class HeldSecret {
 public:
  HeldSecret() = default;
  explicit HeldSecret(std::string_view secret);

 private:
  std::shared_ptr<const void> hold_;
};

// `text` with every secret held now masked; nothing when it holds none of them.
std::optional<std::string> without_held_secrets(std::string_view text);

}  // namespace corvex::text
