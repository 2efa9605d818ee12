#pragma once
// A WebSocket frame as a server writes it: unmasked, its length in the shortest form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvex::testing {

// first_byte: the FIN and reserved bits and the opcode (0x82: a final binary frame).
inline void append_ws_server_frame(std::string& out, std::uint8_t first_byte, std::string_view payload) {
  out.push_back(static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  out.append(payload);
}

}  // namespace corvex::testing
