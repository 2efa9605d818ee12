#include "core/config/toml_read.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "core/config/toml_write.h"

namespace corvex::toml_in {

namespace {

Error error_at_position(const toml::source_region& where, std::string message) {
  return Error{std::move(message), static_cast<std::uint32_t>(where.begin.line),
               static_cast<std::uint32_t>(where.begin.column)};
}

// Byte offset of a 1-based (line, column) position, the column counted in characters.
std::optional<std::size_t> offset_of(std::string_view text, const std::vector<std::size_t>& line_starts,
                                     toml::source_position pos) {
  if (pos.line == 0 || pos.column == 0 || pos.line > line_starts.size()) return std::nullopt;
  std::size_t i = line_starts[pos.line - 1];
  for (std::uint32_t col = 1; col < pos.column && i < text.size(); ++col) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i < text.size() ? std::optional<std::size_t>(i) : std::nullopt;
}

// The parser drops the sign of "-nan"; put it back from the document text.
void restore_nan_signs(toml::node& node, std::string_view text, const std::vector<std::size_t>& line_starts) {
  if (auto* f = node.as_floating_point()) {
    if (std::isnan(f->get())) {
      auto at = offset_of(text, line_starts, node.source().begin);
      if (at && text[*at] == '-') *f = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
    }
  } else if (auto* t = node.as_table()) {
    for (auto&& [k, v] : *t) restore_nan_signs(v, text, line_starts);
  } else if (auto* a = node.as_array()) {
    for (auto& v : *a) restore_nan_signs(v, text, line_starts);
  }
}

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

Result<toml::table> parse_document(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(error_at_position(e.source(), std::string(e.description())));
  }
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') line_starts.push_back(i + 1);
  restore_nan_signs(root, text, line_starts);
  return root;
}

std::string describe(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string: {
      std::string out = "string ";
      append_toml_string(out, value.as_string()->get());
      return out;
    }
    case toml::node_type::integer: return "integer `" + std::to_string(value.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + format_toml_float(value.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return value.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: {
      std::ostringstream s;
      value.visit([&](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> || toml::is_date_time<decltype(v)>)
          s << v;
      });
      return "datetime `" + s.str() + "`";
    }
  }
}

Error error_at(const toml::node& value, std::string message) {
  return error_at_position(value.source(), std::move(message));
}

Error invalid_type(const toml::node& value, std::string_view expected) {
  return error_at(value, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error invalid_value(const toml::node& value, std::string_view expected) {
  return error_at(value, "invalid value: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(const toml::node& record, std::string_view field) {
  return error_at(record, "missing field `" + std::string(field) + "`");
}

Result<std::uint64_t> read_u64(const toml::node& value) {
  const auto* i = value.as_integer();
  if (i == nullptr) return std::unexpected(invalid_type(value, "u64"));
  if (i->get() < 0) return std::unexpected(invalid_value(value, "u64"));
  return static_cast<std::uint64_t>(i->get());
}

Result<std::int32_t> read_i32(const toml::node& value) {
  const auto* i = value.as_integer();
  if (i == nullptr) return std::unexpected(invalid_type(value, "i32"));
  if (i->get() < std::numeric_limits<std::int32_t>::min() || i->get() > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(invalid_value(value, "i32"));
  return static_cast<std::int32_t>(i->get());
}

Result<double> read_f64(const toml::node& value) {
  if (const auto* f = value.as_floating_point()) return f->get();
  if (const auto* i = value.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(invalid_type(value, "f64"));
}

Result<bool> read_bool(const toml::node& value) {
  if (const auto* b = value.as_boolean()) return b->get();
  return std::unexpected(invalid_type(value, "a boolean"));
}

Result<std::string> read_string(const toml::node& value) {
  if (const auto* s = value.as_string()) return s->get();
  return std::unexpected(invalid_type(value, "a string"));
}

namespace detail {

std::optional<Error> visit_fields(const toml::node& value, std::string_view struct_name,
                                  std::span<const std::string_view> names, std::span<const bool> required,
                                  void* context, std::optional<Error> (*read_field)(void*, std::size_t, const toml::node&)) {
  if (const auto* table = value.as_table()) {
    // toml++ keeps keys sorted by name; the first error must be the first one in the file.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    entries.reserve(table->size());
    for (auto&& [k, v] : *table) entries.emplace_back(k.str(), &v);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto pa = a.second->source().begin;
      const auto pb = b.second->source().begin;
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    std::vector<bool> seen(names.size(), false);
    for (const auto& [key, node] : entries) {
      auto it = std::find(names.begin(), names.end(), key);
      if (it == names.end()) continue;
      const auto index = static_cast<std::size_t>(it - names.begin());
      if (auto err = read_field(context, index, *node)) return err;
      seen[index] = true;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (required[i] && !seen[i]) return missing_field(value, names[i]);
    return std::nullopt;
  }
  if (const auto* array = value.as_array()) {
    const std::size_t present = std::min(array->size(), names.size());
    for (std::size_t i = 0; i < present; ++i)
      if (auto err = read_field(context, i, *array->get(i))) return err;
    for (std::size_t i = present; i < names.size(); ++i)
      if (required[i])
        return error_at(value, "invalid length " + std::to_string(i) + ", expected " + std::string(struct_name) +
                                   " with " + std::to_string(names.size()) + " elements");
    return std::nullopt;
  }
  return invalid_type(value, struct_name);
}

}  // namespace detail

}  // namespace corvex::toml_in
