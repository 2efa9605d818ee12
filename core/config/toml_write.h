#pragma once
// Our own TOML writer. The configuration files are written in one fixed layout that a user can read
// and diff: root values first, then each table under its header, one "key = value" per line, a blank
// line before every header that is not on the first line, and a final line break.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

// A float as TOML text that reads back to the same value: plain decimal notation with at least one
// fractional digit (1.0, -0.0, 0.1, 1000000000000000000000.0), "nan"/"inf" with a leading "-" when
// the sign bit is set. Values whose plain form would be longer than common TOML readers accept
// (beyond about 120 characters, e.g. 1e200 or 5e-324) are written in exponent form instead, so the
// file can always be read again.
std::string format_toml_float(double value);

// Appends `text` as a TOML basic string: in double quotes, with `"`, `\\` and control characters
// escaped.
void append_toml_string(std::string& out, std::string_view text);

class TomlWriter {
 public:
  // Keys written before the first header are root values.
  TomlWriter& table(std::string_view name);        // [name]
  TomlWriter& array_table(std::string_view name);  // [[name]]

  TomlWriter& string(std::string_view key, std::string_view value);
  TomlWriter& integer(std::string_view key, std::int64_t value);
  TomlWriter& unsigned_integer(std::string_view key, std::uint64_t value);
  TomlWriter& floating(std::string_view key, double value);
  TomlWriter& boolean(std::string_view key, bool value);
  TomlWriter& empty_array(std::string_view key);

  // The document, or the first value that TOML cannot hold: text that is not valid UTF-8, or an
  // unsigned integer above the signed 64-bit range.
  std::expected<std::string, std::string> finish() &&;

 private:
  void header(std::string_view open, std::string_view name, std::string_view close);
  void key(std::string_view key);
  void fail(std::string message);

  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace corvex
