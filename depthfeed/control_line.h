#pragma once
// The bounded line reader for the QUIC control replies of the feed and the tunnel.
#include "quic/connection.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvex {

// Longest reply line, in bytes before its line feed.
inline constexpr std::size_t kMaxControlLine = 4096;

// Reads one line from the stream, one byte at a time, so nothing past the line feed is taken:
// what follows stays in the stream for whoever reads it next (on a tunnel stream, the TCP client).
// The line feed is dropped and nothing else is trimmed (a carriage return stays). Errors:
// "read_line failed: {why}" (the stream failed or ended first), "Response too large" (more than
// kMaxControlLine bytes without a line feed), or the UTF-8 check's text.
boost::asio::awaitable<std::expected<std::string, std::string>> read_control_line(quic::Stream& stream);

// The reason a refusal gives: the "message", "error" or "reason" text of a JSON object reply,
// else the reply line itself.
std::string refusal_reason(const std::string& reply);

// The UTF-8 check behind it: empty when valid, else why not ("invalid utf-8 sequence of 1 bytes
// from index 3", "incomplete utf-8 byte sequence from index 5").
std::string utf8_error(std::string_view bytes);

}  // namespace corvex
