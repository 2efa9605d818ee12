#include "core/dxtrade/frame_parser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/diag/diag.h"
#include "core/dxtrade/dispatcher.h"
#include "core/dxtrade/vor_log.h"
#include "core/dxtrade/text_cut.h"
#include "core/text/utf8.h"

namespace corvex::dxtrade {
namespace {

// Far above any real message; a prefix beyond it is taken for garbage rather than a promise to
// buffer that much.
constexpr std::uint64_t kMaxMessageUnits = 16u * 1024u * 1024u;
constexpr std::size_t kMaxPrefixDigits = 8;
// The most of one of the platform's texts (a type, an id, the reader's error quoting the message)
// a diagnostic line carries.
constexpr std::size_t kShownPart = 300;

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

  void read_message(std::string_view part) {
    // Only an object or an array can be an envelope; anything else is not worth parsing.
    auto envelope = looks_like_json(part) ? read_ws_envelope(part) : std::unexpected(std::string());
    if (!envelope) {
      if (debug_enabled()) {
        if (part.front() == '{')
          dx_stderr_line("[ws] Failed to parse envelope: " + masked_cut(envelope.error(), kShownPart) + " | raw: " +
                            masked_cut(part, 300));
        else
          dx_stderr_line("[ws] Non-JSON frame part (" + std::to_string(part.size()) +
                            " chars): " + masked_cut(part, 200));
      }
      return;
    }
    if (debug_enabled())
      dx_stderr_line("[ws] Got message type=" + masked_cut(envelope->type, kShownPart) +
                     " accountId=" + masked_cut(json::dump_value(envelope->accountId), kShownPart));
    out.messages.push_back(dispatch_ws_message(std::move(*envelope)));
  }

 private:
  bool take_tracking_id(std::string_view part) {
    if (out.tracking_id || !is_tracking_id(part)) return false;
    out.tracking_id = std::string(part);
    return true;
  }
};

constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

// The work that looks ahead of the walk (checking a message's JSON, counting UTF-16 units, trying
// where the next message starts) is charged to a budget of a few passes over the text. Ordinary
// frames use a fraction of it; a frame built to make the cutter look far ahead again and again
// runs out and is read by the plain split instead, so no frame costs more than linear time.
class Budget {
 public:
  explicit Budget(std::size_t text_size) : left_(8 * text_size + 4096) {}
  void charge(std::size_t bytes) { left_ = bytes >= left_ ? 0 : left_ - bytes; }
  bool exhausted() const { return left_ == 0; }

 private:
  std::size_t left_;
};

// How one text reads as length-prefixed messages.
class Cutter {
 public:
  Cutter(std::string_view text, Budget& budget) : text_(text), budget_(budget) {}

  enum class Kind {
    Take,    // a message: [begin, end)
    Hold,    // the text ends inside the message: wait for the next frame
    Plain,   // no usable prefix here: read the text up to the next "|" as a plain part
    Broken,  // a prefixed JSON message that does not hold together; the check stopped at `end`
  };
  struct Attempt {
    Kind kind = Kind::Plain;
    std::size_t begin = 0;
    std::size_t end = 0;
    WsFrameParser::Open open;  // Hold, once the prefix is whole
    bool prefix_only = false;  // Hold of a prefix the next frame completes
  };

  // Reads the message whose prefix starts at `p`, or, with `resume`, the unfinished message of an
  // earlier frame that starts at 0.
  Attempt at(std::size_t p, const WsFrameParser::Open* resume) {
    Attempt a;
    WsFrameParser::Open open;
    if (resume != nullptr) {
      open = *resume;
    } else {
      const std::size_t n = digit_run(text_, p);
      if (n == 0 || n > kMaxPrefixDigits) return a;
      const std::size_t bar = p + n;
      if (bar == text_.size()) {
        a.kind = Kind::Hold;
        a.prefix_only = true;
        return a;
      }
      if (text_[bar] != '|') return a;
      for (std::size_t i = p; i < bar; ++i) open.units = open.units * 10 + static_cast<std::uint64_t>(text_[i] - '0');
      if (open.units > kMaxMessageUnits) return a;
      open.begin = bar + 1;
      open.scanned = open.begin;
    }
    a.begin = open.begin;
    const std::size_t stop = open.scan.run(text_, open.scanned);
    budget_.charge(stop - open.scanned);
    switch (open.scan.state()) {
      case JsonScan::State::NotJson: return fit_plain(a, open.units);
      case JsonScan::State::Closed: return fit_json(a, open.units, stop);
      case JsonScan::State::Broken:
        a.kind = Kind::Broken;
        a.end = stop;
        return a;
      case JsonScan::State::Open:
        // Whatever its prefix said, a value that is still well-formed may go on in the next frame
        // (a message behind it would have broken it); only one beyond any real message is given up.
        if (text_.size() - open.begin > 3 * kMaxMessageUnits) {
          a.kind = Kind::Broken;
          a.end = text_.size();
          return a;
        }
        open.scanned = text_.size();
        a.kind = Kind::Hold;
        a.open = std::move(open);
        return a;
    }
    return a;
  }

  // After a broken message whose body starts at `from`: the first place where a message that
  // holds together starts (its prefix's first digit), with its reading; nothing when there is none.
  std::optional<std::pair<std::size_t, Attempt>> next_start(std::size_t from) {
    if (from >= no_start_from_) return std::nullopt;
    for (std::size_t bar = text_.find('|', from); bar != kNone; bar = text_.find('|', bar + 1)) {
      std::size_t digits = 0;
      while (digits < kMaxPrefixDigits && bar - digits > from && is_digit(text_[bar - digits - 1])) ++digits;
      // The longest run first: the one that starts right where the broken text stopped.
      for (std::size_t k = digits; k > 0; --k) {
        if (budget_.exhausted()) return std::nullopt;
        budget_.charge(1);
        Attempt a = at(bar - k, nullptr);
        if (a.kind == Kind::Take || a.kind == Kind::Hold) return std::make_pair(bar - k, std::move(a));
      }
    }
    no_start_from_ = from;
    return std::nullopt;
  }

 private:
  // Where `units` UTF-16 code units starting at `from` end; kNone when the text ends first or the
  // count ends inside a character.
  std::size_t advance_utf16(std::size_t from, std::uint64_t units) {
    if (units > text_.size() - from) return kNone;  // a unit takes at least one byte
    std::size_t i = from;
    std::uint64_t counted = 0;
    while (counted < units && i < text_.size()) {
      if (static_cast<unsigned char>(text_[i]) < 0x80) {
        ++counted;
        ++i;
        continue;
      }
      std::size_t len = text::utf8_sequence_length(text_, i);
      std::uint64_t u = 1;
      if (len == 0)
        len = 1;  // a stray byte stands for one replacement character
      else if (len == 4)
        u = 2;  // a surrogate pair
      if (counted + u > units) break;
      counted += u;
      i += len;
    }
    budget_.charge(i - from);
    return counted == units ? i : kNone;
  }

  // UTF-16 code units of a piece of the text.
  std::uint64_t units_in(std::size_t from, std::size_t to) {
    budget_.charge(to - from);
    std::uint64_t units = 0;
    for (std::size_t i = from; i < to; ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if ((c & 0xC0) != 0x80) ++units;
      if (c >= 0xF0) ++units;
    }
    return units;
  }

  // Text that is not JSON (the connection's opening items): only its length can say where it
  // ends, counted in UTF-16 code units or, from a server that counts bytes, in bytes.
  Attempt fit_plain(Attempt a, std::uint64_t units) {
    const std::size_t end16 = advance_utf16(a.begin, units);
    const std::size_t end8 = units <= text_.size() - a.begin ? a.begin + units : kNone;
    for (std::size_t end : {end16, end8}) {
      if (end != kNone && is_boundary(text_, end)) {
        a.kind = Kind::Take;
        a.end = end;
        return a;
      }
    }
    a.kind = Kind::Plain;
    return a;
  }

  // A JSON value that closes at `closes`.
  Attempt fit_json(Attempt a, std::uint64_t units, std::size_t closes) {
    std::size_t after = closes;  // past the white space that follows the value
    while (after < text_.size() && is_space(text_[after])) ++after;
    a.kind = Kind::Take;
    // Exactly where the length says, in bytes or in UTF-16 code units.
    const std::uint64_t bytes = closes - a.begin;
    if (units >= bytes && units - bytes <= after - closes && is_boundary(text_, a.begin + units)) {
      a.end = a.begin + static_cast<std::size_t>(units);
      return a;
    }
    const std::uint64_t u16 = units_in(a.begin, closes);
    if (units >= u16 && units - u16 <= after - closes && is_boundary(text_, closes + (units - u16))) {
      a.end = closes + static_cast<std::size_t>(units - u16);
      return a;
    }
    // A wrong length: the message ends with its value, if a message boundary follows it there.
    for (std::size_t end : {closes, after}) {
      if (is_boundary(text_, end)) {
        a.end = end;
        return a;
      }
    }
    // Something else follows the value before the next boundary. When the length ends on a
    // boundary, that is a message with trailing characters (the reader refuses it).
    for (std::size_t end : {advance_utf16(a.begin, units), units <= text_.size() - a.begin ? a.begin + units : kNone}) {
      if (end != kNone && end > after && is_boundary(text_, end)) {
        a.end = end;
        return a;
      }
    }
    a.kind = Kind::Broken;
    a.end = closes;
    return a;
  }

  std::string_view text_;
  Budget& budget_;
  std::size_t no_start_from_ = kNone;  // no message starts anywhere from here on
};

// What a walk leaves for the next frame: the unfinished message's start in the text and its state.
struct Held {
  std::size_t from = 0;
  std::optional<WsFrameParser::Open> open;
};

// Walks `text`. With `resume`, the text begins with an unfinished message of an earlier frame.
// With a `held` target, an unfinished message at the end is described there for the next frame;
// without, it is split on "|" like any text.
ParsedFrame walk_text(std::string_view text, const WsFrameParser::Open* resume, std::optional<Held>* held) {
  FrameWalk walk;
  Budget budget(text.size());
  Cutter cutter(text, budget);
  std::optional<std::pair<std::size_t, Cutter::Attempt>> next;  // found while looking for a restart
  std::size_t p = 0;
  while (p < text.size()) {
    if (text[p] == '|' && !(resume != nullptr && p == 0)) {
      ++p;
      continue;
    }
    if (budget.exhausted()) {
      walk.split_parts(text.substr(p));
      break;
    }
    Cutter::Attempt a;
    if (next && next->first == p) {
      a = std::move(next->second);
    } else {
      a = cutter.at(p, resume != nullptr && p == 0 ? resume : nullptr);
    }
    next.reset();
    switch (a.kind) {
      case Cutter::Kind::Take:
        walk.take_message(text.substr(a.begin, a.end - a.begin));
        p = a.end;
        continue;
      case Cutter::Kind::Hold:
        if (held == nullptr) {
          // Nothing comes after this frame: the unfinished rest is read by the plain split.
          walk.split_parts(text.substr(p));
          return std::move(walk.out);
        }
        held->emplace();
        (*held)->from = p;
        if (!a.prefix_only) {
          a.open.begin -= p;
          a.open.scanned -= p;
          (*held)->open = std::move(a.open);
        }
        return std::move(walk.out);
      case Cutter::Kind::Plain: {
        const std::size_t bar = text.find('|', p);
        const std::size_t stop = bar == kNone ? text.size() : bar;
        // A part that ends in digits may end where the next message's prefix begins (after text
        // that lost its own prefix): reading goes on there when a message that holds together
        // starts at those digits, or, at the end of the text, with the next frame.
        std::size_t digits = 0;
        while (digits <= kMaxPrefixDigits && stop - digits > p && is_digit(text[stop - digits - 1])) ++digits;
        const bool restart_digits = digits > 0 && digits <= kMaxPrefixDigits && stop - digits > p;
        if (bar == kNone && restart_digits && held != nullptr) {
          walk.classify_part(text.substr(p, stop - digits - p));
          held->emplace();
          (*held)->from = stop - digits;
          return std::move(walk.out);
        }
        walk.classify_part(text.substr(p, stop - p));
        if (bar != kNone && restart_digits && !budget.exhausted()) {
          Cutter::Attempt restart = cutter.at(stop - digits, nullptr);
          if (restart.kind == Cutter::Kind::Take || restart.kind == Cutter::Kind::Hold) {
            next.emplace(stop - digits, std::move(restart));
            p = stop - digits;
            continue;
          }
        }
        p = stop;
        continue;
      }
      case Cutter::Kind::Broken: {
        // The message is given up; reading goes on where the next well-formed message starts, or
        // else at the next "|" after the place where the message went wrong.
        next = cutter.next_start(a.begin);
        std::size_t stop = next ? next->first : text.find('|', a.end);
        if (stop == kNone) {
          // Digits at the very end may be the prefix of a message the next frame brings.
          stop = text.size();
          std::size_t digits = 0;
          while (digits < kMaxPrefixDigits && stop - digits > a.end && is_digit(text[stop - digits - 1])) ++digits;
          if (held != nullptr && digits > 0 && (stop - digits == a.end || !is_digit(text[stop - digits - 1])))
            stop -= digits;
        }
        if (stop > a.begin) walk.read_message(text.substr(a.begin, stop - a.begin));
        p = stop;
        continue;
      }
    }
  }
  return std::move(walk.out);
}

}  // namespace

ParsedFrame WsFrameParser::parse(std::string_view frame) {
  std::optional<Held> held;
  ParsedFrame out;
  if (held_.empty()) {
    out = walk_text(frame, nullptr, &held);
    if (held) held_.assign(frame.substr(held->from));
  } else {
    held_.append(frame);
    const std::optional<Open> resume = std::move(open_);
    out = walk_text(held_, resume ? &*resume : nullptr, &held);
    if (!held)
      held_.clear();
    else if (held->from > 0)
      held_.erase(0, held->from);
  }
  open_ = held ? std::move(held->open) : std::nullopt;
  return out;
}

ParsedFrame parse_ws_frame(std::string_view frame) { return walk_text(frame, nullptr, nullptr); }

}  // namespace corvex::dxtrade
