/*
 * Keeps the bytes read from the socket in one buffer, between begin_ and end_, and hands them to
 * the stream in pieces. Before framing, a piece ends at most at the handshake's blank line; after
 * it, a piece never passes the end of the current frame. handable() measures the frame at begin_
 * whenever pass_left_ is zero, and hand_out() counts pass_left_ down. take_frame() works only when
 * pass_left_ is zero and no read is under way, so both paths leave begin_ on a frame boundary.
 */
#include "depthfeed/ws_frame_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvex {

std::size_t WsFrameReader::header_size(const unsigned char* p) {
  const unsigned len = p[1] & 0x7F;
  // Example: p[1] = 0xFE is masked with length code 126, so the header is 2 + 2 + 4 = 8 bytes.
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
}

std::optional<std::uint64_t> WsFrameReader::frame_size(const unsigned char* p, std::size_t avail) {
  if (avail < 2) return std::nullopt;
  const std::size_t header = header_size(p);
  if (avail < header) return std::nullopt;
  std::uint64_t len = p[1] & 0x7F;
  if (len == 126) {
    // Extended lengths are big-endian.
    len = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
  }
  // A length beyond any buffer is the stream's to refuse; it is handed out as it comes.
  return len > UINT64_MAX - header ? UINT64_MAX : header + len;
}

std::span<char> WsFrameReader::free_space() {
  // When empty, restart at the front so the next read gets the whole buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  // Compacts only when the end is full and bytes were consumed.
  if (end_ == buf_.size() && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<char>(buf_.data() + end_, buf_.size() - end_);
}

std::size_t WsFrameReader::handable() {
  const std::size_t avail = end_ - begin_;
  if (!framing_ || avail == 0) return avail;
  if (pass_left_ == 0) {
    const auto total = frame_size(reinterpret_cast<const unsigned char*>(buf_.data()) + begin_, avail);
    if (!total) return 0;  // the header is not all here yet
    pass_left_ = *total;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(pass_left_, avail));
}

std::span<const char> WsFrameReader::hand_out(std::size_t max) {
  std::size_t n = std::min(max, handable());
  if (!framing_) {
    // Up to the end of the answer's blank line at most; the stream reads frames after it.
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf_[begin_ + i];
      // A mismatching '\r' counts as a fresh start, so "\r\r\n\r\n" still ends the answer.
      blank_line_ = c == kEnd[blank_line_] ? blank_line_ + 1 : (c == '\r' ? 1 : 0);
      if (blank_line_ == kEnd.size()) {
        n = i + 1;
        framing_ = true;
        break;
      }
    }
  } else {
    pass_left_ -= n;
  }
  const std::span<const char> out(buf_.data() + begin_, n);
  begin_ += n;
  return out;
}

std::optional<WsFrameReader::Message> WsFrameReader::take_frame(std::uint64_t limit, bool stream_reading) {
  if (!framing_ || stream_reading || pass_left_ > 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data()) + begin_;
  const std::size_t avail = end_ - begin_;
  const auto total = frame_size(p, avail);
  if (!total || *total > avail) return std::nullopt;
  const unsigned opcode = p[0] & 0x0F;
  // A plain frame has FIN set, no RSV bits, an opcode of 1 or 2 and no mask.
  const bool plain = (p[0] & 0xF0) == 0x80 && (opcode == 1 || opcode == 2) && (p[1] & 0x80) == 0;
  const std::size_t header = header_size(p);
  // Oversized frames stay for the stream, which rejects them itself.
  if (!plain || *total - header > limit) return std::nullopt;
  Message m{opcode == 1, std::string(buf_.data() + begin_ + header, *total - header)};
  begin_ += *total;
  return m;
}

}  // namespace corvex
