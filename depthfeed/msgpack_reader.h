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
#include <span>
#include <string>
#include <string_view>

namespace corvex {

// The kinds a MessagePack value can have.
enum class MsgKind : std::uint8_t { Nil, Bool, UInt, Int, Float32, Float64, Str, Bin, Array, Map, Ext };

// Width class of an integer encoding: positive fixint and uint 8 are both W8 (unsigned);
// negative fixint and int 8 are both W8 (signed).
enum class MsgWidth : std::uint8_t { W8, W16, W32, W64 };

// Containers may be open at most this many levels deep at once; the outermost value is level 1.
inline constexpr int kMaxMsgDepth = 1023;

// Why a read failed. Kept as a code on the hot path; turned into its text only when reported.
enum class MsgError : std::uint8_t { EndAtMarker, EndInData, ReservedMarker, DepthLimit };

// "IO error while reading marker: ...", "wrong msgpack marker Reserved", "depth limit exceeded", ...
std::string msg_error_text(MsgError error);

// One value as read from the input; only the members its kind uses are set. Scalars carry their
// value; str/bin carry a view of their bytes
// (a str is not checked for UTF-8 until its text is used: a str that is not valid UTF-8 counts as
// bytes, which only matters where a text is taken or a value described);
// arrays, maps and ext carry their element count (pairs for maps) and a view of their body.
// Deliberately trivial so arrays of them cost nothing to set up.
struct MsgValue {
  MsgKind kind;
  MsgWidth width;       // integers only
  std::uint32_t count;  // Array: elements; Map: entries
  union {
    bool boolean;     // Bool
    std::uint64_t u;  // UInt
    std::int64_t i;   // Int
    double f;         // Float32 (widened) and Float64
  };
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

  // The reads fill `v` in place and return false on failure, with error() telling why. (Values are
  // written straight into their destination: building one and copying it out costs more than the
  // read itself on the hot path.)

  // Reads the next value's marker and scalar payload. For a container only its header is consumed
  // (the elements follow); `depth` is the level the container would open at and is checked against
  // the limit. Used where a container must be entered rather than kept.
  [[nodiscard]] bool read_header(int depth, MsgValue& v) {
    // The markers a feed message is mostly made of are decoded here; the rest out of line.
    if (p_ != end_) {
      const std::uint8_t m = *p_;
      if (m <= 0x7F) {
        ++p_;
        v.kind = MsgKind::UInt;
        v.width = MsgWidth::W8;
        v.u = m;
        return true;
      }
      if ((m & 0xE0) == 0xA0 && static_cast<std::size_t>(end_ - p_) > (m & 0x1Fu)) {
        v.kind = MsgKind::Str;
        v.data = p_ + 1;
        v.size = m & 0x1Fu;
        p_ += 1 + v.size;
        return true;
      }
    }
    return read_header_slow(depth, v);
  }

  // Reads one whole value. A container opening at level `depth` is walked through to its end,
  // checking every nested container against the limit, and returned as a view of its bytes.
  [[nodiscard]] bool read_value(int depth, MsgValue& v) {
    if (!read_header(depth, v)) return false;
    if (v.kind == MsgKind::Array || v.kind == MsgKind::Map) return finish_container(v, depth);
    return true;
  }

  // Walks past one whole value however deep it nests, where only its end matters (a message's
  // number is looked for beside values this reader will not take). Only the count of values still
  // to come is kept, so depth costs no memory; a value cut short still fails.
  [[nodiscard]] bool skip_value();

  MsgError error() const { return error_; }

 private:
  bool fail(MsgError e) {
    error_ = e;
    return false;
  }
  bool read_header_slow(int depth, MsgValue& v);
  bool finish_container(MsgValue& v, int depth);
  bool skip_children(std::uint64_t values, int depth);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  MsgError error_ = MsgError::EndAtMarker;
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
