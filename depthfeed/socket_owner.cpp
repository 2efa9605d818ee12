#include "depthfeed/socket_owner.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvex {

namespace {

using boost::asio::ip::tcp;

// The state column of an established connection (TCP_ESTABLISHED, printed as two hex digits).
constexpr std::string_view kEstablished = "01";

// An address in the IPv6 form, IPv4 ones mapped into it, so both tables compare alike.
using Address = std::array<unsigned char, 16>;

struct End {
  Address address{};
  std::uint16_t port = 0;
  friend bool operator==(const End&, const End&) = default;
};

End end_of(const tcp::endpoint& ep) {
  End e;
  e.port = ep.port();
  const auto a = ep.address();
  e.address = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes()
                        : a.to_v6().to_bytes();
  return e;
}

bool hex_word(std::string_view text, std::uint32_t& out) {
  if (text.size() != 8) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

// "0100007F:8883": the kernel prints each 32-bit word of the address as it lies in memory, read
// as a number of this machine's byte order, and the port as a number.
std::optional<End> parse_end(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char raw[16];
  for (std::size_t i = 0; i < hex.size() / 8; ++i) {
    std::uint32_t word = 0;
    if (!hex_word(hex.substr(i * 8, 8), word)) return std::nullopt;
    std::memcpy(raw + i * 4, &word, 4);
  }
  End e;
  if (hex.size() == 8) {
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, raw[0], raw[1], raw[2], raw[3]};
  } else {
    std::memcpy(e.address.data(), raw, 16);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value, 16);
  if (ec != std::errc() || p != port.data() + port.size() || port.size() != 4) return std::nullopt;
  e.port = static_cast<std::uint16_t>(value);
  return e;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<uid_t> established_tcp_owner_in(std::string_view table, const tcp::endpoint& local,
                                              const tcp::endpoint& remote) {
  const End want_local = end_of(local);
  const End want_remote = end_of(remote);
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto w = words(line);
    if (w.size() < 8) continue;
    const auto l = parse_end(w[1]);
    const auto r = parse_end(w[2]);
    if (!l || !r || *l != want_local || *r != want_remote) continue;
    // The same two ends may be listed more than once (an earlier connection's time-wait row
    // beside a new one): only the established row counts.
    if (w[3] != kEstablished) continue;
    unsigned long uid = 0;
    auto [p, ec] = std::from_chars(w[7].data(), w[7].data() + w[7].size(), uid);
    if (ec != std::errc() || p != w[7].data() + w[7].size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> established_tcp_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = established_tcp_owner_in(read_all(path), local, remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace corvex
