#pragma once
// One small framework that reads and writes every JSON record of the program.
//
// A record type lists its fields once, in declared order, as `json_fields` (a tuple of `Field`s
// naming the JSON key, the member and how the value is read). From that one list come the compact
// text writer (keys in declared order), the dynamic-value writer (an nlohmann::json, whose keys come
// out in byte order when dumped) and the reader, which accepts an object or a positional array.
//
// Reading rules: keys match exactly; unknown keys are skipped; a missing key leaves the field absent;
// an array may stand in for the object (its elements are the fields in declared order, a shorter
// array leaves the rest absent, a longer one fails); a record read from text refuses a field that
// occurs twice; the first field that breaks its kind's rule fails the whole record.
//
// How absence reads depends on the member's C++ type: an optional member is absent on null or a
// missing key; a plain member keeps its initialiser when the key is missing and refuses null (so
// `std::string` is "text, empty by default", `std::vector` "a list, empty by default"). A field
// made with `required_field` must be present: a missing key fails with "missing field `k`", and
// in the array form running out of values before it fails with the invalid-length error.
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_out.h"
#include "core/json/parse.h"

namespace corvex::json {

// How a field's JSON value is read. Writing follows the member's C++ type instead.
enum class Kind {
  Text,          // string, or null for absent; anything else fails
  IdText,        // any value: string as is, number as its text, other values as compact JSON; null absent
  Int,           // integer within signed 64-bit, or null
  Int32,         // integer within signed 32-bit, or null
  LenientFloat,  // any number; every other value (strings such as "NaN" included) reads as absent
  StrictFloat,   // number or null; anything else fails
  Bool,          // true/false or null
  Any,           // any JSON value kept as received; null absent (a plain json member keeps null)
  TextMap,       // object of string values (a repeated key keeps the later value), or null;
                 // a map of maps reads an object of such objects
  Record,        // nested record, or null
  RecordList,    // array of records, or null
  FloatOrNan,    // number, or a number written as text; null and the texts "NaN"/"nan" absent
  TextList,      // array of strings, or null
};

template <Kind K, class R, class M>
struct Field {
  static constexpr Kind kind = K;
  using record_type = R;
  using member_type = M;
  std::string_view name;
  M R::*member;
  bool written = true;    // false: read but never written
  bool required = false;  // true: the record fails without it
};

template <Kind K, class R, class M>
constexpr Field<K, R, M> field(std::string_view name, M R::*member, bool written = true) {
  return Field<K, R, M>{name, member, written};
}

template <Kind K, class R, class M>
constexpr Field<K, R, M> required_field(std::string_view name, M R::*member, bool written = true) {
  return Field<K, R, M>{name, member, written, true};
}

template <class R>
concept JsonRecord = requires {
  R::json_fields;
  { R::json_name } -> std::convertible_to<std::string_view>;
};

struct ReadContext {
  const DuplicateKeys* duplicates = nullptr;  // set when the value was parsed from text
  // When set, receives the innermost value a failed read could not take (for the error's place).
  const nlohmann::json** failed_at = nullptr;

  void blame(const nlohmann::json& v) const {
    if (failed_at != nullptr && *failed_at == nullptr) *failed_at = &v;
  }

  // "duplicate field `k`" for the first key the text repeated in `obj` that `known` accepts as
  // one of the reader's fields; nothing when none (or when the value was not read from text).
  template <class Known>
  std::optional<std::string> repeated_field(const nlohmann::json::object_t& obj, Known&& known) const {
    if (duplicates == nullptr) return std::nullopt;
    auto it = duplicates->find(&obj);
    if (it == duplicates->end()) return std::nullopt;
    for (const auto& k : it->second)
      if (known(std::string_view(k))) return "duplicate field `" + k + "`";
    return std::nullopt;
  }
};

template <class T>
using ReadResult = std::expected<T, std::string>;

// "invalid type: string \"x\", expected f64" and friends.
std::string describe_unexpected(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// Any JSON value as plain text: strings as themselves, numbers in decimal (whole floats with .0),
// other values as compact JSON. Null gives absent.
std::optional<std::string> id_text(const nlohmann::json& v);

// A float that a broker may also send as text: null and the exact texts "NaN" and "nan" give
// absent (the broker's way of saying "no value"); a number gives its value; any other text is
// parsed as a decimal float (sign, digits, fraction, exponent, or the words inf, infinity and
// nan in any case), so "NAN" gives a NaN value. Booleans, arrays and objects fail.
ReadResult<std::optional<double>> read_float_or_nan(const nlohmann::json& v);

// Decimal float text with the grammar above. Errors: "cannot parse float from empty string",
// "invalid float literal".
ReadResult<double> parse_float_text(std::string_view s);

// An array of strings.
ReadResult<std::vector<std::string>> read_string_list(const nlohmann::json& v);

namespace detail {

template <class T>
struct unwrap_optional {
  using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
};
template <class T>
struct unwrap_vector {
  using type = T;
};
template <class T>
struct unwrap_vector<std::vector<T>> {
  using type = T;
};

template <class T>
constexpr bool is_optional_v = false;
template <class T>
constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
constexpr bool is_string_map_v = false;
template <class V>
constexpr bool is_string_map_v<std::map<std::string, V>> = true;

// Reads one field's value. Returns an error text, or nullopt on success.
std::optional<std::string> read_text(std::optional<std::string>& out, const nlohmann::json& v);
std::optional<std::string> read_int(std::optional<std::int64_t>& out, const nlohmann::json& v);
std::optional<std::string> read_int32(std::optional<std::int32_t>& out, const nlohmann::json& v);
std::optional<std::string> read_strict_float(std::optional<double>& out, const nlohmann::json& v);
std::optional<std::string> read_bool(std::optional<bool>& out, const nlohmann::json& v);
std::optional<std::string> read_text_map(std::optional<std::map<std::string, std::string>>& out,
                                         const nlohmann::json& v);
std::optional<std::string> read_text_list(std::optional<std::vector<std::string>>& out, const nlohmann::json& v);
std::optional<double> lenient_float(const nlohmann::json& v);

// Maps whose values are maps again (account -> type -> route): every level must be an object,
// the innermost one of strings.
template <class V>
std::optional<std::string> read_text_map(std::optional<std::map<std::string, V>>& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, V> m;
  for (const auto& [k, item] : v.items()) {
    std::optional<V> inner;
    if (item.is_null()) return invalid_type(item, "a map");
    if (auto err = read_text_map(inner, item)) return err;
    m.emplace(k, std::move(*inner));
  }
  out = std::move(m);
  return std::nullopt;
}

// What a plain (non-optional) member expected when it meets null.
template <Kind K>
constexpr std::string_view plain_expectation() {
  if constexpr (K == Kind::Text) return "a string";
  if constexpr (K == Kind::Int) return "i64";
  if constexpr (K == Kind::Int32) return "i32";
  if constexpr (K == Kind::StrictFloat) return "f64";
  if constexpr (K == Kind::Bool) return "a boolean";
  if constexpr (K == Kind::TextMap) return "a map";
  if constexpr (K == Kind::TextList) return "a sequence";
  return "a value";
}

// The value reader of the simple kinds, into an optional.
template <Kind K, class T>
std::optional<std::string> read_simple(std::optional<T>& out, const nlohmann::json& v) {
  if constexpr (K == Kind::Text) {
    return read_text(out, v);
  } else if constexpr (K == Kind::Int) {
    return read_int(out, v);
  } else if constexpr (K == Kind::Int32) {
    return read_int32(out, v);
  } else if constexpr (K == Kind::StrictFloat) {
    return read_strict_float(out, v);
  } else if constexpr (K == Kind::Bool) {
    return read_bool(out, v);
  } else if constexpr (K == Kind::TextMap) {
    return read_text_map(out, v);
  } else if constexpr (K == Kind::TextList) {
    return read_text_list(out, v);
  } else if constexpr (K == Kind::FloatOrNan) {
    auto r = read_float_or_nan(v);
    if (!r) return std::move(r.error());
    out = *r;
    return std::nullopt;
  }
}

}  // namespace detail

template <JsonRecord R>
ReadResult<R> read_record(const nlohmann::json& v, const ReadContext& ctx = {});
// The same, but values kept whole (Kind::Any) are moved out of `v` instead of copied. For values
// the caller no longer needs, such as a message parsed only to be read.
template <JsonRecord R>
ReadResult<R> read_record_consuming(nlohmann::json& v, const ReadContext& ctx = {});

namespace detail {

template <JsonRecord R, class J>
ReadResult<R> read_record_impl(J& v, const ReadContext& ctx);

// `J` is `const nlohmann::json` for a copying read, `nlohmann::json` for a consuming one.
template <class F, class R, class J>
std::optional<std::string> read_field(const F& f, R& rec, J& v, const ReadContext& ctx) {
  auto& out = rec.*(f.member);
  using M = typename F::member_type;
  constexpr bool consuming = !std::is_const_v<J>;
  if constexpr (F::kind == Kind::IdText) {
    static_assert(is_optional_v<M>, "id-like text reads null as absent");
    out = id_text(v);
    return std::nullopt;
  } else if constexpr (F::kind == Kind::LenientFloat) {
    static_assert(is_optional_v<M>, "a lenient float reads every non-number as absent");
    out = lenient_float(v);
    return std::nullopt;
  } else if constexpr (F::kind == Kind::FloatOrNan) {
    static_assert(is_optional_v<M>, "a float-or-NaN reads null as absent");
    return read_simple<F::kind>(out, v);
  } else if constexpr (F::kind == Kind::Any) {
    if constexpr (is_optional_v<M>) {
      if (v.is_null()) {
        out.reset();
        return std::nullopt;
      }
    }
    if constexpr (consuming)
      out = std::move(v);
    else
      out = v;
    return std::nullopt;
  } else if constexpr (F::kind == Kind::Record) {
    using Inner = typename unwrap_optional<M>::type;
    if constexpr (is_optional_v<M>) {
      if (v.is_null()) {
        out.reset();
        return std::nullopt;
      }
    }
    auto r = read_record_impl<Inner>(v, ctx);  // null fails here for a plain member
    if (!r) return std::move(r.error());
    out = std::move(*r);
    return std::nullopt;
  } else if constexpr (F::kind == Kind::RecordList) {
    using Inner = typename unwrap_vector<typename unwrap_optional<M>::type>::type;
    if constexpr (is_optional_v<M>) {
      if (v.is_null()) {
        out.reset();
        return std::nullopt;
      }
    }
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<Inner> list;
    list.reserve(v.size());
    for (auto& item : v) {
      auto r = read_record_impl<Inner>(item, ctx);
      if (!r) return std::move(r.error());
      list.push_back(std::move(*r));
    }
    out = std::move(list);
    return std::nullopt;
  } else if constexpr (is_optional_v<M>) {
    return read_simple<F::kind>(out, v);
  } else {
    // A plain member: the value must be there; null is a wrong type, not an absence.
    std::optional<M> tmp;
    if (auto err = read_simple<F::kind>(tmp, v)) return err;
    if (!tmp) return invalid_type(v, plain_expectation<F::kind>());
    out = std::move(*tmp);
    return std::nullopt;
  }
}

template <class R>
bool is_field_name(std::string_view key) {
  return std::apply([&](const auto&... f) { return ((f.name == key) || ...); }, R::json_fields);
}

template <JsonRecord R, class J>
ReadResult<R> read_record_impl(J& v, const ReadContext& ctx) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(R::json_fields)>>;
  using Indices = std::make_index_sequence<n>;
  R rec{};
  std::optional<std::string> err;
  if (v.is_object()) {
    auto& obj = v.template get_ref<std::conditional_t<std::is_const_v<J>, const nlohmann::json::object_t&,
                                                      nlohmann::json::object_t&>>();
    if (auto repeated = ctx.repeated_field(obj, is_field_name<R>)) {
      ctx.blame(v);
      return std::unexpected(std::move(*repeated));
    }
    std::array<bool, n> seen{};
    for (auto& [key, item] : obj) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(R::json_fields).name == key
                    ? (err = read_field(std::get<I>(R::json_fields), rec, item, ctx), seen[I] = true, true)
                    : false) ||
               ...);
      }(Indices{});
      if (err) {
        ctx.blame(item);
        return std::unexpected(std::move(*err));
      }
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(R::json_fields).required && !seen[I]
                  ? (err = "missing field `" + std::string(std::get<I>(R::json_fields).name) + "`", true)
                  : false) ||
             ...);
    }(Indices{});
    if (err) {
      ctx.blame(v);
      return std::unexpected(std::move(*err));
    }
    return rec;
  }
  if (v.is_array()) {
    const std::size_t len = v.size();
    if (len > n) {
      ctx.blame(v);
      return std::unexpected("invalid length " + std::to_string(len) + ", expected fewer elements in array");
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I < len ? (err = read_field(std::get<I>(R::json_fields), rec, v[I], ctx),
                         err ? (ctx.blame(v[I]), true) : false)
                      : (std::get<I>(R::json_fields).required
                             ? (err = "invalid length " + std::to_string(len) + ", expected struct " +
                                      std::string(R::json_name) + " with " + std::to_string(n) + " elements",
                                true)
                             : false)) ||
             ...);
    }(Indices{});
    if (err) {
      ctx.blame(v);
      return std::unexpected(std::move(*err));
    }
    return rec;
  }
  ctx.blame(v);
  return std::unexpected(invalid_type(v, "struct " + std::string(R::json_name)));
}

}  // namespace detail

template <JsonRecord R>
ReadResult<R> read_record(const nlohmann::json& v, const ReadContext& ctx) {
  return detail::read_record_impl<R>(v, ctx);
}

template <JsonRecord R>
ReadResult<R> read_record_consuming(nlohmann::json& v, const ReadContext& ctx) {
  return detail::read_record_impl<R>(v, ctx);
}

// Reads a list of records; the first element that fails, fails the list.
template <JsonRecord R>
ReadResult<std::vector<R>> read_record_list(const nlohmann::json& v, const ReadContext& ctx = {}) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<R> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_record<R>(item, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads a record from JSON text: duplicate fields are refused, nesting is limited.
template <JsonRecord R>
ReadResult<R> read_record_text(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
  auto parsed = parse_json_text(text, max_depth);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_record_consuming<R>(parsed->value, ReadContext{&parsed->duplicates});
}

// The same for the text of a reply, where a problem is worth finding: every error text ends with
// " at line L column C", the place in `text` (the last byte of the value that could not be read,
// or where the text stopped being JSON).
template <JsonRecord R>
ReadResult<R> read_record_text_located(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) {
  auto parsed = parse_json_text_located(text, max_depth);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json* failed = nullptr;
  auto r = read_record_consuming<R>(parsed->value, ReadContext{&parsed->duplicates, &failed});
  if (!r) return std::unexpected(r.error() + place_in_text(text, parsed->last_byte_of(failed, text)));
  return r;
}

// ---- writing ----

template <JsonRecord R>
void write_record(JsonOut& out, const R& rec);
template <JsonRecord R>
nlohmann::json record_to_value(const R& rec);

namespace detail {

// Enumerations written as words provide `json_word(e)` found by argument-dependent lookup.
template <class T>
concept JsonWordEnum = std::is_enum_v<T> && requires(T e) {
  { json_word(e) } -> std::convertible_to<std::string_view>;
};

template <class T>
void write_member(JsonOut& out, const T& v) {
  if constexpr (is_optional_v<T>) {
    if (v)
      write_member(out, *v);
    else
      out.null();
  } else if constexpr (JsonRecord<T>) {
    write_record(out, v);
  } else if constexpr (JsonWordEnum<T>) {
    out.value(json_word(v));
  } else if constexpr (is_string_map_v<T>) {
    out.begin_object();
    for (const auto& [k, item] : v) {
      out.key(k);
      write_member(out, item);
    }
    out.end_object();
  } else if constexpr (requires { typename T::value_type; v.begin(); } && !std::is_same_v<T, std::string> &&
                       !std::is_same_v<T, nlohmann::json>) {
    out.begin_array();
    for (const auto& item : v) write_member(out, item);
    out.end_array();
  } else if constexpr (std::is_same_v<T, double>) {
    out.value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out.value(static_cast<std::uint64_t>(v));
  } else {
    out.value(v);  // text and JSON values
  }
}

nlohmann::json double_value(double v);

template <class T>
nlohmann::json member_value(const T& v) {
  if constexpr (is_optional_v<T>) {
    return v ? member_value(*v) : nlohmann::json(nullptr);
  } else if constexpr (JsonRecord<T>) {
    return record_to_value(v);
  } else if constexpr (JsonWordEnum<T>) {
    return nlohmann::json(std::string(json_word(v)));
  } else if constexpr (is_string_map_v<T>) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, item] : v) o[k] = member_value(item);
    return o;
  } else if constexpr (requires { typename T::value_type; v.begin(); } && !std::is_same_v<T, std::string> &&
                       !std::is_same_v<T, nlohmann::json>) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : v) a.push_back(member_value(item));
    return a;
  } else if constexpr (std::is_same_v<T, double>) {
    return double_value(v);
  } else {
    return nlohmann::json(v);
  }
}

}  // namespace detail

// Compact JSON text, every written key present in declared order, absent values as null.
template <JsonRecord R>
void write_record(JsonOut& out, const R& rec) {
  out.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((f.written ? (out.key(f.name), detail::write_member(out, rec.*(f.member)), 0) : 0), ...);
      },
      R::json_fields);
  out.end_object();
}

template <JsonRecord R>
std::string to_json_text(const R& rec) {
  std::string s;
  s.reserve(256);
  JsonOut out(s);
  write_record(out, rec);
  return s;
}

// The same members as a dynamic value (keys come out in ascending byte order when dumped).
template <JsonRecord R>
nlohmann::json record_to_value(const R& rec) {
  nlohmann::json o = nlohmann::json::object();
  std::apply(
      [&](const auto&... f) {
        ((f.written ? (o[std::string(f.name)] = detail::member_value(rec.*(f.member)), 0) : 0), ...);
      },
      R::json_fields);
  return o;
}

// Writes a dynamic value compactly; non-finite numbers are written as null.
std::string dump_value(const nlohmann::json& v);

}  // namespace corvex::json
