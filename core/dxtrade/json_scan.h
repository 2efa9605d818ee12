#pragma once
// An incremental syntax check of one JSON object or array, for cutting a stream of messages when
// their length prefixes cannot be trusted: it finds where the value closes, or the first byte that
// cannot belong to it, and it can be fed the text in pieces (a message continued in later frames)
// without reading any byte twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvex::dxtrade {

class JsonScan {
 public:
  enum class State : std::uint8_t {
    Open,     // the text ended inside the value (or before it began)
    Closed,   // the value closed
    Broken,   // a byte that no JSON text could have there
    NotJson,  // the first byte after white space opens neither an object nor an array
  };

  // Reads `text` from `from` on, continuing where the previous call stopped (the text of earlier
  // calls is not looked at again). Returns the position after the closing bracket (Closed), of the
  // offending byte (Broken, NotJson) or the end of the text (Open). Once Closed, Broken or NotJson,
  // later calls read nothing.
  std::size_t run(std::string_view text, std::size_t from);

  State state() const { return state_; }

 private:
  enum class Mode : std::uint8_t { Start, Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, String, Number, Literal };

  // The innermost container closed; true when it was the outermost, which ends the value.
  bool close_container() {
    stack_.pop_back();
    mode_ = Mode::CommaOrClose;
    return stack_.empty();
  }

  std::size_t stop(State s, std::size_t at) {
    state_ = s;
    return at;
  }

  State state_ = State::Open;
  Mode mode_ = Mode::Start;
  bool key_ = false;             // the string being read is an object's key
  bool escape_ = false;          // after a backslash in a string
  std::uint8_t hex_left_ = 0;    // hexadecimal digits of a \u escape still to come
  const char* literal_ = nullptr;  // the rest of true, false or null still to come
  std::string stack_;            // '{' or '[' for every container still open
};

}  // namespace corvex::dxtrade
