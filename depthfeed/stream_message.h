#pragma once
// The framing of a message the market-data server sends on a unidirectional QUIC stream of its
// own: a 4-byte big-endian length, then that many bytes. The end of the stream before the end of
// its length or of its bytes drops the message; a length beyond the limit refuses it; bytes after
// the message are passed over. Two readers share these rules: one for a stream read whole in one
// look, one for a stream whose bytes come in pieces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvex {

// One message of a unidirectional stream: its length, then its bytes.
struct StreamMessage {
  enum class Kind { Read, TooLarge, Dropped } kind = Kind::Dropped;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> bytes;
};

// A stream's message where its bytes lie elsewhere (bytes views them).
struct MessageView {
  StreamMessage::Kind kind = StreamMessage::Kind::Dropped;
  std::uint32_t length = 0;
  std::span<const std::uint8_t> bytes;
};

// The length a message's 4-byte prefix gives.
inline std::uint32_t message_length(std::span<const std::uint8_t, 4> prefix) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
         std::uint32_t{prefix[3]};
}

// The message of a stream read whole, up to `limit` bytes long.
inline MessageView message_of_whole_stream(std::span<const std::uint8_t> all, std::size_t limit) {
  if (all.size() < 4) return {};
  const std::uint32_t length = message_length(all.first<4>());
  if (length > limit) return {StreamMessage::Kind::TooLarge, length, {}};
  if (all.size() - 4 < length) return {StreamMessage::Kind::Dropped, length, {}};
  return {StreamMessage::Kind::Read, length, all.subspan(4, length)};
}

// The message of a stream whose bytes come in pieces, up to `limit` bytes long: read the next
// piece into pending(), tell advance() how much came, until done().
class StreamMessageAssembly {
 public:
  explicit StreamMessageAssembly(std::size_t limit) : limit_(limit) {}

  // Where the next bytes of the stream go (never empty until done()).
  std::span<std::uint8_t> pending() {
    if (!in_body_) return std::span(prefix_).subspan(got_);
    return std::span(message_.bytes).subspan(got_);
  }

  // `n` bytes came into pending(); nothing or 0 when the stream failed or ended.
  void advance(std::optional<std::size_t> n) {
    if (!n || *n == 0) {  // an error, or the end of the stream before the message's end
      done_ = true;
      return;
    }
    got_ += *n;
    if (!in_body_ && got_ == prefix_.size()) {
      message_.length = message_length(prefix_);
      if (message_.length > limit_) {
        message_.kind = StreamMessage::Kind::TooLarge;
        done_ = true;
        return;
      }
      message_.bytes.assign(message_.length, 0);
      in_body_ = true;
      got_ = 0;
    }
    if (in_body_ && got_ == message_.bytes.size()) {
      message_.kind = StreamMessage::Kind::Read;
      done_ = true;
    }
  }

  bool done() const { return done_; }
  // The message once done().
  StreamMessage take() { return std::move(message_); }

 private:
  std::size_t limit_;
  std::array<std::uint8_t, 4> prefix_{};
  bool in_body_ = false;
  std::size_t got_ = 0;
  bool done_ = false;
  StreamMessage message_;
};

}  // namespace corvex
