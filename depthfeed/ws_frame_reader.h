#pragma once
// What has arrived on a plain WebSocket connection, kept for the WebSocket stream that reads it.
// The bytes are taken from the socket in one large read and handed out in the stream's own small
// reads (a frame header's worth at a time), never past the end of the frame the stream is reading,
// nor, during the opening handshake, past the blank line that ends the answer. So between messages
// whatever has arrived is here and not in the stream, and a message that is already here whole
// can be taken straight out (take_frame) instead of costing a read through the stream.
//
// Every byte is the server's: nothing here trusts a length or a header it reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvex {

class WsFrameReader {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  WsFrameReader() : buf_(kBufferSize) {}

  // Room at the end of the buffer for the next read from the socket (never empty while bytes can
  // still be handed out or taken); arrived() then counts what the read put there.
  std::span<char> free_space();
  void arrived(std::size_t n) { end_ += n; }

  // Bytes that can be handed to the stream now.
  std::size_t handable();
  // Hands out at most `max` of them: the bytes, valid until the next call.
  std::span<const char> hand_out(std::size_t max);

  struct Message {
    bool text = false;
    std::string payload;
  };
  // The next message, when it is one final, unmasked text or binary frame of at most `limit`
  // bytes that is here whole and the stream is between frames (`stream_reading` false). Anything
  // else is left for the stream, which deals with control frames, fragments and errors.
  std::optional<Message> take_frame(std::uint64_t limit, bool stream_reading);

  // The opening handshake's answer has been handed out: what follows is frames.
  bool framing() const { return framing_; }
  // Bytes that have arrived and were neither handed out nor taken.
  std::size_t buffered() const { return end_ - begin_; }

  // The size of the frame that starts at p, header and payload, once its header is all here
  // (`avail` bytes are); a length beyond any buffer reads as UINT64_MAX.
  static std::optional<std::uint64_t> frame_size(const unsigned char* p, std::size_t avail);

 private:
  static std::size_t header_size(const unsigned char* p);

  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;  // what has arrived and is not handed out yet
  bool framing_ = false;             // the opening handshake's answer has been handed out
  std::size_t blank_line_ = 0;       // bytes of its blank line seen so far
  std::uint64_t pass_left_ = 0;      // bytes of the frame the stream is reading still to hand out
};

}  // namespace corvex
