#pragma once
// Parsing JSON text for the record readers.
//
// A parsed nlohmann value keeps only the last of repeated object keys, but a record read from text
// must refuse a field that occurs twice. The parser therefore remembers, for every object that had
// a repeated key, which keys were repeated; the record readers consult that list.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvex::json {

// Objects (by the address of their member map, which stays put while the value lives and is not
// copied) mapped to the keys that occurred more than once in them.
using DuplicateKeys = std::unordered_map<const nlohmann::json::object_t*, std::vector<std::string>>;

struct ParsedJson {
  nlohmann::json value;
  DuplicateKeys duplicates;
  // Filled by `parse_json_text_located` only: the offset of the last byte of every value, by the
  // address of its object or array storage, or of the value itself for the others.
  std::unordered_map<const void*, std::size_t> ends;

  // Where `v` (a value of `value`) ends in `text`; the end of the text for a value not known.
  std::size_t last_byte_of(const nlohmann::json* v, std::string_view text) const;
};

inline constexpr std::size_t kDefaultMaxDepth = 128;
// What the pages may send: bridge messages and the command arguments inside them.
inline constexpr std::size_t kMaxPageDepth = 512;
// The error of a parse that met nesting deeper than its limit.
inline constexpr std::string_view kDepthLimitError = "recursion limit exceeded";

// Parses exactly one JSON value; only white space may follow it. Nesting deeper than `max_depth`
// arrays/objects is an error. Strings must be valid UTF-8.
std::expected<ParsedJson, std::string> parse_json_text(std::string_view text,
                                                        std::size_t max_depth = kDefaultMaxDepth);

// The same, noting where each value ends; a text that is not JSON fails with the parser's
// description followed by " at line L column C".
std::expected<ParsedJson, std::string> parse_json_text_located(std::string_view text,
                                                                std::size_t max_depth = kDefaultMaxDepth);

// " at line L column C" for the byte at `offset` of `text` (both counted from 1, in bytes).
std::string place_in_text(std::string_view text, std::size_t offset);

// Parses text into a plain value (repeated keys: the last wins), with the same depth limit.
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text,
                                                            std::size_t max_depth = kDefaultMaxDepth);

// True when arrays/objects in `value` nest deeper than `max_depth` (the value itself being level 1
// when it is one). Walks without recursion and stops as soon as the limit is passed, so it is safe
// on any value; copying, comparing or printing a value recurses once per level.
bool nests_deeper_than(const nlohmann::json& value, std::size_t max_depth);

}  // namespace corvex::json
