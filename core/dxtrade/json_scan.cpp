/*
 * Implements JsonScan::run as a state machine over single bytes. Its whole position lives in
 * members: mode_, stack_, escape_, hex_left_ and literal_. A later call can therefore resume in
 * the middle of a string, a number or a literal. Each byte is first offered to the modes that sit
 * inside a token (String, Number, Literal), where white space counts. Only then is white space
 * skipped and the byte read as structure. stack_ records every open bracket, and closing the
 * outermost one ends the scan as Closed.
 */
#include "core/dxtrade/json_scan.h"

namespace corvex::dxtrade {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool in_number(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

std::size_t JsonScan::run(std::string_view text, std::size_t from) {
  // After Closed, Broken or NotJson the state is final, and `from` comes back untouched.
  if (state_ != State::Open) return from;
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n; ++i) {
    const char c = text[i];
    switch (mode_) {
      case Mode::String: {
        if (hex_left_ > 0) {
          if (!is_hex(c)) return stop(State::Broken, i);
          --hex_left_;
          continue;
        }
        if (escape_) {
          escape_ = false;
          if (c == 'u')
            hex_left_ = 4;
          else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't')
            return stop(State::Broken, i);
          continue;
        }
        // The plain characters of a string, at full speed.
        while (i < n && text[i] != '"' && text[i] != '\\' && static_cast<unsigned char>(text[i]) >= 0x20) ++i;
        // The text ran out inside the string. Mode stays String, so the next piece carries on from
        // its first byte.
        if (i == n) return n;
        if (text[i] == '\\') {
          escape_ = true;
        } else if (text[i] == '"') {
          // A closed key must be followed by a colon. A closed value string waits for a comma or
          // the matching bracket.
          mode_ = key_ ? Mode::Colon : Mode::CommaOrClose;
        } else {
          return stop(State::Broken, i);  // a control character inside a string
        }
        continue;
      }
      // A number runs until the first byte that cannot belong to it. In "12,", the comma ends it.
      case Mode::Number:
        if (in_number(c)) continue;
        mode_ = Mode::CommaOrClose;
        --i;  // the byte after the number is read again as what follows a value
        continue;
      case Mode::Literal:
        if (c != *literal_) return stop(State::Broken, i);
        // literal_ points at the rest of the word and steps along it. For "true", the 't' sets it
        // to "rue", and after the 'e' it reaches the terminating NUL.
        if (*++literal_ == '\0') mode_ = Mode::CommaOrClose;
        continue;
      default: break;
    }
    // White space is skipped only between tokens. Inside a string it was already taken as a plain
    // character above.
    if (is_space(c)) continue;
    switch (mode_) {
      case Mode::Start:
        // Leading white space has been skipped. A bare scalar such as "42" or "\"x\"" is NotJson.
        if (c != '{' && c != '[') return stop(State::NotJson, i);
        stack_.push_back(c);
        mode_ = c == '{' ? Mode::KeyOrClose : Mode::ValueOrClose;
        break;
      case Mode::ValueOrClose:
      case Mode::Value:
        // The close form is allowed only right after '['. So "[]" closes, but "[1,]" is Broken,
        // because a comma leads to Value.
        if (mode_ == Mode::ValueOrClose && c == ']') {
          // The result is the position just past the bracket, where the next message would start.
          if (close_container()) return stop(State::Closed, i + 1);
        } else if (c == '{' || c == '[') {
          stack_.push_back(c);
          mode_ = c == '{' ? Mode::KeyOrClose : Mode::ValueOrClose;
        } else if (c == '"') {
          key_ = false;
          mode_ = Mode::String;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          mode_ = Mode::Number;
        } else if (c == 't') {
          literal_ = "rue";
          mode_ = Mode::Literal;
        } else if (c == 'f') {
          literal_ = "alse";
          mode_ = Mode::Literal;
        } else if (c == 'n') {
          literal_ = "ull";
          mode_ = Mode::Literal;
        } else {
          return stop(State::Broken, i);
        }
        break;
      case Mode::KeyOrClose:
      case Mode::Key:
        // As with arrays, "{}" closes, but a trailing comma as in {"a":1,} is Broken.
        if (mode_ == Mode::KeyOrClose && c == '}') {
          if (close_container()) return stop(State::Closed, i + 1);
        } else if (c == '"') {
          key_ = true;
          mode_ = Mode::String;
        } else {
          return stop(State::Broken, i);
        }
        break;
      case Mode::Colon:
        if (c != ':') return stop(State::Broken, i);
        mode_ = Mode::Value;
        break;
      case Mode::CommaOrClose: {
        // stack_ cannot be empty here. CommaOrClose is only reached inside a container, and
        // emptying it stops the scan.
        const char open = stack_.back();
        if (c == ',') {
          mode_ = open == '{' ? Mode::Key : Mode::Value;
        } else if ((c == '}' && open == '{') || (c == ']' && open == '[')) {
          if (close_container()) return stop(State::Closed, i + 1);
        } else {
          return stop(State::Broken, i);
        }
        break;
      }
      default: break;
    }
  }
  return n;
}

}  // namespace corvex::dxtrade
