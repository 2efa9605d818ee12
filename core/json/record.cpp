#include "core/json/record.h"

#include <cmath>
#include <limits>

namespace corvex::json {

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
    default: {
      std::string s;
      append_value(s, v);
      return s;
    }
  }
}

nlohmann::json detail::double_value(double v) {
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
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi))
      return "invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name);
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
    if (!item.is_string()) return invalid_type(item, "a string");
    m[k] = item.get<std::string>();
  }
  out = std::move(m);
  return std::nullopt;
}

}  // namespace detail
}  // namespace corvex::json
