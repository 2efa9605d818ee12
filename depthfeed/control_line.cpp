/*
 * Reads one newline-ended reply from a QUIC stream and checks it. read_control_line takes single
 * bytes until the line feed and caps the length at kMaxControlLine. It then runs utf8_error over
 * the whole line, so an error index counts from the line's first byte. refusal_reason turns such a
 * line into the text a refusal gives.
 */
#include "depthfeed/control_line.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/text/peer_text.h"

namespace corvex {

std::string utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // The reported length is 1 for a bad lead byte and k for a bad k-th continuation byte: "a" then
  // 0xe2 0x82 0x28 fails at k = 2, giving 2 bytes from index 1.
  auto invalid = [&](std::size_t len) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
  };
  auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return invalid(1);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return incomplete();
      unsigned char cc = s[i + k];
      // Only the first continuation byte gets the narrowed lo/hi range; later ones always take
      // 0x80..0xbf.
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xbf;
      if (cc < min || cc > max) return invalid(k);
    }
    i += width;
  }
  return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_control_line(quic::Stream& stream) {
  std::string line;
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    auto n = co_await stream.read_some(byte);
    // The transport's account may quote the peer (a close's reason phrase): cut and cleaned.
    if (!n) co_return std::unexpected("read_line failed: " + text::clean_peer_text(n.error().message));
    if (*n == 0) co_return std::unexpected(std::string("read_line failed: stream finished early"));
    if (byte[0] == '\n') break;
    line.push_back(static_cast<char>(byte[0]));
    // Checked after the push, so a line of exactly kMaxControlLine bytes passes and one more byte
    // fails.
    if (line.size() > kMaxControlLine) co_return std::unexpected(std::string("Response too large"));
  }
  if (auto why = utf8_error(line); !why.empty()) co_return std::unexpected(why);
  co_return line;
}

std::string refusal_reason(const std::string& reply) {
  // Parsed without exceptions: text that is not JSON yields a non-object value, and the reply
  // comes back whole.
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_object()) {
    // The first non-empty string among these keys, in this order, wins; a non-string or empty
    // value moves on to the next key.
    for (const char* key : {"message", "error", "reason"}) {
      const auto it = parsed.find(key);
      if (it != parsed.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    }
  }
  return reply;
}

}  // namespace corvex
