/*
 * Writes compact JSON text into a string: strings are escaped and broken UTF-8 bytes replaced,
 * doubles use their shortest round-trip form with non-finite values written as null, and nlohmann
 * values are written recursively. JsonOut streams the same text call by call. It keeps `first_`,
 * one flag per open object or array, and `after_key_`, which marks that the next value follows a
 * key. From these `before_value` places every comma itself. Each begin call must be paired with
 * its end, and inside an object each value must follow a key.
 */
#include "core/json/json_out.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace corvex::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Each ASCII byte is handled on its own. A multi-byte sequence whose length `utf8_sequence_length`
// reports is copied whole. A length of 0 replaces just one byte and resumes at the next, so
// "x\xFFy" keeps both x and y.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = text::utf8_sequence_length(s, i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes always hold the shortest form of a double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // The shortest form of a whole number has no point, so 3.0 would print as "3"; adding ".0" keeps
  // it a float. "1e+20" already holds an 'e' and is left alone.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void append_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Keys are written in the object's own iteration order.
      for (const auto& [k, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_value(out, item);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_float: append_double(out, v.get<double>()); break;
    case nlohmann::json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); break;
    case nlohmann::json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); break;
    case nlohmann::json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    // Null and every type not listed above are written as null.
    default: out.append("null"); break;
  }
}

// A value right after a key takes no comma and only clears the flag. Inside a container, every
// item but the first is preceded by a comma. At top level, with the stack empty, nothing is added.
void JsonOut::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonOut& JsonOut::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Popping the flag hands the comma decision back to the enclosing container, whose flag is already
// false.
JsonOut& JsonOut::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonOut& JsonOut::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonOut& JsonOut::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

// Setting `after_key_` stops the value that follows from taking a second comma.
JsonOut& JsonOut::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonOut& JsonOut::null() {
  before_value();
  out_.append("null");
  return *this;
}

JsonOut& JsonOut::value(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonOut& JsonOut::value(std::int64_t v) {
  before_value();
  // 24 bytes hold any 64-bit integer: at most a sign and 19 digits, or 20 digits unsigned.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

JsonOut& JsonOut::value(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  return *this;
}

JsonOut& JsonOut::value(double v) {
  before_value();
  append_double(out_, v);
  return *this;
}

JsonOut& JsonOut::value(std::string_view v) {
  before_value();
  append_string(out_, v);
  return *this;
}

JsonOut& JsonOut::value(const nlohmann::json& v) {
  before_value();
  append_value(out_, v);
  return *this;
}

}  // namespace corvex::json
