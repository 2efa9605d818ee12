#pragma once
// Splits the text frames of the DXtrade stream (Atmosphere protocol with message-length tracking)
// into their messages and dispatches each one.
//
// The server writes every message as "<length>|<message>", the length counting the message's
// UTF-16 code units, and may put several such pairs into one frame or continue a message in the
// next frame. Messages are therefore cut by their length prefixes, so a "|" inside a JSON string
// cannot break a message. Where a prefix does not fit the text (hand-made frames, a server that
// counts bytes is tried too), the frame falls back to splitting on "|" alone and classifying each
// part: empty parts and bare numbers are skipped, the first 36-character hexadecimal part is the
// connection's tracking id, anything else is read as one JSON message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/ws_message.h"

namespace corvex::dxtrade {

struct ParsedFrame {
  std::optional<std::string> tracking_id;  // the first one the frame announced
  std::vector<WsMessage> messages;         // one per message read, in frame order
};

// The start of a message that a frame left unfinished, and where the frames appended to it since
// begin inside `text`.
struct HeldMessage {
  std::string text;
  std::vector<std::size_t> frames;
};

// One connection's frame splitter: it keeps a message that a frame left unfinished and completes
// it with the next frame. Keep one per socket, for as long as the socket is read.
class WsFrameParser {
 public:
  ParsedFrame parse(std::string_view frame);

  // Bytes held back from earlier frames, waiting for the rest of their message.
  std::size_t pending_size() const { return held_.text.size(); }

 private:
  HeldMessage held_;
};

// One frame on its own, nothing carried over: an unfinished message at its end is split on "|".
// Never fails: parts that cannot be read are dropped (with a diagnostic line in debug mode).
ParsedFrame parse_ws_frame(std::string_view frame);

}  // namespace corvex::dxtrade
