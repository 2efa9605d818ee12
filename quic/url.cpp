#include "quic/url.h"

#include <boost/asio/ip/address.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace corvex::quic {

namespace {

using boost::asio::ip::udp;

// Unsigned 16-bit decimal with an optional leading '+', and the reasons the configuration's
// users know from the original error texts.
std::optional<std::string> port_error(std::string_view text, std::uint16_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // This checks text, not digits, so a lone "+" gets the invalid-digit message rather than the
  // empty-string one.
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      too_large = true;
      // Example: "70000" passes 65535 at its fifth digit and is clamped to 65536. Later digits are
      // still checked, so "70000x" reports the invalid digit instead of the size.
      value = 65536;  // keep the digit check going without overflow
    }
  }
  if (too_large) return "number too large to fit in target type";
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "a.b.c.d:port" or "[v6]:port" with a plain decimal port: an address that needs no lookup.
std::optional<udp::endpoint> socket_address(std::string_view rest) {
  std::string_view addr_text;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    addr_text = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    addr_text = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  std::uint16_t port = 0;
  if (!all_digits(port_text) || port_error(port_text, port)) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(addr_text), ec);
  if (ec) return std::nullopt;
  bool bracketed = rest.front() == '[';
  if (addr.is_v6() != bracketed) return std::nullopt;
  return udp::endpoint(addr, port);
}

}  // namespace

Result<QuicUrl> parse_quic_url(std::string_view url) {
  constexpr std::string_view scheme = "quic://";
  if (!url.starts_with(scheme)) return fail(ErrorKind::InvalidArgument, "QUIC URL must start with quic://");
  std::string_view rest = url.substr(scheme.size());
  if (auto ep = socket_address(rest)) {
    return QuicUrl{ep->address().to_string(), ep->port(), *ep};
  }
  // "[::1]:99999" fails as a literal, lands here with host "[::1]", and port_error then reports
  // the too-large reason.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(ErrorKind::InvalidArgument, "QUIC URL must include port: " + std::string(rest));
  }
  std::string_view host = rest.substr(0, colon);
  std::string_view port_text = rest.substr(colon + 1);
  std::uint16_t port = 0;
  if (auto why = port_error(port_text, port)) {
    return fail(ErrorKind::InvalidArgument, "Invalid port '" + std::string(port_text) + "': " + *why);
  }
  return QuicUrl{std::string(host), port, std::nullopt};
}

Result<QuicTarget> resolve_quic_url(std::string_view url) {
  auto parsed = parse_quic_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->literal) return QuicTarget{*parsed->literal, parsed->host};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(parsed->port);
  int rc = ::getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, which gai_strerror does not describe.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(ErrorKind::InvalidArgument,
                "DNS resolution failed for '" + parsed->host + "': " + reason);
  }
  // From here on, found is freed on every return, including the one inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    udp::endpoint ep;
    // This copies the raw sockaddr, and resize records its length so the endpoint reads it as IPv4
    // or IPv6.
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    return QuicTarget{ep, parsed->host};
  }
  return fail(ErrorKind::InvalidArgument, "No addresses found for '" + parsed->host + "'");
}

}  // namespace corvex::quic
