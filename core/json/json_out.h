#pragma once
// A small compact JSON text writer for records whose key order is fixed by the program.
// Keys are written in the order the caller gives them; commas are placed automatically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvex::json {

// Appends `s` as a JSON string with the standard escapes. Bytes that are not valid UTF-8 are
// written as U+FFFD so a broken broker text can never make the whole document unreadable.
void append_string(std::string& out, std::string_view s);

// Appends a double in the shortest form that reads back to the same value, always with a
// fraction or an exponent (1.0, not 1). NaN and the infinities are written as null.
void append_double(std::string& out, double v);

// Appends a parsed JSON value compactly (object keys in the value's own order).
void append_value(std::string& out, const nlohmann::json& v);

class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& key(std::string_view k);

  JsonOut& null();
  JsonOut& value(bool v);
  JsonOut& value(std::int64_t v);
  JsonOut& value(std::uint64_t v);
  JsonOut& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
  JsonOut& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonOut& value(double v);
  JsonOut& value(std::string_view v);
  JsonOut& value(const std::string& v) { return value(std::string_view(v)); }
  JsonOut& value(const char* v) { return value(std::string_view(v)); }
  JsonOut& value(const nlohmann::json& v);
  template <class T>
  JsonOut& value(const std::optional<T>& v) {
    if (v) return value(*v);
    return null();
  }

  std::string& buffer() { return out_; }

 private:
  void before_value();
  std::string& out_;
  // One entry per open container: true while nothing has been written into it yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace corvex::json
