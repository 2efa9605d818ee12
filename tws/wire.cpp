/*
 * Turns requests into the bytes TWS reads and TWS's bytes back into fields. Going out, FieldWriter
 * appends each field followed by a NUL and keeps the first fault it meets, and payload() returns
 * either the bytes or that fault; frame() then puts a four-byte big-endian length in front. Coming
 * in, FrameSplitter gathers socket bytes and cuts them into length-prefixed payloads, and a bad
 * length stops it for good. FieldReader splits a payload at its NULs and hands the fields out in
 * order; on a fault it keeps the first message and returns an empty or zero value, so a decoder
 * can read to the end and check once. The number parsers accept a text only when all of it is the
 * number.
 */
#include "tws/wire.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace corvex::tws {

namespace {

constexpr std::string_view kVersionRange = "v100..187";

// Big-endian, most significant byte first: 10 becomes 00 00 00 0A. Any bits above the low 32 of n
// are dropped.
void put_length(std::string& out, std::size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

// The reverse of put_length: bytes 00 00 01 00 give 256. The caller passes exactly four bytes.
std::size_t read_length(std::string_view four) {
  std::size_t n = 0;
  for (char c : four) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

// Official clients send only printable ASCII and the three layout characters; anything else (a NUL
// above all, which would end the field early) is refused before it reaches the socket.
bool sendable(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Any spelling that parses to the largest double counts, not only one exact text.
bool is_max_double_text(std::string_view s) {
  auto v = parse_double(s);
  return v && *v == std::numeric_limits<double>::max();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[i], or nothing.
std::optional<unsigned> escape_at(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

}  // namespace

// For example, 0xE9 is below 0x800, so it takes two bytes: 0xC0|(0xE9>>6) = C3 and
// 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// This is not a framed payload of fields. It is "API", one NUL, then the range text behind its own
// four-byte length, with no NUL after it.
std::string handshake_bytes() {
  std::string out("API", 3);
  out.push_back('\0');
  put_length(out, kVersionRange.size());
  out.append(kVersionRange);
  return out;
}

// For example, the five-byte payload "49\0" "1\0" goes out as 00 00 00 05 followed by those five
// bytes.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  put_length(out, payload.size());
  out.append(payload);
  return out;
}

// ---- FieldWriter ----

FieldWriter& FieldWriter::raw(std::string_view s) {
  buf_.append(s);
  buf_.push_back('\0');
  ++count_;
  return *this;
}

// An empty field is still written, so the field count and the positions of later fields do not
// move. Only the first reason is kept, and payload() reports it.
FieldWriter& FieldWriter::fail(std::string why) {
  if (!error_) error_ = std::move(why);
  return raw({});
}

FieldWriter& FieldWriter::text(std::string_view s) {
  if (!sendable(s)) return fail("a text field holds a character TWS does not accept (only printable ASCII is sent)");
  return raw(s);
}

FieldWriter& FieldWriter::integer(std::int64_t v) { return raw(std::to_string(v)); }

FieldWriter& FieldWriter::number(double v) {
  if (std::isnan(v)) return fail("a number field is not a number");
  if (std::isinf(v)) return v > 0 ? raw("Infinity") : fail("a number field is negative infinity");
  if (v == 0.0) return raw("0");  // no "-0"
  std::array<char, 64> b{};
  auto r = std::to_chars(b.data(), b.data() + b.size(), v);
  return raw(std::string_view(b.data(), static_cast<std::size_t>(r.ptr - b.data())));
}

// Fixed notation never uses an exponent: 12.5 gives "12.5" and 1e21 gives a 22-digit integer text.
FieldWriter& FieldWriter::decimal(double v) {
  if (!std::isfinite(v)) return fail("a quantity is not a finite number");
  if (v == 0.0) return raw("0");
  std::array<char, 512> b{};  // fixed form of the largest double has 309 digits
  auto r = std::to_chars(b.data(), b.data() + b.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fail("a quantity cannot be written as a decimal");
  return raw(std::string_view(b.data(), static_cast<std::size_t>(r.ptr - b.data())));
}

// On success the buffer and count are emptied, so the writer can build the next request. On
// failure the buffer is left as it was.
std::expected<std::string, TwsError> FieldWriter::payload() {
  if (error_) return std::unexpected(TwsError::client(*error_));
  std::string out = std::move(buf_);
  buf_.clear();
  count_ = 0;
  return out;
}

// ---- FieldReader ----

FieldReader::FieldReader(std::string_view payload) {
  // A trailing NUL does not add an empty field: "a\0b\0" gives {"a","b"}, while "a\0\0" gives
  // {"a",""}.
  std::size_t start = 0;
  while (start < payload.size()) {
    auto end = payload.find('\0', start);
    if (end == std::string_view::npos) {
      // The last field lost its terminator; take what is there rather than the whole message.
      fields_.push_back(payload.substr(start));
      break;
    }
    fields_.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
}

void FieldReader::fail(std::string why) {
  if (!error_) error_ = std::move(why);
}

// The static string lets the method return a reference even when there is no fault.
const std::string& FieldReader::error() const {
  static const std::string none;
  return error_ ? *error_ : none;
}

// Past the end, the reader records a fault and returns an empty view. A decoder that reads on
// therefore gets empty fields, not an out-of-range access.
std::string_view FieldReader::view() {
  if (next_ >= fields_.size()) {
    fail("the message ended after " + std::to_string(fields_.size()) + " fields");
    return {};
  }
  return fields_[next_++];
}

void FieldReader::skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) view();
}

// An empty field reads as 0 without a fault. In the fault text, next_-1 is the index of the field
// that was just read.
std::int64_t FieldReader::integer() {
  auto s = view();
  if (s.empty()) return 0;
  auto v = parse_int(s);
  if (!v) {
    fail("field " + std::to_string(next_ - 1) + " is not a whole number");
    return 0;
  }
  return *v;
}

// An empty field and the kUnsetInt value both read as absent. Only text that is not a whole number
// is a fault.
std::optional<std::int64_t> FieldReader::opt_integer() {
  auto s = view();
  if (s.empty()) return std::nullopt;
  auto v = parse_int(s);
  if (!v) {
    fail("field " + std::to_string(next_ - 1) + " is not a whole number");
    return std::nullopt;
  }
  if (*v == kUnsetInt) return std::nullopt;
  return v;
}

std::optional<double> FieldReader::number() {
  auto s = view();
  if (s.empty()) return std::nullopt;
  auto v = parse_double(s);
  if (!v) {
    fail("field " + std::to_string(next_ - 1) + " is not a number");
    return std::nullopt;
  }
  if (*v == std::numeric_limits<double>::max()) return std::nullopt;
  return v;
}

// These texts are compared before parsing: the largest 32-bit integer, the largest and smallest
// 64-bit integers, and the largest double all read as absent, not as numbers.
std::optional<double> FieldReader::decimal() {
  auto s = view();
  if (s.empty() || s == "2147483647" || s == "9223372036854775807" || s == "-9223372036854775808" ||
      is_max_double_text(s))
    return std::nullopt;
  auto v = parse_double(s);
  if (!v) {
    fail("field " + std::to_string(next_ - 1) + " is not a decimal");
    return std::nullopt;
  }
  return v;
}

// ---- FrameSplitter ----

void FrameSplitter::feed(std::string_view bytes) {
  // Once a bad frame has been seen, new bytes are dropped. When every buffered byte has been
  // consumed, the buffer is emptied before appending, which costs nothing to move.
  if (broken_) return;
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  buf_.append(bytes);
}

// There are three outcomes: the latched error, repeated on every later call; nullopt when more
// bytes are needed, as when the header says 5 but only three payload bytes are buffered; or one
// payload. Zero is refused along with lengths above kMaxFrameLength.
std::expected<std::optional<std::string>, TwsError> FrameSplitter::next() {
  if (broken_) return std::unexpected(*broken_);
  if (buffered() < 4) return std::nullopt;
  std::size_t len = read_length(std::string_view(buf_).substr(start_, 4));
  if (len == 0 || len > kMaxFrameLength) {
    broken_ = TwsError::client("bad frame from TWS: length " + std::to_string(len) + " is outside 1.." +
                               std::to_string(kMaxFrameLength));
    buf_.clear();
    start_ = 0;
    return std::unexpected(*broken_);
  }
  if (buffered() < 4 + len) return std::nullopt;
  std::string payload = buf_.substr(start_ + 4, len);
  start_ += 4 + len;
  // Keep the buffer from growing without bound while frames trickle in.
  if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return payload;
}

// ---- numbers and texts ----

std::optional<std::int64_t> parse_int(std::string_view s) {
  // from_chars does not take a leading '+', so one '+' is stripped here. "+-5" is refused so that
  // it cannot read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and trailing characters are refused: "12x" and "99999999999999999999" both give
  // nothing.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the same rules as parse_int. from_chars also reads "inf", "infinity" and "nan" in any
// letter case, so "Infinity" as written by FieldWriter::number reads back as infinity.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range (1e999) is as unreadable as text: the caller gets nothing rather than a guess.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string unescape_unicode(std::string_view s) {
  if (s.find("\\u") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto unit = escape_at(s, i);
    if (!unit) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp = *unit;
    std::size_t used = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      auto low = escape_at(s, i + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {  // a lone high surrogate: keep the text
        out.append(s.substr(i, 6));
        i += 6;
        continue;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      used = 12;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.append(s.substr(i, 6));
      i += 6;
      continue;
    }
    append_utf8(out, cp);
    i += used;
  }
  return out;
}

}  // namespace corvex::tws
