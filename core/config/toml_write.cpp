/*
 * Turns configuration values into TOML text. The free functions format single values. TomlWriter
 * appends headers and key lines to one buffer in call order, so callers write root keys before the
 * first table() or array_table(). A bad value does not stop writing: fail keeps the first message,
 * and finish, callable only on an rvalue writer, returns that message instead of the text.
 */
#include "core/config/toml_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/text/utf8.h"

namespace corvex {

namespace {

// toml++ refuses numbers longer than 126 characters; stay clear of that with some margin.
constexpr std::size_t kMaxPlainFloatLength = 120;

}  // namespace

void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string format_toml_float(double value) {
  // signbit is used for NaN because a NaN compares false against 0, so a test like the one for
  // infinity would drop the minus.
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  // Without a precision, fixed format gives the shortest digits that read back to the same double,
  // e.g. 0.1 gives "0.1" and 1e21 gives "1000000000000000000000". 512 bytes hold even the smallest
  // subnormal, whose fixed form is over 320 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // Only very large or very tiny magnitudes pass the limit. Scientific output such as "1e+200"
  // already has an exponent, which makes it a TOML float without a ".0".
  if (text.size() > kMaxPlainFloatLength) {
    res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return std::string(buf, res.ptr);
  }
  // Integral values come out without a point, e.g. -0.0 as "-0" and 3.0 as "3". Appending ".0"
  // keeps them floats when read back.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void TomlWriter::header(std::string_view open, std::string_view name, std::string_view close) {
  // The previous line already ends in '\n', so this one newline makes the blank line before the
  // header. It is skipped on an empty buffer so the document never starts with an empty line.
  if (!out_.empty()) out_ += '\n';
  out_ += open;
  out_ += name;
  out_ += close;
  out_ += '\n';
}

TomlWriter& TomlWriter::table(std::string_view name) {
  header("[", name, "]");
  return *this;
}

TomlWriter& TomlWriter::array_table(std::string_view name) {
  header("[[", name, "]]");
  return *this;
}

void TomlWriter::key(std::string_view key) {
  // The key is written verbatim, without quoting or escaping, so it must already be a bare TOML
  // key.
  out_ += key;
  out_ += " = ";
}

void TomlWriter::fail(std::string message) {
  // Later failures are dropped so finish reports the first bad value in call order.
  if (!error_) error_ = std::move(message);
}

TomlWriter& TomlWriter::string(std::string_view k, std::string_view value) {
  // The line is still written after a failure, but finish then returns only the error, so the text
  // is never handed out.
  if (!text::is_valid_utf8(value)) fail("the value of `" + std::string(k) + "` is not valid UTF-8");
  key(k);
  append_toml_string(out_, value);
  out_ += '\n';
  return *this;
}

TomlWriter& TomlWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  out_ += '\n';
  return *this;
}

TomlWriter& TomlWriter::unsigned_integer(std::string_view k, std::uint64_t value) {
  // The limit is 9223372036854775807, because TOML integers are signed 64-bit.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    fail("the value of `" + std::string(k) + "` (" + std::to_string(value) + ") is out of range for a TOML integer");
  key(k);
  out_ += std::to_string(value);
  out_ += '\n';
  return *this;
}

TomlWriter& TomlWriter::floating(std::string_view k, double value) {
  key(k);
  out_ += format_toml_float(value);
  out_ += '\n';
  return *this;
}

TomlWriter& TomlWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  out_ += '\n';
  return *this;
}

TomlWriter& TomlWriter::empty_array(std::string_view k) {
  key(k);
  out_ += "[]\n";
  return *this;
}

std::expected<std::string, std::string> TomlWriter::finish() && {
  // Moving the buffer out consumes the writer, which is why finish is rvalue-qualified.
  if (error_) return std::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace corvex
