/*
 * Decodes MessagePack from a borrowed byte range and turns decoded values into error-message text.
 * MsgReader::read_header decodes one marker and its scalar payload, and hands the rarer markers to
 * read_header_slow. read_value then calls finish_container, which walks the children without
 * recursion through skip_children, so the container becomes a view ending at its last byte.
 * skip_value passes over a value by keeping only a count of the values still to come. Every
 * failure records a MsgError in the reader and returns false, leaving p_ wherever reading stopped.
 * The UTF-8 helpers all rely on utf8_sequence, so validation, lossy repair and escaping agree on
 * where each sequence ends.
 */
#include "depthfeed/msgpack_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvex {
namespace {

// The end of input is the only read failure a byte slice can have; its wording is ours.
constexpr std::string_view kEndOfInput = "unexpected end of input";


// Multi-byte MessagePack numbers are big-endian: load16 on bytes 01 2C gives 300. The caller must
// already have checked that enough bytes remain.
inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// The high four bytes come first, so eight bytes are two load32 reads shifted together.
inline std::uint64_t load64(const std::uint8_t* p) {
  return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}

// Appends a code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
  // The range picks one to four bytes: below 0x80 takes one, below 0x800 two, below 0x10000 three,
  // and anything else four. For example, 0xFFFD takes the three-byte branch and becomes EF BF BD.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal ill-formed prefix (at least 1), following the Unicode recommendation for replacement.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad, std::uint32_t* cp) {
  // The caller must pass i < s.size(). The lead byte fixes how many continuation bytes follow, and
  // lo/hi narrow only the first of them. After E0 it must be A0..BF and after F0 90..BF, which
  // refuses overlong forms. After ED it must be 80..9F, which refuses surrogates, and after F4
  // 80..8F, which caps the value at U+10FFFF.
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  std::uint32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80..BF, C0, C1 and F5..FF can never start a sequence, so exactly one byte
    // is ill-formed.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input reports the bytes it did have. E2 82 as the last two
    // bytes gives bad = 2, so lossy repair writes one U+FFFD for both.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    // The offending byte is not part of the bad prefix. E0 80 fails at k = 1 with bad = 1, so the
    // 80 is examined again as a start of its own.
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
    value = (value << 6) | (b & 0x3F);
  }
  if (cp) *cp = value;
  return need + 1;
}

void append_escaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(s, i, bad, &cp);
    if (n == 0) {  // not reached for texts, which are validated; kept total for safety
      out += "\\u{fffd}";
      i += bad;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

// Writes fixed notation with the fewest digits that read back to the same double, and spells out
// NaN and the infinities. A result without a point gets ".0": 3.0 prints 3.0, 1e20 prints
// 100000000000000000000.0, and 2.5 stays 2.5.
void append_float(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation can need over 300 digits, both near the largest doubles and for the smallest
  // subnormals, so the buffer leaves room for either.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

// Both end-of-input failures use the wording in kEndOfInput and differ only in whether the marker
// or the bytes after it were missing.
std::string msg_error_text(MsgError error) {
  switch (error) {
    case MsgError::EndAtMarker: return std::string("IO error while reading marker: ").append(kEndOfInput);
    case MsgError::EndInData: return std::string("IO error while reading data: ").append(kEndOfInput);
    case MsgError::ReservedMarker: return "wrong msgpack marker Reserved";
    case MsgError::DepthLimit: return "depth limit exceeded";
  }
  return "depth limit exceeded";
}

// The marker is consumed before anything else, so a later failure leaves p_ past it. Fixed-size
// kinds decode in place, str, bin and ext become views into the input after a length check, and
// containers consume only their header.
bool MsgReader::read_header_slow(int depth, MsgValue& v) {
  if (p_ == end_) return fail(MsgError::EndAtMarker);
  const std::uint8_t m = *p_++;

  // Takes an n-byte big-endian number that follows the marker.
  auto take = [&](std::size_t n, std::uint64_t& out) {
    // Returns false without moving p_ when fewer than n bytes remain; callers pass 1, 2, 4 or 8.
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    out = n == 1 ? *p_ : n == 2 ? load16(p_) : n == 4 ? load32(p_) : load64(p_);
    p_ += n;
    return true;
  };
  auto bytes_of = [&](MsgKind kind, std::uint64_t len) {
    // The comparison is done in 64 bits, so a declared length larger than the remaining input
    // fails with EndInData. The payload is a view, not a copy.
    if (static_cast<std::uint64_t>(end_ - p_) < len) return fail(MsgError::EndInData);
    v.kind = kind;
    v.data = p_;
    v.size = static_cast<std::size_t>(len);
    p_ += len;
    return true;
  };
  auto sized_bytes = [&](MsgKind kind, std::size_t len_bytes) {
    std::uint64_t len;
    if (!take(len_bytes, len)) return fail(MsgError::EndInData);
    return bytes_of(kind, len);
  };
  auto container = [&](MsgKind kind, std::uint64_t count) {
    // Depth is checked only where a container opens, and for ext. size is provisional: it runs to
    // the end of input until finish_container cuts it to the value's own bytes.
    if (depth > kMaxMsgDepth) return fail(MsgError::DepthLimit);
    v.kind = kind;
    v.count = static_cast<std::uint32_t>(count);
    v.data = p_;
    v.size = static_cast<std::size_t>(end_ - p_);
    return true;
  };
  auto sized_container = [&](MsgKind kind, std::size_t len_bytes) {
    std::uint64_t count;
    if (!take(len_bytes, count)) return fail(MsgError::EndInData);
    return container(kind, count);
  };
  auto ext = [&](std::size_t len_bytes, std::uint64_t len) {
    // For ext 8/16/32 the length is read into len, replacing the 0 passed in; for fixext the
    // marker implies len. The type byte is stepped over and not kept, so an Ext value carries only
    // its payload.
    if (len_bytes && !take(len_bytes, len)) return fail(MsgError::EndInData);
    if (p_ == end_) return fail(MsgError::EndInData);  // the ext type byte
    ++p_;
    if (depth > kMaxMsgDepth) return fail(MsgError::DepthLimit);
    return bytes_of(MsgKind::Ext, len);
  };
  auto unsigned_int = [&](std::size_t n, MsgWidth w) {
    if (!take(n, v.u)) return fail(MsgError::EndInData);
    v.kind = MsgKind::UInt;
    v.width = w;
    return true;
  };
  auto signed_int = [&](std::size_t n, MsgWidth w) {
    std::uint64_t raw;
    if (!take(n, raw)) return fail(MsgError::EndInData);
    v.kind = MsgKind::Int;
    v.width = w;
    // Narrowing raw to the encoding's width and widening again sign-extends: int 16 bytes FF FE
    // give raw 0xFFFE and then -2.
    v.i = n == 1 ? static_cast<std::int8_t>(raw)
        : n == 2 ? static_cast<std::int16_t>(raw)
        : n == 4 ? static_cast<std::int32_t>(raw)
                 : static_cast<std::int64_t>(raw);
    return true;
  };

  // A positive fixint, 0x00..0x7F, is the value itself. A negative fixint, 0xE0..0xFF, is its byte
  // read as int8, so 0xFF is -1.
  if (m <= 0x7F) {
    v.kind = MsgKind::UInt;
    v.width = MsgWidth::W8;
    v.u = m;
    return true;
  }
  if (m >= 0xE0) {
    v.kind = MsgKind::Int;
    v.width = MsgWidth::W8;
    v.i = static_cast<std::int8_t>(m);
    return true;
  }
  // fixstr A0..BF holds up to 31 bytes, and fixarray 90..9F and fixmap 80..8F hold up to 15
  // elements or entries, all taken from the low bits of the marker.
  if ((m & 0xE0) == 0xA0) return bytes_of(MsgKind::Str, m & 0x1Fu);
  if ((m & 0xF0) == 0x90) return container(MsgKind::Array, m & 0x0Fu);
  if ((m & 0xF0) == 0x80) return container(MsgKind::Map, m & 0x0Fu);

  switch (m) {
    case 0xC0: v.kind = MsgKind::Nil; return true;
    case 0xC1: return fail(MsgError::ReservedMarker);
    case 0xC2:
    case 0xC3:
      v.kind = MsgKind::Bool;
      v.boolean = m == 0xC3;
      return true;
    case 0xC4: return sized_bytes(MsgKind::Bin, 1);
    case 0xC5: return sized_bytes(MsgKind::Bin, 2);
    case 0xC6: return sized_bytes(MsgKind::Bin, 4);
    case 0xD9: return sized_bytes(MsgKind::Str, 1);
    case 0xDA: return sized_bytes(MsgKind::Str, 2);
    case 0xDB: return sized_bytes(MsgKind::Str, 4);
    case 0xC7: return ext(1, 0);
    case 0xC8: return ext(2, 0);
    case 0xC9: return ext(4, 0);
    case 0xD4: return ext(0, 1);
    case 0xD5: return ext(0, 2);
    case 0xD6: return ext(0, 4);
    case 0xD7: return ext(0, 8);
    case 0xD8: return ext(0, 16);
    // float 32 is widened to double, which is exact, and keeps kind Float32 so the encoding stays
    // visible.
    case 0xCA: {
      std::uint64_t bits;
      if (!take(4, bits)) return fail(MsgError::EndInData);
      const auto bits32 = static_cast<std::uint32_t>(bits);
      float f;
      std::memcpy(&f, &bits32, sizeof f);
      v.kind = MsgKind::Float32;
      v.f = static_cast<double>(f);
      return true;
    }
    case 0xCB: {
      std::uint64_t bits;
      if (!take(8, bits)) return fail(MsgError::EndInData);
      v.kind = MsgKind::Float64;
      std::memcpy(&v.f, &bits, sizeof v.f);
      return true;
    }
    case 0xCC: return unsigned_int(1, MsgWidth::W8);
    case 0xCD: return unsigned_int(2, MsgWidth::W16);
    case 0xCE: return unsigned_int(4, MsgWidth::W32);
    case 0xCF: return unsigned_int(8, MsgWidth::W64);
    case 0xD0: return signed_int(1, MsgWidth::W8);
    case 0xD1: return signed_int(2, MsgWidth::W16);
    case 0xD2: return signed_int(4, MsgWidth::W32);
    case 0xD3: return signed_int(8, MsgWidth::W64);
    case 0xDC: return sized_container(MsgKind::Array, 2);
    case 0xDD: return sized_container(MsgKind::Array, 4);
    case 0xDE: return sized_container(MsgKind::Map, 2);
    case 0xDF: return sized_container(MsgKind::Map, 4);
    default: break;
  }
  return fail(MsgError::ReservedMarker);  // every byte value is covered above
}

bool MsgReader::finish_container(MsgValue& v, int depth) {
  // A map's count is its entries, so it has twice as many children: a map of 3 entries walks 6
  // values.
  const std::uint64_t children = v.kind == MsgKind::Map ? 2 * std::uint64_t{v.count} : v.count;
  if (children && !skip_children(children, depth + 1)) return false;
  // An empty container reads nothing, and size then becomes 0, because data was set to p_ just
  // after the header.
  v.size = static_cast<std::size_t>(p_ - v.data);
  return true;
}

// Walks `values` sibling values whose containers open at level `depth`, and everything inside them,
// without recursion: the pending counts of the open containers live in a fixed stack, which the
// depth limit keeps bounded.
bool MsgReader::skip_children(std::uint64_t values, int depth) {
  std::array<std::uint64_t, kMaxMsgDepth + 2> pending;
  int top = 0;
  int level = depth;
  // pending[top] counts the values still to read in the innermost open container, and level is the
  // depth at which those values' containers would open. When a count reaches zero, the loop pops
  // back to the parent.
  pending[0] = values;
  MsgValue h;
  for (;;) {
    while (pending[top] == 0) {
      if (top == 0) return true;
      --top;
      --level;
    }
    --pending[top];
    if (!read_header(level, h)) return false;
    // Empty containers push nothing because they have no children; a map of 2 entries pushes 4.
    if ((h.kind == MsgKind::Array || h.kind == MsgKind::Map) && h.count) {
      pending[++top] = h.kind == MsgKind::Map ? 2 * std::uint64_t{h.count} : h.count;
      ++level;
    }
  }
}

bool MsgReader::skip_value() {
  // Each array adds its elements and each map twice its entries to one counter. The counter is 64
  // bits wide, so 2 * 0xFFFFFFFF cannot overflow it. The loop ends when the counter is back to
  // zero.
  std::uint64_t pending = 1;
  MsgValue h;
  while (pending > 0) {
    --pending;
    // Level 1 for every header: no container is entered, so none counts against the limit.
    if (!read_header(1, h)) return false;
    if (h.kind == MsgKind::Array) pending += h.count;
    if (h.kind == MsgKind::Map) pending += 2 * std::uint64_t{h.count};
  }
  return true;
}

std::string describe_msg_value(const MsgValue& v) {
  std::string out;
  // Only integers, floats and valid UTF-8 strings show their value: a uint 5 gives integer `5`,
  // while any bin gives byte array.
  switch (v.kind) {
    case MsgKind::Nil: return "unit value";
    case MsgKind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case MsgKind::UInt:
    case MsgKind::Int: {
      // 24 bytes hold the 20 digits of the largest uint64, or the sign and 19 digits of the
      // smallest int64.
      char buf[24];
      auto r = v.kind == MsgKind::UInt ? std::to_chars(buf, buf + sizeof buf, v.u)
                                       : std::to_chars(buf, buf + sizeof buf, v.i);
      out = "integer `";
      out.append(buf, r.ptr);
      out += '`';
      return out;
    }
    case MsgKind::Float32:
    case MsgKind::Float64:
      out = "floating point `";
      append_float(out, v.f);
      out += '`';
      return out;
    case MsgKind::Str:
      if (!is_valid_utf8(v.bytes())) return "byte array";  // a str that is not UTF-8 counts as bytes
      out = "string \"";
      append_escaped(out, v.bytes());
      out += '"';
      return out;
    case MsgKind::Bin: return "byte array";
    case MsgKind::Array: return "sequence";
    case MsgKind::Map: return "map";
    case MsgKind::Ext: return "newtype struct";
  }
  return out;
}

namespace {
// Joins the prefix, the value's description and the expectation. A uint 5 checked against "a
// string" gives: invalid type: integer `5`, expected a string.
std::string mismatch(std::string_view what, const MsgValue& v, std::string_view expected) {
  std::string out(what);
  out += describe_msg_value(v);
  out += ", expected ";
  out += expected;
  return out;
}
}  // namespace

std::string invalid_type(const MsgValue& v, std::string_view expected) { return mismatch("invalid type: ", v, expected); }

std::string invalid_value(const MsgValue& v, std::string_view expected) {
  return mismatch("invalid value: ", v, expected);
}

bool is_valid_utf8(std::string_view s) {
  // An empty input has nothing to refuse and is valid.
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time: symbols, exchanges and keys are almost always plain ASCII.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      // memcpy reads eight bytes without needing alignment. Any set high bit stops the fast path,
      // and the byte loop below then advances to the first non-ASCII byte.
      std::memcpy(&chunk, s.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < n && static_cast<std::uint8_t>(s[i]) < 0x80) ++i;
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s, i, bad, nullptr);
    // A non-ASCII byte must start a complete well-formed sequence; otherwise the text is refused.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each maximal ill-formed prefix becomes one U+FFFD, and valid sequences are copied unchanged:
// bytes E2 82 41 become U+FFFD followed by A. The reserve fits the common case where nothing is
// replaced; each replacement writes three bytes in place of one to three.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s, i, bad, nullptr);
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace corvex
