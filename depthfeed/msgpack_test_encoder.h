/*
 * Builds MessagePack bytes in the public vector bytes through chained calls, each of which appends
 * and returns the builder. uint, str, map and arr choose the shortest header for their size.
 * u8..u64, i8..i64, str8..str32, map16, map32 and arr32 force one encoding, so tests can check
 * width-sensitive reading. Every multi-byte number goes through be, most significant byte first,
 * and string bodies go through text.
 */
#pragma once

// A MessagePack writer for tests, written from the format's byte layout so that the reader is checked
// against an independent encoder. Every width is chosen explicitly where a test depends on it.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::testing_mp {

class Mp {
 public:
  std::vector<std::uint8_t> bytes;

  Mp& raw(std::initializer_list<int> values) {
    // Only each value's low byte is kept, so 0x1CC writes CC.
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Mp& append(const Mp& other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
  }

  Mp& nil() { return raw({0xC0}); }
  Mp& boolean(bool v) { return raw({v ? 0xC3 : 0xC2}); }

  // The shortest unsigned encoding, as servers usually write it.
  Mp& uint(std::uint64_t v) {
    // uint(127) is the single byte 7F, while uint(300) is past both the fixint and uint 8 bounds
    // and writes CD 01 2C.
    if (v < 0x80) return raw({static_cast<int>(v)});
    if (v <= 0xFF) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xFFFF) return u16(static_cast<std::uint16_t>(v));
    if (v <= 0xFFFFFFFF) return u32(static_cast<std::uint32_t>(v));
    return u64(v);
  }
  // Only the low byte is written, so -1 becomes FF and 5 becomes 05. Values outside the two fixint
  // ranges are not checked.
  Mp& fixint(int v) { return raw({v & 0xFF}); }  // positive (0..127) or negative (-32..-1) fixint
  Mp& u8(std::uint8_t v) { return raw({0xCC}).be(v, 1); }
  Mp& u16(std::uint16_t v) { return raw({0xCD}).be(v, 2); }
  Mp& u32(std::uint32_t v) { return raw({0xCE}).be(v, 4); }
  Mp& u64(std::uint64_t v) { return raw({0xCF}).be(v, 8); }
  Mp& i8(std::int8_t v) { return raw({0xD0}).be(static_cast<std::uint8_t>(v), 1); }
  Mp& i16(std::int16_t v) { return raw({0xD1}).be(static_cast<std::uint16_t>(v), 2); }
  Mp& i32(std::int32_t v) { return raw({0xD2}).be(static_cast<std::uint32_t>(v), 4); }
  Mp& i64(std::int64_t v) { return raw({0xD3}).be(static_cast<std::uint64_t>(v), 8); }
  Mp& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return raw({0xCA}).be(bits, 4);
  }
  Mp& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return raw({0xCB}).be(bits, 8);
  }

  // The shortest str header for the length.
  Mp& str(std::string_view s) {
    // A 31-byte string still fits fixstr; a 32-byte one needs str 8 with a one-byte length.
    if (s.size() < 32)
      raw({0xA0 | static_cast<int>(s.size())});
    else if (s.size() <= 0xFF)
      raw({0xD9}).be(s.size(), 1);
    else if (s.size() <= 0xFFFF)
      raw({0xDA}).be(s.size(), 2);
    else
      raw({0xDB}).be(s.size(), 4);
    return text(s);
  }
  Mp& str8(std::string_view s) { return raw({0xD9}).be(s.size(), 1).text(s); }
  Mp& str16(std::string_view s) { return raw({0xDA}).be(s.size(), 2).text(s); }
  Mp& str32(std::string_view s) { return raw({0xDB}).be(s.size(), 4).text(s); }
  Mp& bin(std::string_view s) { return raw({0xC4}).be(s.size(), 1).text(s); }

  Mp& map(std::uint32_t n) {
    if (n < 16) return raw({0x80 | static_cast<int>(n)});
    if (n <= 0xFFFF) return raw({0xDE}).be(n, 2);
    return raw({0xDF}).be(n, 4);
  }
  Mp& map16(std::uint16_t n) { return raw({0xDE}).be(n, 2); }
  Mp& map32(std::uint32_t n) { return raw({0xDF}).be(n, 4); }
  Mp& arr(std::uint32_t n) {
    if (n < 16) return raw({0x90 | static_cast<int>(n)});
    if (n <= 0xFFFF) return raw({0xDC}).be(n, 2);
    return raw({0xDD}).be(n, 4);
  }
  Mp& arr32(std::uint32_t n) { return raw({0xDD}).be(n, 4); }
  // Writes D6, then the type byte, then four payload bytes big-endian.
  Mp& fixext4(int type, std::uint32_t payload) { return raw({0xD6, type}).be(payload, 4); }

  // Key and value in one call, for readability of message tables.
  template <class F>
  Mp& kv(std::string_view key, F&& value) {
    // The key always uses the shortest str header, and value is any callable that takes Mp& and
    // appends the entry's value.
    str(key);
    value(*this);
    return *this;
  }

 private:
  // Writes the low n bytes of v from high to low: be(300, 2) appends 01 2C.
  Mp& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Mp& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

}  // namespace corvex::testing_mp
