#pragma once

// A small MessagePack reader for the market-data feed.
//
// Generic MessagePack libraries fold every integer encoding into one number; the feed's rules do not:
// a variant tag or a field key written as uint 16 is refused where the same number written as uint 8
// is accepted. So every value read here keeps its kind and the width class of its encoding.
//
// Values are read lazily: a container is validated once (structure, truncation, nesting depth) and then
// kept as a view of its bytes, so a message is decoded without building a tree and without heap
// allocation; texts stay views into the input until a record copies them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvex {

// The kinds a MessagePack value can have. A str whose bytes are not valid UTF-8 is reported as Bin.
enum class MsgKind : std::uint8_t { Nil, Bool, UInt, Int, Float32, Float64, Str, Bin, Array, Map, Ext };

// Width class of an integer encoding: positive fixint and uint 8 are both W8 (unsigned);
// negative fixint and int 8 are both W8 (signed).
enum class MsgWidth : std::uint8_t { W8, W16, W32, W64 };

// Containers may be open at most this many levels deep at once; the outermost value is level 1.
inline constexpr int kMaxMsgDepth = 1023;

// One value as read from the input. Scalars carry their value; str/bin carry a view of their bytes;
// arrays, maps and ext carry their element count (pairs for maps) and a view of their body.
// Deliberately trivial so arrays of them cost nothing to set up.
struct MsgValue {
  MsgKind kind;
  MsgWidth width;     // integers only
  bool boolean;       // Bool
  std::uint64_t u;    // UInt
  std::int64_t i;     // Int
  double f;           // Float32 (widened) and Float64
  std::uint32_t count;  // Array: elements; Map: entries
  const std::uint8_t* data;  // Str/Bin/Ext: payload; Array/Map: first element
  std::size_t size;          // bytes behind data (for containers: up to the end of the value)

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
  bool is_text_key() const { return kind == MsgKind::Str || kind == MsgKind::Bin; }
};

// Reads values one after another from a byte range.
class MsgReader {
 public:
  explicit MsgReader(std::span<const std::uint8_t> input)
      : p_(input.data()), end_(input.data() + input.size()) {}
  MsgReader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  // Reads the next value's marker and scalar payload. For a container only its header is consumed
  // (the elements follow); `depth` is the level the container would open at and is checked against
  // the limit. Used where a container must be entered rather than kept.
  std::expected<MsgValue, std::string> read_header(int depth);

  // Reads one whole value. A container opening at level `depth` is walked through to its end,
  // checking every nested container against the limit, and returned as a view of its bytes.
  std::expected<MsgValue, std::string> read_value(int depth);

  const std::uint8_t* position() const { return p_; }
  bool at_end() const { return p_ == end_; }

 private:
  std::expected<void, std::string> skip_children(std::uint64_t values, int depth);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// The reader's texts for a value in error messages: "integer `5`", "string \"x\"", "sequence", ...
std::string describe_msg_value(const MsgValue& v);

// "invalid type: {}, expected {}" / "invalid value: {}, expected {}".
std::string invalid_type(const MsgValue& v, std::string_view expected);
std::string invalid_value(const MsgValue& v, std::string_view expected);

// True when the bytes form valid UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace corvex
