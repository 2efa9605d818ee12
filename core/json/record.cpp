/*
 * Holds the non-template parts of the record reader: the error texts, the float-text grammar and
 * the readers of the simple kinds. The detail readers that take an optional output return nullopt
 * on success and an error text on failure. They change the output only on success, and they reset
 * it on null to mean absent. The templates that call them decide whether absent is allowed.
 * Numbers keep nlohmann's split into signed, unsigned and float values, and the integer readers
 * check the first two by range.
 */
#include "core/json/record.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvex::json {

// Examples: `true` gives "boolean `true`", 2.5 gives "floating point `2.5`", and "x" gives "string
// \"x\"" with JSON escapes; containers are named only by their kind.
std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: {
      std::string s;
      append_double(s, v.get<double>());
      return "floating point `" + s + "`";
    }
    case nlohmann::json::value_t::string: {
      std::string s = "string ";
      append_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Types that text parsing does not produce, such as binary, fall back to a bare word.
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

std::optional<std::string> id_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return std::nullopt;
    case nlohmann::json::value_t::string: return v.get<std::string>();
    // Numbers, booleans and containers go through append_value, the same compact form the writer
    // uses.
    default: {
      std::string s;
      append_value(s, v);
      return s;
    }
  }
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only `a` is lowered, so `b` must already be lower case; every caller passes a lower-case
    // literal.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ReadResult<double> parse_float_text(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  const std::string_view invalid = "invalid float literal";
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off first and applied at the end, so a leading "+" is accepted and "-0"
  // gives -0.0.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // Words match in any case: "-INF" gives negative infinity, and "-nan" gives a NaN with the sign
  // bit set.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // digits [ "." digits ] [ ("e" | "E") [sign] digits ], with at least one mantissa digit. Checked
  // here because the standard parser also takes forms (hexadecimal, "nan(…)") that are not numbers
  // on this wire.
  std::size_t i = 0;
  // `significant` is shared by both runs of digits, so zeros after the point count as leading only
  // while no non-zero digit has been seen: in "0.0012" the integer run has 1 leading zero and the
  // fraction run 2.
  bool significant = false;
  // A run of digits; `zeros` counts those before the first significant one.
  auto digits = [&](std::size_t& zeros) {
    const std::size_t start = i;
    for (; i < body.size() && is_digit(body[i]); ++i) {
      if (!significant && body[i] == '0')
        ++zeros;
      else
        significant = true;
    }
    return i - start;
  };
  std::size_t leading_zeros = 0, frac_leading_zeros = 0, frac_digits = 0;
  const std::size_t int_digits = digits(leading_zeros);
  if (i < body.size() && body[i] == '.') {
    ++i;
    frac_digits = digits(frac_leading_zeros);
  }
  // A mantissa needs a digit, so "." and "e5" fail here.
  if (int_digits + frac_digits == 0) return std::unexpected(std::string(invalid));
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    if (i >= body.size() || !is_digit(body[i])) return std::unexpected(std::string(invalid));
    while (i < body.size() && is_digit(body[i])) {
      // Once the exponent passes a billion, further digits are dropped; such an exponent already
      // lies far outside a double's range, and the product cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');  // saturates far beyond range
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over, such as a second point or a trailing letter, fails here: "1.2.3" stops at
  // the second point.
  if (i != body.size()) return std::unexpected(std::string(invalid));

  double value = 0.0;
  // from_chars sees only the unsigned body, which the grammar above has already checked.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal magnitude tells which way it went.
    const auto int_significant = static_cast<std::int64_t>(int_digits - leading_zeros);
    // Example: "1e400" has 1 significant integer digit, so the magnitude is 401 and the result is
    // infinity; "0.001e-400" has none and 2 leading fraction zeros, so the magnitude is -402 and
    // the result is 0.0.
    const std::int64_t magnitude =
        exponent + (int_significant > 0 ? int_significant : -static_cast<std::int64_t>(frac_leading_zeros));
    value = (significant && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::unexpected(std::string(invalid));
  }
  return sign * value;
}

ReadResult<std::optional<double>> read_float_or_nan(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<double>{};
  if (v.is_number()) return std::optional<double>{v.get<double>()};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // This check is exact-case and comes before the case-blind parse below.
    if (s == "NaN" || s == "nan") return std::optional<double>{};
    auto parsed = parse_float_text(s);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional<double>{*parsed};
  }
  return std::unexpected(invalid_type(v, "a float or the string \"NaN\""));
}

ReadResult<std::vector<std::string>> read_string_list(const nlohmann::json& v) {
  std::optional<std::vector<std::string>> out;
  // read_text_list takes null as absent and would leave `out` empty, so null is refused before it
  // is called.
  if (v.is_null()) return std::unexpected(invalid_type(v, "a sequence"));
  if (auto err = detail::read_text_list(out, v)) return std::unexpected(std::move(*err));
  return std::move(*out);
}

nlohmann::json detail::double_value(double v) {
  // Non-finite doubles become null, which matches how append_double writes them, so both writers
  // agree.
  if (!std::isfinite(v)) return nlohmann::json(nullptr);
  return nlohmann::json(v);
}

std::string dump_value(const nlohmann::json& v) {
  std::string s;
  append_value(s, v);
  return s;
}

namespace detail {

std::optional<std::string> read_text(std::optional<std::string>& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

namespace {
std::optional<std::string> read_integer(std::optional<std::int64_t>& out, const nlohmann::json& v,
                                        std::int64_t lo, std::int64_t hi, std::string_view name) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // The parser gives non-negative integers the unsigned type, and only `hi` is checked for them
  // because both callers pass a negative `lo`. For i32, 3000000000 fails with "invalid value:
  // integer `3000000000`, expected i32".
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi))
      return "invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name);
    // The cast cannot wrap, because `u` is at most `hi`.
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi)
      return "invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name);
    out = i;
    return std::nullopt;
  }
  // Floats, even whole ones such as 1.0, and all non-numbers fail here with `name` as the
  // expectation.
  return invalid_type(v, name);
}
}  // namespace

std::optional<std::string> read_int(std::optional<std::int64_t>& out, const nlohmann::json& v) {
  return read_integer(out, v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                      "i64");
}

std::optional<std::string> read_int32(std::optional<std::int32_t>& out, const nlohmann::json& v) {
  std::optional<std::int64_t> wide;
  if (auto err = read_integer(wide, v, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), "i32"))
    return err;
  // The narrowing cannot lose bits, because the range was checked against the 32-bit limits.
  if (wide)
    out = static_cast<std::int32_t>(*wide);
  else
    out.reset();
  return std::nullopt;
}

std::optional<std::string> read_strict_float(std::optional<double>& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_number()) return invalid_type(v, "f64");
  // Integers are accepted too and converted to double, so a very large integer may be rounded.
  out = v.get<double>();
  return std::nullopt;
}

std::optional<double> lenient_float(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> read_bool(std::optional<bool>& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_text_map(std::optional<std::map<std::string, std::string>>& out,
                                         const nlohmann::json& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, std::string> m;
  for (const auto& [k, item] : v.items()) {
    // The first value that is not a string fails the whole map and leaves `out` as it was.
    if (!item.is_string()) return invalid_type(item, "a string");
    m[k] = item.get<std::string>();
  }
  out = std::move(m);
  return std::nullopt;
}

std::optional<std::string> read_text_list(std::optional<std::vector<std::string>>& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> list;
  // Elements are read in order; the first that is not a string fails the list and leaves `out` as
  // it was.
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return invalid_type(item, "a string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return std::nullopt;
}

}  // namespace detail
}  // namespace corvex::json
