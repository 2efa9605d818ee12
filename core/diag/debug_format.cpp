/*
 * Each function builds its text by appending to a fresh string. Lists, maps and optionals render
 * their elements through quoted and number, so one escaping rule and one number rule hold
 * everywhere. Maps print in std::map's key order.
 */
#include "core/diag/debug_format.h"

#include <charconv>
#include <cmath>

namespace corvex::diag {

// Only quote, backslash, newline, carriage return and tab are escaped; other control bytes and
// non-ASCII bytes are copied unchanged.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string number(double v) {
  // NaN and infinities are handled first: their text has no '.' or 'e', so the ".0" rule below
  // would otherwise append to it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  // to_chars without a format gives the shortest text that reads back to the same double. 32 bytes
  // is more than any double needs, so the error code is not examined.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string s(buf, end);
  // A whole number prints without '.' or 'e': 42.0 gives "42", which becomes "42.0". 1e20 prints
  // as "1e+20" and 1.5 as "1.5", and both are left as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string opt(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }
std::string opt(const std::optional<double>& v) { return v ? "Some(" + number(*v) + ")" : "None"; }
std::string opt(const std::optional<std::int64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
std::string opt(const std::optional<bool>& v) { return v ? std::string("Some(") + boolean(*v) + ")" : "None"; }

std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The separator goes before every element but the first, so [] and ["a"] have none.
    if (i) out += ", ";
    out += quoted(v[i]);
  }
  return out + "]";
}

std::string map(const std::map<std::string, std::string>& v) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, s] : v) {
    if (!first) out += ", ";
    first = false;
    out += quoted(k) + ": " + quoted(s);
  }
  return out + "}";
}

std::string map(const std::map<std::string, std::map<std::string, std::string>>& v) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, inner] : v) {
    if (!first) out += ", ";
    first = false;
    // Inner maps go through the flat overload, e.g. {"a": {"k": "v"}}.
    out += quoted(k) + ": " + map(inner);
  }
  return out + "}";
}

}  // namespace corvex::diag
