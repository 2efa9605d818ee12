#pragma once
// Reading configuration records out of a parsed TOML document.
//
// Both configuration files follow the same rules, so they share this toolkit:
// - a record is a table (header, dotted keys or inline table) whose keys are taken in file order and
//   matched by exact name; keys the record does not know are skipped with their whole value;
// - a record may also be given as an array whose elements are its fields in declared order (missing
//   trailing elements take their defaults, surplus elements are ignored);
// - a missing required field, or a value of the wrong type anywhere, rejects the whole document:
//   the first error ends the read and no partial record comes out.
// Errors carry the position of the offending value so a user editing the file can find it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace corvex::toml_in {

struct Error {
  std::string message;   // e.g. "invalid type: string \"x\", expected u64"
  std::uint32_t line = 0;    // 1-based; 0 when the position is unknown
  std::uint32_t column = 0;  // 1-based, counted in characters

  // The message followed by " at line L, column C" when the position is known.
  std::string display() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Tables and arrays may nest this deep in a document (each part of a dotted path is a table).
// One less than the parser's own limit on nested values, which counts the value inside the
// deepest array or inline table as a level too: so the parser never refuses what is within this.
inline constexpr std::size_t kMaxDocumentDepth = 255;

// Parses a whole document. Syntax errors (a key defined twice included) come back as an Error with
// the parser's own description; a document nested deeper than kMaxDocumentDepth is refused before
// it is parsed. A "-nan" in the text keeps its sign, so a value written as "-nan" reads back
// exactly as it was written.
Result<toml::table> parse_document(std::string_view text);

// How a value is named in error messages: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "sequence", "map", "datetime `...`".
std::string describe(const toml::node& value);

Error error_at(const toml::node& value, std::string message);
Error invalid_type(const toml::node& value, std::string_view expected);
Error invalid_value(const toml::node& value, std::string_view expected);
Error missing_field(const toml::node& record, std::string_view field);

// Readers of single values.
Result<std::uint64_t> read_u64(const toml::node& value);     // non-negative integer
Result<std::int32_t> read_i32(const toml::node& value);      // integer within 32 bits
Result<double> read_f64(const toml::node& value);            // float, or an integer taken as float
Result<bool> read_bool(const toml::node& value);
Result<std::string> read_string(const toml::node& value);

// One field of a record: its key, how its value is read into the record, and whether the record
// cannot be built without it.
template <class R>
struct FieldSpec {
  std::string_view name;
  std::optional<Error> (*read)(const toml::node& value, R& record);
  bool required = false;
};

namespace detail {

template <class>
struct member_of;
template <class R, class M>
struct member_of<M R::*> {
  using record = R;
};

template <auto Member, auto Reader>
std::optional<Error> assign_field(const toml::node& value, typename member_of<decltype(Member)>::record& record) {
  auto read = Reader(value);
  if (!read) return std::move(read.error());
  record.*Member = std::move(*read);
  return std::nullopt;
}

// Calls `read_field(index, value)` for each field present, in file order for a table and in
// position order for an array; reports the first error, a missing required field or a value that
// is neither a table nor an array.
std::optional<Error> visit_fields(const toml::node& value, std::string_view struct_name,
                                  std::span<const std::string_view> names, std::span<const bool> required,
                                  void* context, std::optional<Error> (*read_field)(void*, std::size_t, const toml::node&));

}  // namespace detail

// A field read by `Reader` (one of the readers above, or any function of the same shape) into
// `Member`, which may be the reader's type or an optional of it.
template <auto Member, auto Reader>
constexpr FieldSpec<typename detail::member_of<decltype(Member)>::record> field(std::string_view name,
                                                                                 bool required = false) {
  return {name, &detail::assign_field<Member, Reader>, required};
}

// Reads a record whose fields are listed in declared order; fields that do not appear keep their
// values from `record` (the defaults). `struct_name` names the record in "invalid type" and
// "invalid length" messages ("struct L2Config").
template <class R, std::size_t N>
Result<R> read_record(const toml::node& value, std::string_view struct_name, const FieldSpec<R> (&fields)[N],
                      R record = R{}) {
  std::string_view names[N];
  bool required[N];
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = fields[i].name;
    required[i] = fields[i].required;
  }
  struct Context {
    const FieldSpec<R>* fields;
    R* record;
  } ctx{fields, &record};
  auto err = detail::visit_fields(value, struct_name, names, required, &ctx,
                                  [](void* c, std::size_t i, const toml::node& v) {
                                    auto* cx = static_cast<Context*>(c);
                                    return cx->fields[i].read(v, *cx->record);
                                  });
  if (err) return std::unexpected(std::move(*err));
  return record;
}

// Reads an array whose every element is read by `read_element`; anything but an array fails with
// "invalid type: ..., expected a sequence".
template <class T, class F>
Result<std::vector<T>> read_list(const toml::node& value, F&& read_element) {
  const auto* array = value.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto item = read_element(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace corvex::toml_in
