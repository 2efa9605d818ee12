#pragma once
// The TWS socket API's wire form: the handshake bytes, 4-byte big-endian length framing, and fields
// that each end with one NUL. Numbers are written without locale (a ',' decimal point would be
// read as another number by TWS) and unset values are empty fields.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tws/error.h"

namespace corvex::tws {

// The server versions this client speaks. Below 201 every message is NUL-separated text; the
// layouts of every message we read and write are implemented for each gate in this range.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 187;
// Official readers and writers refuse frames longer than this; so do we.
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;
// TWS's "unset" integer.
inline constexpr std::int64_t kUnsetInt = 2147483647;

// "API\0", then the length-prefixed "v100..187".
std::string handshake_bytes();

// The 4-byte length and the payload.
std::string frame(std::string_view payload);

// Builds one payload field by field. A value that cannot be sent (a text with a character TWS
// refuses, a number that is not finite) is remembered and reported by payload(); the fields
// written so far are then discarded.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view s);
  FieldWriter& integer(std::int64_t v);
  FieldWriter& boolean(bool v) { return integer(v ? 1 : 0); }
  FieldWriter& empty() { return raw({}); }
  // Shortest round-trip form with a '.' decimal point; +infinity as "Infinity".
  FieldWriter& number(double v);
  FieldWriter& number(const std::optional<double>& v) { return v ? number(*v) : empty(); }
  // A decimal quantity: plain digits, no exponent, no grouping ("100", "0.5").
  FieldWriter& decimal(double v);

  // Hands the payload over; the writer is empty afterwards.
  std::expected<std::string, TwsError> payload();
  std::size_t field_count() const { return count_; }

 private:
  FieldWriter& raw(std::string_view s);
  FieldWriter& fail(std::string why);

  std::string buf_;
  std::size_t count_ = 0;
  std::optional<std::string> error_;
};

// Reads one payload's fields in order. Reading past the last field, or a number that does not
// parse, marks the reader bad; the values then returned are the defaults, so a decoder can read on
// and check ok() once at the end.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload);
  FieldReader(std::string&&) = delete;  // the reader keeps views into the payload

  std::string_view view();
  std::string str() { return std::string(view()); }
  // Empty is 0 (ids and counts); anything else must be a whole number.
  std::int64_t integer();
  // Empty and TWS's unset value (2147483647) are absent.
  std::optional<std::int64_t> opt_integer();
  // Empty and the Java max-double text are absent; "Infinity" is +infinity.
  std::optional<double> number();
  // Sizes and quantities: also 2147483647 and the 64-bit extremes read as absent.
  std::optional<double> decimal();
  // "0" and empty are false, any other whole number true.
  bool boolean() { return integer() != 0; }
  void skip(std::size_t n = 1);

  std::size_t remaining() const { return fields_.size() - next_; }
  std::size_t size() const { return fields_.size(); }
  bool ok() const { return !error_; }
  const std::string& error() const;
  // Marks the reader bad with the decoder's own reason (a count out of range, for example).
  void fail(std::string why);

 private:
  std::vector<std::string_view> fields_;
  std::size_t next_ = 0;
  std::optional<std::string> error_;
};

// Splits the received byte stream into frame payloads. A length of 0 or above kMaxFrameLength
// means the stream can no longer be trusted (there is no way to find the next frame), which is
// reported once; the splitter yields nothing after that.
class FrameSplitter {
 public:
  void feed(std::string_view bytes);
  // The next complete payload, nothing while a frame is incomplete, or the protocol error.
  std::expected<std::optional<std::string>, TwsError> next();
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;
  std::optional<TwsError> broken_;
};

// Number texts as TWS writes them; nothing when the text is not one.
std::optional<std::int64_t> parse_int(std::string_view s);
std::optional<double> parse_double(std::string_view s);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Turns the backslash-u escapes that TWS writes for non-ASCII characters into UTF-8. Anything that
// is not a complete escape stays as it is.
std::string unescape_unicode(std::string_view s);

}  // namespace corvex::tws
