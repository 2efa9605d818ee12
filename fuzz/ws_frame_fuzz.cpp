// Fuzzes the feed's own reader of a WebSocket connection's bytes (depthfeed/ws_frame_reader.h): the
// server's answer to the opening handshake, then its frames, arriving in pieces of any size and
// read by the stream in reads of any size, with whole messages taken out between them.
//
// Checked against the framing rules, worked out here on the side from the bytes themselves: no
// byte is lost, doubled or reordered; nothing of the frames is handed out before the answer's
// blank line ends, and no read of the stream crosses the end of a frame; a message is taken out
// only whole, between frames, when it is one final, unmasked text or binary frame within the
// limit, and then always.
//
// The input: one byte n, then n bytes of script (the order of arrivals, reads and takes; a
// default when empty), then the connection's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "depthfeed/ws_frame_reader.h"

namespace {

using corvex::WsFrameReader;

struct Frame {
  std::uint64_t size = 0;  // header and payload; UINT64_MAX when beyond any count
  std::size_t header = 0;
  bool plain = false;  // final, unmasked, text or binary
  bool text = false;
};

// The frame at the start of `s` (RFC 6455, 5.2), once its header is all there.
std::optional<Frame> frame_at(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto b1 = static_cast<unsigned char>(s[1]);
  const unsigned len7 = b1 & 0x7Fu;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const bool masked = (b1 & 0x80u) != 0;
  Frame f;
  f.header = 2 + extended + (masked ? 4 : 0);
  if (s.size() < f.header) return std::nullopt;
  std::uint64_t len = len7;
  if (extended) {
    len = 0;
    for (std::size_t i = 0; i < extended; ++i) len = len * 256 + static_cast<unsigned char>(s[2 + i]);
  }
  f.size = len > UINT64_MAX - f.header ? UINT64_MAX : f.header + len;
  const unsigned opcode = b0 & 0x0Fu;
  f.plain = (b0 & 0x80u) && !(b0 & 0x70u) && !masked && (opcode == 1 || opcode == 2);
  f.text = opcode == 1;
  return f;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t script_size = std::min<std::size_t>(data[0], size - 1);
  static constexpr std::uint8_t kDefaultScript[] = {0xFC, 0x05, 0x03, 0x41, 0x0B, 0xFF, 0x02};
  const std::uint8_t* script = script_size ? data + 1 : kDefaultScript;
  const std::size_t steps = script_size ? script_size : sizeof kDefaultScript;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + script_size), size - 1 - script_size);
  const std::size_t blank = stream.find("\r\n\r\n");
  const std::size_t answer_end = blank == std::string_view::npos ? std::string_view::npos : blank + 4;

  WsFrameReader reader;
  std::size_t arrived = 0;   // bytes of the stream given to the reader
  std::size_t consumed = 0;  // bytes handed out or taken
  std::optional<std::uint64_t> frame_end;  // where the frame being handed out ends (stream offset)

  // Enough rounds for every byte to arrive and be read in the smallest pieces.
  const std::size_t rounds = 4 * (stream.size() + 8) * 2 / std::max<std::size_t>(steps, 1) + 4;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < steps; ++k) {
      const std::uint8_t op = script[k] & 3u;
      const std::size_t arg = script[k] >> 2;
      check(consumed + reader.buffered() == arrived);
      if (op == 0) {
        const auto room = reader.free_space();
        const std::size_t n = std::min({room.size(), stream.size() - arrived, arg * 37 + 1});
        std::copy_n(stream.data() + arrived, n, room.data());
        reader.arrived(n);
        arrived += n;
        continue;
      }
      if (op == 1 || op == 2) {
        const std::size_t max = op == 1 ? arg + 1 : 4096;
        const bool was_framing = reader.framing();
        if (was_framing && (!frame_end || *frame_end == consumed)) {
          // Between frames: a new frame starts once its header is all here.
          const auto f = frame_at(stream.substr(consumed, arrived - consumed));
          frame_end.reset();
          if (f) frame_end = f->size > UINT64_MAX - consumed ? UINT64_MAX : consumed + f->size;
        }
        const auto out = reader.hand_out(max);
        check(out.size() <= max);
        check(std::string_view(out.data(), out.size()) == stream.substr(consumed, out.size()));
        if (!was_framing) {
          check(consumed + out.size() <= answer_end);
          check(reader.framing() == (consumed + out.size() == answer_end));
        } else {
          check(out.empty() || (frame_end && consumed + out.size() <= *frame_end));
        }
        consumed += out.size();
        continue;
      }
      // op 3: a whole message taken out, within a limit.
      const std::uint64_t limit = arg == 63 ? UINT64_MAX : arg * 41;
      check(!reader.take_frame(limit, true));  // never while the stream reads
      const bool between = reader.framing() && (!frame_end || *frame_end == consumed);
      const auto f = between ? frame_at(stream.substr(consumed, arrived - consumed)) : std::nullopt;
      const bool whole = f && f->size <= arrived - consumed;
      const bool due = whole && f->plain && f->size - f->header <= limit;
      auto m = reader.take_frame(limit, false);
      check(m.has_value() == due);
      if (!m) continue;
      check(m->text == f->text);
      check(m->payload == stream.substr(consumed + f->header, f->size - f->header));
      consumed += f->size;
      frame_end = consumed;
    }
  }
  check(consumed + reader.buffered() == arrived);
  return 0;
}
