#include "core/dxtrade/frame_parser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/diag/diag.h"
#include "core/dxtrade/dispatcher.h"
#include "core/dxtrade/text_cut.h"
#include "core/text/utf8.h"

namespace corvex::dxtrade {
namespace {

// Far above any real message; a prefix beyond it is taken for garbage rather than a promise to
// buffer that much.
constexpr std::uint64_t kMaxMessageUnits = 16u * 1024u * 1024u;
constexpr std::size_t kMaxPrefixDigits = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool is_tracking_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (char c : s) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

bool looks_like_json(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// Collects what one frame yields. Each frame starts a fresh walk: only its own first tracking id
// counts.
class FrameWalk {
 public:
  ParsedFrame out;

  // The plain rule: split on every "|" and classify each part on its own.
  void split_parts(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      const std::size_t bar = text.find('|', start);
      classify_part(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  }

  void classify_part(std::string_view part) {
    if (part.empty() || all_digits(part)) return;
    if (take_tracking_id(part)) return;
    read_message(part);
  }

  // A message cut out by its length prefix.
  void take_message(std::string_view message) {
    if (message.empty() || all_digits(message)) return;
    if (take_tracking_id(message)) return;
    // Protocol items such as the opening "<tracking id>|<heartbeat>|<padding>|" arrive as one
    // length-prefixed message made of several "|"-separated items.
    if (message.find('|') != std::string_view::npos && !looks_like_json(message)) {
      split_parts(message);
      return;
    }
    read_message(message);
  }

 private:
  bool take_tracking_id(std::string_view part) {
    if (out.tracking_id || !is_tracking_id(part)) return false;
    out.tracking_id = std::string(part);
    return true;
  }

  void read_message(std::string_view part) {
    // Only an object or an array can be an envelope; anything else is not worth parsing.
    auto envelope = looks_like_json(part) ? read_ws_envelope(part) : std::unexpected(std::string());
    if (!envelope) {
      if (debug_enabled()) {
        if (part.front() == '{')
          write_stderr_line("[ws] Failed to parse envelope: " + envelope.error() + " | raw: " +
                            std::string(cut_chars(part, 300)));
        else
          write_stderr_line("[ws] Non-JSON frame part (" + std::to_string(part.size()) +
                            " chars): " + std::string(cut_chars(part, 200)));
      }
      return;
    }
    if (debug_enabled())
      write_stderr_line("[ws] Got message type=" + envelope->type + " accountId=" + json::dump_value(envelope->accountId));
    out.messages.push_back(dispatch_ws_message(std::move(*envelope)));
  }
};

enum class CutKind { Fits, Partial, NoFit };

struct Cut {
  CutKind kind;
  std::size_t begin = 0;
  std::size_t end = 0;
};

constexpr std::size_t kPastEnd = std::string_view::npos;

// Where the array or object that `s` starts with (after white space) closes, by brackets and
// strings alone; kPastEnd while it is still open at the end of `s`.
std::size_t json_value_end(std::string_view s) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth <= 1) return i + 1;
      --depth;
    }
  }
  return kPastEnd;
}

bool only_space_after(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return false;
  return true;
}

// Digits starting at `from`, counted up to one more than a prefix may have.
std::size_t digit_run(std::string_view text, std::size_t from) {
  std::size_t d = from;
  while (d < text.size() && d - from <= kMaxPrefixDigits && is_digit(text[d])) ++d;
  return d - from;
}

// A message may end at the end of the text, before a "|", or right before the next length prefix
// (possibly one the next frame completes).
bool is_boundary(std::string_view text, std::size_t at) {
  if (at == text.size() || text[at] == '|') return true;
  const std::size_t n = digit_run(text, at);
  if (n == 0 || n > kMaxPrefixDigits) return false;
  return at + n == text.size() || text[at + n] == '|';
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Finds where length-prefixed messages end in one text. The scans it makes ahead of the current
// position are charged to a budget of a few passes over the text: ordinary frames use a fraction
// of it, while a frame built to make every prefix scan far ahead (which would cost time growing
// with the square of its size) runs out and is read by the plain split instead.
class Cutter {
 public:
  explicit Cutter(std::string_view text) : text_(text), ascii_(all_ascii(text)), budget_(8 * text.size() + 4096) {}

  bool exhausted() const { return budget_ == 0; }

  Cut cut_at(std::size_t p) {
    const std::size_t n = digit_run(text_, p);
    if (n == 0 || n > kMaxPrefixDigits) return {CutKind::NoFit};
    const std::size_t bar = p + n;
    if (bar == text_.size()) return {CutKind::Partial};  // the rest of the prefix is still to come
    if (text_[bar] != '|') return {CutKind::NoFit};
    std::uint64_t units = 0;
    for (std::size_t i = p; i < bar; ++i) units = units * 10 + static_cast<std::uint64_t>(text_[i] - '0');
    if (units > kMaxMessageUnits) return {CutKind::NoFit};
    const std::size_t begin = bar + 1;

    // The length counts UTF-16 code units; a server that counts bytes instead is understood too.
    // For ASCII text both give the same end.
    const std::size_t end16 = advance_utf16(begin, units);
    if (end16 != kPastEnd && end16 >= begin && is_boundary(text_, end16)) return {CutKind::Fits, begin, end16};
    const std::string_view rest = text_.substr(begin);
    const bool rest_is_json = looks_like_json(rest);
    const std::size_t rest_closes = rest_is_json ? value_end(rest) : kPastEnd;
    // Running past the frame, a message is unfinished and the rest comes with the next frame.
    // Only JSON is long enough to be split like that, and a JSON value still open at the end of
    // the frame is certainly unfinished, whatever a byte count would say.
    if (end16 == kPastEnd && (rest.empty() || (rest_is_json && rest_closes == kPastEnd))) return {CutKind::Partial};
    // A byte count: taken when it ends on a boundary and, for JSON, exactly where the value closes.
    const std::size_t end8 = begin + units;
    if (end8 <= text_.size() && end8 != end16 && is_boundary(text_, end8)) {
      const std::string_view candidate = text_.substr(begin, end8 - begin);
      if (!looks_like_json(candidate)) return {CutKind::Fits, begin, end8};
      const std::size_t closes = value_end(candidate);
      if (closes != kPastEnd && only_space_after(candidate, closes)) return {CutKind::Fits, begin, end8};
    }
    // A JSON value that closes with the frame but was given a wrong length: taken as it stands
    // rather than held back, which would stall everything behind it.
    if (end16 == kPastEnd && rest_closes != kPastEnd && only_space_after(rest, rest_closes))
      return {CutKind::Fits, begin, text_.size()};
    return {CutKind::NoFit};
  }

 private:
  void charge(std::size_t bytes) { budget_ = bytes >= budget_ ? 0 : budget_ - bytes; }

  // Where `units` UTF-16 code units starting at `from` end; kPastEnd when the text ends first,
  // and `from - 1` (never a valid end) when the count ends inside a character.
  std::size_t advance_utf16(std::size_t from, std::uint64_t units) {
    if (ascii_) return units > text_.size() - from ? kPastEnd : from + static_cast<std::size_t>(units);
    std::size_t i = from;
    std::uint64_t counted = 0;
    while (counted < units) {
      if (i >= text_.size()) break;
      std::size_t len = text::utf8_sequence_length(text_, i);
      std::uint64_t u = 1;
      if (len == 0)
        len = 1;  // a stray byte stands for one replacement character
      else if (len == 4)
        u = 2;  // a surrogate pair
      if (counted + u > units) {
        charge(i - from);
        return from - 1;
      }
      counted += u;
      i += len;
    }
    charge(i - from);
    return counted < units ? kPastEnd : i;
  }

  std::size_t value_end(std::string_view s) {
    const std::size_t end = json_value_end(s);
    charge(end == kPastEnd ? s.size() : end);
    return end;
  }

  std::string_view text_;
  bool ascii_;
  std::size_t budget_;
};

// Walks `text`. `frames` lists where the frames after the first begin inside it (empty unless a
// message was held back). With a `held` target, an unfinished message at the end is stored there
// for the next frame; without, it is split on "|" like any text.
ParsedFrame walk_text(std::string_view text, const std::vector<std::size_t>& frames, HeldMessage* held) {
  FrameWalk walk;
  Cutter cutter(text);
  std::size_t p = 0;
  while (p < text.size()) {
    if (text[p] == '|') {
      ++p;
      continue;
    }
    if (cutter.exhausted()) {
      walk.split_parts(text.substr(p));
      break;
    }
    const Cut cut = cutter.cut_at(p);
    if (cut.kind == CutKind::Fits) {
      walk.take_message(text.substr(cut.begin, cut.end - cut.begin));
      p = cut.end;
      continue;
    }
    if (cut.kind == CutKind::Partial) {
      if (held == nullptr) {
        // Nothing comes after this frame: the unfinished rest is read by the plain split.
        walk.split_parts(text.substr(p));
        break;
      }
      held->text.assign(text.substr(p));
      held->frames.clear();
      for (std::size_t f : frames)
        if (f > p) held->frames.push_back(f - p);
      break;
    }
    if (auto next = std::upper_bound(frames.begin(), frames.end(), p); next != frames.end()) {
      // A held message that the later frames did not complete: give up the text of the frame it
      // started in (split on "|"), and read the later frames from their own beginnings, where
      // their messages start.
      walk.split_parts(text.substr(p, *next - p));
      p = *next;
      continue;
    }
    const std::size_t bar = text.find('|', p);
    const std::size_t stop = bar == std::string_view::npos ? text.size() : bar;
    walk.classify_part(text.substr(p, stop - p));
    p = stop;
  }
  return std::move(walk.out);
}

}  // namespace

ParsedFrame WsFrameParser::parse(std::string_view frame) {
  if (held_.text.empty()) return walk_text(frame, {}, &held_);
  HeldMessage before = std::move(held_);
  held_ = HeldMessage{};
  before.frames.push_back(before.text.size());
  before.text.append(frame);
  return walk_text(before.text, before.frames, &held_);
}

ParsedFrame parse_ws_frame(std::string_view frame) { return walk_text(frame, {}, nullptr); }

}  // namespace corvex::dxtrade
