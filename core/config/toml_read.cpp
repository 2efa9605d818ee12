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

// Where a document first opens more than `limit` levels of tables and arrays, by a walk over its
// text: each part of a header or key path is a table of its own, an array of tables adds its
// array, and arrays and inline tables one level each. Strings and comments are passed over, so a
// dot inside them (or in a float) counts for nothing.
// The count never exceeds the depth the parsed document has (a path through an array of tables
// has one level more than the text shows), so nothing within the limit is refused here; the
// parsed tree is measured exactly afterwards. The walk needs no well-formed document: the parser
// builds nothing past its first error, and up to there the walk reads the text as the parser does.
// The parser builds and tears down the tables of a dotted path one call inside the other, so a
// path of tens of thousands of parts would exhaust the stack before any rule refused it.
std::optional<toml::source_position> nests_deeper_than(std::string_view text, std::size_t limit) {
  struct Open {
    char kind;          // '[' or '{'
    std::size_t depth;  // the container's own level
  };
  std::vector<Open> open;
  enum class Mode { LineStart, Key, Header, Value } mode = Mode::LineStart;
  std::size_t table_depth = 0;  // level of the table the last header opened
  std::size_t base = 0;         // level of the table whose keys are being read
  std::size_t parts = 0;        // parts of the key or header path so far
  std::size_t value_depth = 0;  // level a container given as the key's value has
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  auto position = [&](std::size_t i) {
    return toml::source_position{line, static_cast<std::uint32_t>(i - line_start + 1)};
  };
  auto new_line = [&](std::size_t i) {
    ++line;
    line_start = i + 1;
  };
  auto start_key = [&](std::size_t table) {
    mode = Mode::Key;
    base = table;
    parts = 1;
  };
  // Passes over a string starting at i; returns the index of its last character, or npos when it
  // does not end (the parser refuses the document there).
  auto skip_string = [&](std::size_t i) -> std::size_t {
    const char quote = text[i];
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    const bool multi = text.substr(i, 3) == triple;
    for (std::size_t j = i + (multi ? 3 : 1); j < text.size(); ++j) {
      const char c = text[j];
      if (c == '\\' && quote == '"') {
        if (j + 1 < text.size() && text[j + 1] == '\n') new_line(j + 1);
        ++j;
      } else if (c == '\n') {
        if (!multi) return std::string_view::npos;
        new_line(j);
      } else if (!multi && c == quote) {
        return j;
      } else if (multi && text.substr(j, 3) == triple) {
        // Up to two quotes right before the closing three belong to the string.
        std::size_t end = j + 2;
        for (int extra = 0; extra < 2 && end + 1 < text.size() && text[end + 1] == quote; ++extra) ++end;
        return end;
      }
    }
    return std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      if (mode == Mode::LineStart) start_key(table_depth);
      i = skip_string(i);
      if (i == std::string_view::npos) return std::nullopt;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      if (open.empty()) mode = Mode::LineStart;
      new_line(i);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    switch (mode) {
      case Mode::LineStart:
        if (c == '[') {
          mode = Mode::Header;
          parts = 1;
          base = 0;
          if (i + 1 < text.size() && text[i + 1] == '[') {
            base = 1;  // the array the tables of an array of tables sit in
            ++i;
          }
          break;
        }
        start_key(table_depth);
        break;
      case Mode::Header:
        if (c == '.') {
          if (base + ++parts > limit) return position(i);
        } else if (c == ']') {
          table_depth = base + parts;
          if (table_depth > limit) return position(i);
          while (i + 1 < text.size() && text[i + 1] == ']') ++i;
          mode = Mode::Value;  // only a comment may follow
        }
        break;
      case Mode::Key:
        // Every part but the last is a table; the last names the value.
        if (c == '.') {
          if (base + ++parts - 1 > limit) return position(i);
        } else if (c == '=') {
          value_depth = base + parts;
          mode = Mode::Value;
        } else if (c == '}') {
          // An empty inline table (or one ending in a comma, which the parser refuses).
          if (open.empty()) return std::nullopt;
          open.pop_back();
          mode = Mode::Value;
        }
        break;
      case Mode::Value:
        if (c == '[' || c == '{') {
          // The value of a key has the key's level; an element of an array one more than the array.
          const bool element = !open.empty() && open.back().kind == '[';
          const std::size_t depth = element ? open.back().depth + 1 : value_depth;
          if (depth > limit) return position(i);
          open.push_back({c, depth});
          if (c == '{') start_key(depth);
        } else if (c == ']' || c == '}') {
          if (open.empty()) return std::nullopt;
          open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().kind == '{') {
          start_key(open.back().depth);
        }
        break;
    }
  }
  return std::nullopt;
}

// The first container, in the order of the walk, that lies deeper than `limit` levels below the
// root table; measured without recursion.
const toml::node* deeper_than(const toml::table& root, std::size_t limit) {
  std::vector<std::pair<const toml::node*, std::size_t>> pending;
  auto push_children = [&](const toml::node& node, std::size_t depth) {
    if (const auto* t = node.as_table()) {
      for (auto&& [k, v] : *t)
        if (v.is_table() || v.is_array()) pending.emplace_back(&v, depth + 1);
    } else if (const auto* a = node.as_array()) {
      for (const auto& v : *a)
        if (v.is_table() || v.is_array()) pending.emplace_back(&v, depth + 1);
    }
  };
  push_children(root, 0);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return node;
    push_children(*node, depth);
  }
  return nullptr;
}

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

Result<toml::table> parse_document(std::string_view text) {
  const std::string too_deep = "tables and arrays nested deeper than " + std::to_string(kMaxDocumentDepth) + " levels";
  if (auto at = nests_deeper_than(text, kMaxDocumentDepth)) return std::unexpected(Error{too_deep, at->line, at->column});
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(error_at_position(e.source(), std::string(e.description())));
  }
  if (const auto* deep = deeper_than(root, kMaxDocumentDepth)) return std::unexpected(error_at(*deep, too_deep));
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
