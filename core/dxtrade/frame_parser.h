#pragma once
// Splits the text frames of the DXtrade stream (Atmosphere protocol with message-length tracking)
// into their messages and dispatches each one.
//
// The server writes every message as "<length>|<message>", the length counting the message's
// UTF-16 code units, and may put several such pairs into one frame or continue a message in the
// next frame. Messages are therefore cut by their length prefixes, so a "|" inside a JSON string
// cannot break a message. A prefix is trusted only as far as the text bears it out: a JSON message
// must close exactly where its length says (a server that counts bytes is understood too); where it
// does not, the message ends where its JSON value closes, and a message whose JSON breaks off is
// given up at the next place where a well-formed message starts. A wrong length thus costs at most
// that one message, never the ones behind it, and the work stays linear in the text. Text without
// prefixes (hand-made frames) is split on "|" alone and each part classified: empty parts and bare
// numbers are skipped, the first 36-character hexadecimal part is the connection's tracking id,
// anything else is read as one JSON message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/json_scan.h"
#include "core/dxtrade/ws_message.h"

namespace corvex::dxtrade {

struct ParsedFrame {
  std::optional<std::string> tracking_id;  // the first one the frame announced
  std::vector<WsMessage> messages;         // one per message read, in frame order
};

// One connection's frame splitter: it keeps a message that a frame left unfinished and completes
// it with the next frame, reading each byte of it once. Keep one per socket, for as long as the
// socket is read.
class WsFrameParser {
 public:
  ParsedFrame parse(std::string_view frame);

  // Bytes held back from earlier frames, waiting for the rest of their message.
  std::size_t pending_size() const { return held_.size(); }

  // Where the unfinished message stands: its body's start in `held_`, the length its prefix
  // promised, and the syntax check so far (absent while only part of the prefix has come).
  struct Open {
    std::size_t begin = 0;
    std::uint64_t units = 0;
    JsonScan scan;
    std::size_t scanned = 0;
  };

 private:
  std::string held_;
  std::optional<Open> open_;
};

// One frame on its own, nothing carried over: an unfinished message at its end is split on "|".
// Never fails: parts that cannot be read are dropped (with a diagnostic line in debug mode).
ParsedFrame parse_ws_frame(std::string_view frame);

}  // namespace corvex::dxtrade
