#pragma once
// The servers' addresses as the configuration writes them: "quic://host:port", where host is a
// name, an IPv4 address or a bracketed IPv6 address.
#include "quic/error.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::quic {

struct QuicUrl {
  std::string host;  // name or address text, without brackets; the TLS server name
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::udp::endpoint> literal;  // set when no name lookup is needed
};

struct QuicTarget {
  boost::asio::ip::udp::endpoint endpoint;
  std::string server_name;
};

// Takes the URL apart without resolving anything. Error texts (ErrorKind::InvalidArgument):
// "QUIC URL must start with quic://", "QUIC URL must include port: {rest}",
// "Invalid port '{port}': {reason}".
Result<QuicUrl> parse_quic_url(std::string_view url);

// parse_quic_url, then the system resolver for a name; the first answer is used. Blocks while the
// resolver runs: call it from the blocking pool. Further error texts:
// "DNS resolution failed for '{host}': {reason}", "No addresses found for '{host}'".
Result<QuicTarget> resolve_quic_url(std::string_view url);

}  // namespace corvex::quic
