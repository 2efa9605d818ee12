// Fuzzes the framing of the market-data server's messages on QUIC streams of their own
// (depthfeed/stream_message.h): a stream read whole, and the same bytes arriving in pieces of any
// size, must give the same message (its kind, its length and its bytes); the pieces are never
// read past the message's end, and a reader that is not done always has room for more.
//
// The input: one byte n, then n bytes of script (the sizes of the pieces, cycled; a default when
// empty), then the stream's bytes. The limit is small enough for inputs to cross it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "depthfeed/stream_message.h"

namespace {

constexpr std::size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t script_size = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> script(data + 1, script_size);
  const std::span<const std::uint8_t> stream(data + 1 + script_size, size - 1 - script_size);

  const corvex::MessageView whole = corvex::message_of_whole_stream(stream, kLimit);

  corvex::StreamMessageAssembly pieces(kLimit);
  std::size_t at = 0;
  for (std::size_t step = 0; !pieces.done(); ++step) {
    const auto room = pieces.pending();
    if (room.empty()) std::abort();  // not done, yet no room for the next bytes
    if (at == stream.size()) {
      pieces.advance(0);  // the stream ends
      continue;
    }
    const std::size_t wanted = script.empty() ? 7 : std::size_t{script[step % script.size()]} + 1;
    const std::size_t n = std::min({wanted, room.size(), stream.size() - at});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    at += n;
    pieces.advance(n);
  }
  const corvex::StreamMessage read = pieces.take();

  if (read.kind != whole.kind || read.length != whole.length) std::abort();
  if (read.kind == corvex::StreamMessage::Kind::Read) {
    if (!std::ranges::equal(read.bytes, whole.bytes)) std::abort();
    if (at != 4 + std::size_t{read.length}) std::abort();  // read past the message, or short of it
  }
  return 0;
}
