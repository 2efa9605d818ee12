#include "depthfeed/msgpack_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvex {
namespace {

// The end of input is the only read failure a byte slice can have; its wording is ours.
constexpr std::string_view kEndOfInput = "unexpected end of input";

std::string marker_error() { return std::string("IO error while reading marker: ").append(kEndOfInput); }
std::string data_error() { return std::string("IO error while reading data: ").append(kEndOfInput); }

inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load64(const std::uint8_t* p) {
  return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}

MsgValue make(MsgKind kind) {
  MsgValue v;
  v.kind = kind;
  v.width = MsgWidth::W8;
  v.boolean = false;
  v.u = 0;
  v.i = 0;
  v.f = 0.0;
  v.count = 0;
  v.data = nullptr;
  v.size = 0;
  return v;
}

MsgValue make_uint(std::uint64_t u, MsgWidth w) {
  MsgValue v = make(MsgKind::UInt);
  v.u = u;
  v.width = w;
  return v;
}

MsgValue make_int(std::int64_t i, MsgWidth w) {
  MsgValue v = make(MsgKind::Int);
  v.i = i;
  v.width = w;
  return v;
}

// Appends a code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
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
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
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

void append_float(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

std::expected<MsgValue, std::string> MsgReader::read_header(int depth) {
  if (p_ == end_) return std::unexpected(marker_error());
  const std::uint8_t m = *p_++;
  const std::size_t left = static_cast<std::size_t>(end_ - p_);

  // Reads an n-byte big-endian length or number that follows the marker.
  auto need = [&](std::size_t n) { return left >= n; };

  auto bytes_of = [&](MsgKind kind, std::size_t len) -> std::expected<MsgValue, std::string> {
    if (static_cast<std::size_t>(end_ - p_) < len) return std::unexpected(data_error());
    MsgValue v = make(kind);
    v.data = p_;
    v.size = len;
    p_ += len;
    if (kind == MsgKind::Str && !is_valid_utf8(v.bytes())) v.kind = MsgKind::Bin;
    return v;
  };
  auto container = [&](MsgKind kind, std::uint32_t count) -> std::expected<MsgValue, std::string> {
    if (depth > kMaxMsgDepth) return std::unexpected(std::string("depth limit exceeded"));
    MsgValue v = make(kind);
    v.count = count;
    v.data = p_;
    v.size = static_cast<std::size_t>(end_ - p_);
    return v;
  };
  auto ext = [&](std::size_t len_bytes, std::size_t fixed_len) -> std::expected<MsgValue, std::string> {
    std::size_t len = fixed_len;
    if (len_bytes) {
      if (!need(len_bytes)) return std::unexpected(data_error());
      len = len_bytes == 1 ? *p_ : len_bytes == 2 ? load16(p_) : load32(p_);
      p_ += len_bytes;
    }
    if (p_ == end_) return std::unexpected(data_error());  // the ext type byte
    ++p_;
    if (depth > kMaxMsgDepth) return std::unexpected(std::string("depth limit exceeded"));
    return bytes_of(MsgKind::Ext, len);
  };

  if (m <= 0x7F) return make_uint(m, MsgWidth::W8);
  if (m >= 0xE0) return make_int(static_cast<std::int8_t>(m), MsgWidth::W8);
  if ((m & 0xE0) == 0xA0) return bytes_of(MsgKind::Str, m & 0x1F);
  if ((m & 0xF0) == 0x90) return container(MsgKind::Array, m & 0x0F);
  if ((m & 0xF0) == 0x80) return container(MsgKind::Map, m & 0x0F);

  switch (m) {
    case 0xC0: return make(MsgKind::Nil);
    case 0xC1: return std::unexpected(std::string("wrong msgpack marker Reserved"));
    case 0xC2:
    case 0xC3: {
      MsgValue v = make(MsgKind::Bool);
      v.boolean = m == 0xC3;
      return v;
    }
    case 0xC4:
    case 0xD9: {
      if (!need(1)) return std::unexpected(data_error());
      const std::size_t len = *p_++;
      return bytes_of(m == 0xC4 ? MsgKind::Bin : MsgKind::Str, len);
    }
    case 0xC5:
    case 0xDA: {
      if (!need(2)) return std::unexpected(data_error());
      const std::size_t len = load16(p_);
      p_ += 2;
      return bytes_of(m == 0xC5 ? MsgKind::Bin : MsgKind::Str, len);
    }
    case 0xC6:
    case 0xDB: {
      if (!need(4)) return std::unexpected(data_error());
      const std::size_t len = load32(p_);
      p_ += 4;
      return bytes_of(m == 0xC6 ? MsgKind::Bin : MsgKind::Str, len);
    }
    case 0xC7: return ext(1, 0);
    case 0xC8: return ext(2, 0);
    case 0xC9: return ext(4, 0);
    case 0xD4: return ext(0, 1);
    case 0xD5: return ext(0, 2);
    case 0xD6: return ext(0, 4);
    case 0xD7: return ext(0, 8);
    case 0xD8: return ext(0, 16);
    case 0xCA: {
      if (!need(4)) return std::unexpected(data_error());
      const std::uint32_t bits = load32(p_);
      p_ += 4;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      MsgValue v = make(MsgKind::Float32);
      v.f = static_cast<double>(f);
      return v;
    }
    case 0xCB: {
      if (!need(8)) return std::unexpected(data_error());
      const std::uint64_t bits = load64(p_);
      p_ += 8;
      MsgValue v = make(MsgKind::Float64);
      std::memcpy(&v.f, &bits, sizeof v.f);
      return v;
    }
    case 0xCC:
      if (!need(1)) return std::unexpected(data_error());
      return make_uint(*p_++, MsgWidth::W8);
    case 0xCD:
      if (!need(2)) return std::unexpected(data_error());
      p_ += 2;
      return make_uint(load16(p_ - 2), MsgWidth::W16);
    case 0xCE:
      if (!need(4)) return std::unexpected(data_error());
      p_ += 4;
      return make_uint(load32(p_ - 4), MsgWidth::W32);
    case 0xCF:
      if (!need(8)) return std::unexpected(data_error());
      p_ += 8;
      return make_uint(load64(p_ - 8), MsgWidth::W64);
    case 0xD0:
      if (!need(1)) return std::unexpected(data_error());
      return make_int(static_cast<std::int8_t>(*p_++), MsgWidth::W8);
    case 0xD1:
      if (!need(2)) return std::unexpected(data_error());
      p_ += 2;
      return make_int(static_cast<std::int16_t>(load16(p_ - 2)), MsgWidth::W16);
    case 0xD2:
      if (!need(4)) return std::unexpected(data_error());
      p_ += 4;
      return make_int(static_cast<std::int32_t>(load32(p_ - 4)), MsgWidth::W32);
    case 0xD3:
      if (!need(8)) return std::unexpected(data_error());
      p_ += 8;
      return make_int(static_cast<std::int64_t>(load64(p_ - 8)), MsgWidth::W64);
    case 0xDC:
      if (!need(2)) return std::unexpected(data_error());
      p_ += 2;
      return container(MsgKind::Array, load16(p_ - 2));
    case 0xDD:
      if (!need(4)) return std::unexpected(data_error());
      p_ += 4;
      return container(MsgKind::Array, load32(p_ - 4));
    case 0xDE:
      if (!need(2)) return std::unexpected(data_error());
      p_ += 2;
      return container(MsgKind::Map, load16(p_ - 2));
    case 0xDF:
      if (!need(4)) return std::unexpected(data_error());
      p_ += 4;
      return container(MsgKind::Map, load32(p_ - 4));
    default:
      break;
  }
  // Every byte value is covered above; this keeps the compiler content.
  return std::unexpected(std::string("wrong msgpack marker Reserved"));
}

std::expected<MsgValue, std::string> MsgReader::read_value(int depth) {
  auto v = read_header(depth);
  if (!v) return v;
  if (v->kind == MsgKind::Array || v->kind == MsgKind::Map) {
    const std::uint64_t children = v->kind == MsgKind::Map ? 2 * std::uint64_t{v->count} : v->count;
    if (children) {
      if (auto r = skip_children(children, depth + 1); !r) return std::unexpected(std::move(r.error()));
    }
    v->size = static_cast<std::size_t>(p_ - v->data);
  }
  return v;
}

// Walks `values` sibling values whose containers open at level `depth`, and everything inside them,
// without recursion: the pending counts of the open containers live in a fixed stack, which the
// depth limit keeps bounded.
std::expected<void, std::string> MsgReader::skip_children(std::uint64_t values, int depth) {
  std::array<std::uint64_t, kMaxMsgDepth + 2> pending;
  int top = 0;
  int level = depth;
  pending[0] = values;
  for (;;) {
    while (pending[top] == 0) {
      if (top == 0) return {};
      --top;
      --level;
    }
    --pending[top];
    auto h = read_header(level);
    if (!h) return std::unexpected(std::move(h.error()));
    if ((h->kind == MsgKind::Array || h->kind == MsgKind::Map) && h->count) {
      pending[++top] = h->kind == MsgKind::Map ? 2 * std::uint64_t{h->count} : h->count;
      ++level;
    }
  }
}

std::string describe_msg_value(const MsgValue& v) {
  std::string out;
  switch (v.kind) {
    case MsgKind::Nil: return "unit value";
    case MsgKind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case MsgKind::UInt:
    case MsgKind::Int: {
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

std::string invalid_type(const MsgValue& v, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe_msg_value(v);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const MsgValue& v, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe_msg_value(v);
  out += ", expected ";
  out += expected;
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time: symbols, exchanges and keys are almost always plain ASCII.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s, i, bad, nullptr);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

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
