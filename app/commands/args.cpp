/*
 * Turns one named key of a command call's JSON arguments into a typed value, or into a failure
 * text built by `invalid`. The typed readers go through `value`, which goes through `find`. `find`
 * refuses a bytes payload, reports a repeated key through the read context, and yields nullptr for
 * a missing key or a payload that is not an object. `value` turns that nullptr into a "missing
 * required key" failure. `optional_number` calls `find` directly, so that a missing key and JSON
 * null both give an empty optional.
 */
#include "app/commands/args.h"

#include <cmath>
#include <limits>

namespace corvex {

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

CommandArgs::Result<const nlohmann::json*> CommandArgs::find(std::string_view key) const {
  if (!payload_)
    return std::unexpected(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  // A payload that is not an object, such as an array, counts as having no keys, so `value`
  // reports the key as missing rather than a type failure.
  if (!payload_->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  // Only the argument being taken counts: a repeated key the command does not know is ignored
  // like any key it does not know.
  auto taken = [key](std::string_view k) { return k == key; };
  // The repeated-key check runs before the lookup, so a key given twice fails whichever of its
  // values the object kept.
  if (auto repeated = read_context().repeated_field(payload_->get_ref<const nlohmann::json::object_t&>(), taken))
    return std::unexpected(invalid(key, *repeated));
  auto it = payload_->find(key);
  if (it == payload_->end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

CommandArgs::Result<const nlohmann::json*> CommandArgs::value(std::string_view key) const {
  auto v = find(key);
  // A failure from `find` passes through as it is; only the found-nothing nullptr becomes the
  // missing-key text.
  if (!v) return v;
  if (*v == nullptr)
    return std::unexpected(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  return v;
}

CommandArgs::Result<std::string> CommandArgs::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_string()) return std::unexpected(invalid(key, json::invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

CommandArgs::Result<double> CommandArgs::number(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_number()) return std::unexpected(invalid(key, json::invalid_type(**v, "f64")));
  return (*v)->get<double>();
}

CommandArgs::Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(std::move(v.error()));
  // Null counts as absent only here; `number` and the other readers refuse null through
  // `invalid_type`.
  if (*v == nullptr || (*v)->is_null()) return std::optional<double>{};
  if (!(*v)->is_number()) return std::unexpected(invalid(key, json::invalid_type(**v, "f64")));
  return std::optional<double>((*v)->get<double>());
}

CommandArgs::Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto& j = **v;
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer())  // only negative values land here
    return std::unexpected(invalid(key, "invalid value: integer `" + std::to_string(j.get<std::int64_t>()) +
                                            "`, expected u64"));
  // Floats such as 12.5, strings and other values get the type failure, for example "invalid type:
  // floating point `12.5`, expected u64".
  return std::unexpected(invalid(key, json::invalid_type(j, "u64")));
}

CommandArgs::Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto& j = **v;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    // Values above the largest int64 are stored as unsigned and would wrap in the cast, so they
    // are refused; for example 9223372036854775808 gives "invalid value: integer
    // `9223372036854775808`, expected i64".
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid(key, "invalid value: integer `" + std::to_string(u) + "`, expected i64"));
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::unexpected(invalid(key, json::invalid_type(j, "i64")));
}

CommandArgs::Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, json::invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

CommandArgs::Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_array()) return std::unexpected(invalid(key, json::invalid_type(**v, "a sequence")));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    // The first element that is not a string fails the whole list with no partial result; ["A",1]
    // fails naming integer `1`.
    if (!item.is_string()) return std::unexpected(invalid(key, json::invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace corvex
