#pragma once
// Taking a command's arguments from the JSON object of a call, with the failure texts the user
// interface shows: "invalid args `key` for command `name`: reason".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/parse.h"
#include "core/json/record.h"

namespace corvex {

// An argument given twice in the call fails the call when it is taken, as does a field given
// twice inside a record argument; that needs the arguments as read from text, with the keys the
// reader saw repeated (arguments built as a value cannot repeat a key).
class CommandArgs {
 public:
  // `payload` is the call's JSON arguments; absent when the call carried raw bytes instead.
  CommandArgs(std::string command, std::optional<nlohmann::json> payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}
  CommandArgs(std::string command, json::ParsedJson payload)
      : command_(std::move(command)), payload_(std::move(payload.value)), repeated_(std::move(payload.duplicates)) {}
  // The repeated keys are known by the addresses of the objects that hold them, which a move
  // keeps and a copy would not.
  CommandArgs(CommandArgs&&) = default;
  CommandArgs& operator=(CommandArgs&&) = default;
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  template <class T>
  using Result = std::expected<T, std::string>;

  Result<std::string> text(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // Missing key or null: absent.
  Result<std::optional<double>> optional_number(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // The raw value of a record argument; the caller reads it with its own reader.
  Result<const nlohmann::json*> value(std::string_view key) const;

  // A record argument read with its JSON reader.
  template <json::JsonRecord R>
  Result<R> record(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = json::read_record<R>(**v, read_context());
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }
  template <json::JsonRecord R>
  Result<std::vector<R>> record_list(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = json::read_record_list<R>(**v, read_context());
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }

  // For a reader of its own: the keys the call's text repeated.
  json::ReadContext read_context() const { return json::ReadContext{&repeated_}; }

  // "invalid args `key` for command `name`: reason"
  std::string invalid(std::string_view key, std::string_view reason) const;
  const std::string& command() const { return command_; }

 private:
  // The value under `key`, nullptr when the key is missing, or the bytes-payload failure.
  Result<const nlohmann::json*> find(std::string_view key) const;
  std::string command_;
  std::optional<nlohmann::json> payload_;
  json::DuplicateKeys repeated_;
};

}  // namespace corvex
