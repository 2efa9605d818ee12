#include "depthfeed/envelope.h"

#include "depthfeed/records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

namespace corvex {
namespace {

using Status = std::expected<void, std::string>;

// Values kept from the first pass were already walked to their end, nesting limit included, so
// reading them again cannot fail for structure; this level keeps the limit check out of the way.
constexpr int kRevisitDepth = 1;

constexpr std::array<std::string_view, 7> kTagNames = {"depth",   "trade",        "rt_volume", "contract_info",
                                                       "snapshot", "depth_status", "luld"};

std::string missing_field(std::string_view name) {
  return std::string("missing field `").append(name).append("`");
}
std::string duplicate_field(std::string_view name) {
  return std::string("duplicate field `").append(name).append("`");
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, length);
  return std::string("invalid length ").append(buf, r.ptr).append(", expected ").append(expected);
}

// Keys and tags are a handful of bytes: a plain loop beats a call to memcmp.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Integer keys and variant tags are accepted only in the encodings the feed's server uses for
// them: positive fixint, uint 8 and uint 64.
bool is_index_encoding(const MsgValue& v) {
  return v.kind == MsgKind::UInt && (v.width == MsgWidth::W8 || v.width == MsgWidth::W64);
}

// ---- value conversions -------------------------------------------------------------------------

Status to_text(const MsgValue& v, std::string& out) {
  if (v.kind == MsgKind::Str || v.kind == MsgKind::Bin) {
    if (!is_valid_utf8(v.bytes())) return std::unexpected(invalid_value(v, "a string"));
    out.assign(v.bytes());
    return {};
  }
  return std::unexpected(invalid_type(v, "a string"));
}

// A text the program only shows (a status, a company's name): bytes that are not UTF-8 are kept
// as they came and replaced when the text is cleaned for showing, so the message is not lost.
Status to_shown_text(const MsgValue& v, std::string& out) {
  if (v.kind == MsgKind::Str || v.kind == MsgKind::Bin) {
    out.assign(v.bytes());
    return {};
  }
  return std::unexpected(invalid_type(v, "a string"));
}

Status to_optional_text(const MsgValue& v, std::optional<std::string>& out) {
  if (v.kind == MsgKind::Nil) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = to_text(v, text); !r) return r;
  out = std::move(text);
  return {};
}

Status to_f64(const MsgValue& v, double& out) {
  switch (v.kind) {
    case MsgKind::Float32:
    case MsgKind::Float64: out = v.f; return {};
    case MsgKind::UInt: out = static_cast<double>(v.u); return {};
    case MsgKind::Int: out = static_cast<double>(v.i); return {};
    default: return std::unexpected(invalid_type(v, "f64"));
  }
}

Status to_i64(const MsgValue& v, std::int64_t& out) {
  if (v.kind == MsgKind::Int) {
    out = v.i;
    return {};
  }
  if (v.kind == MsgKind::UInt) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(v, "i64"));
    out = static_cast<std::int64_t>(v.u);
    return {};
  }
  return std::unexpected(invalid_type(v, "i64"));
}

Status to_i32(const MsgValue& v, std::int32_t& out) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.kind == MsgKind::Int) {
    if (v.i < lo || v.i > hi) return std::unexpected(invalid_value(v, "i32"));
    out = static_cast<std::int32_t>(v.i);
    return {};
  }
  if (v.kind == MsgKind::UInt) {
    if (v.u > static_cast<std::uint64_t>(hi)) return std::unexpected(invalid_value(v, "i32"));
    out = static_cast<std::int32_t>(v.u);
    return {};
  }
  return std::unexpected(invalid_type(v, "i32"));
}

Status to_u64(const MsgValue& v, std::uint64_t& out) {
  if (v.kind == MsgKind::UInt) {
    out = v.u;
    return {};
  }
  if (v.kind == MsgKind::Int) {
    if (v.i < 0) return std::unexpected(invalid_value(v, "u64"));
    out = static_cast<std::uint64_t>(v.i);
    return {};
  }
  return std::unexpected(invalid_type(v, "u64"));
}

Status to_snapshot_list(const MsgValue& v, std::vector<SnapshotEntry>& out) {
  auto list = read_snapshot_entries(v);
  if (!list) return std::unexpected(std::move(list.error()));
  out = std::move(*list);
  return {};
}

// ---- field tables ------------------------------------------------------------------------------
// Each record's fields in table order: the order gives the index an integer key names and the order
// in which missing fields are reported. `required` has bit i set for every required field i.

template <class T>
struct Fields;

template <>
struct Fields<DepthMessage> {
  static constexpr std::array<std::string_view, 7> names = {"symbol", "position", "operation", "side",
                                                            "price",  "size",     "exchange"};
  static constexpr std::uint32_t required = 0b0111111;
  static Status set(DepthMessage& m, std::size_t i, const MsgValue& v) {
    switch (i) {
      case 0: return to_text(v, m.symbol);
      case 1: return to_i32(v, m.position);
      case 2: return to_i32(v, m.operation);
      case 3: return to_text(v, m.side);
      case 4: return to_f64(v, m.price);
      case 5: return to_i64(v, m.size);
      default: return to_text(v, m.exchange);
    }
  }
};

template <>
struct Fields<TradeMessage> {
  static constexpr std::array<std::string_view, 5> names = {"symbol", "time", "price", "size", "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  static Status set(TradeMessage& m, std::size_t i, const MsgValue& v) {
    switch (i) {
      case 0: return to_text(v, m.symbol);
      case 1: return to_text(v, m.time);
      case 2: return to_f64(v, m.price);
      case 3: return to_i64(v, m.size);
      default: return to_text(v, m.exchange);
    }
  }
};

template <>
struct Fields<RtVolumeMessage> {
  static constexpr std::array<std::string_view, 3> names = {"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t required = 0b111;
  static Status set(RtVolumeMessage& m, std::size_t i, const MsgValue& v) {
    switch (i) {
      case 0: return to_text(v, m.symbol);
      case 1: return to_f64(v, m.total_volume);
      default: return to_f64(v, m.vwap);
    }
  }
};

template <>
struct Fields<ContractInfoMessage> {
  static constexpr std::array<std::string_view, 4> names = {"symbol", "long_name", "industry", "category"};
  static constexpr std::uint32_t required = 0b1111;
  static Status set(ContractInfoMessage& m, std::size_t i, const MsgValue& v) {
    switch (i) {
      case 0: return to_text(v, m.symbol);
      case 1: return to_shown_text(v, m.long_name);
      case 2: return to_shown_text(v, m.industry);
      default: return to_shown_text(v, m.category);
    }
  }
};

template <>
struct Fields<SnapshotMessage> {
  static constexpr std::array<std::string_view, 3> names = {"symbol", "bids", "asks"};
  static constexpr std::uint32_t required = 0b111;
  static Status set(SnapshotMessage& m, std::size_t i, const MsgValue& v) {
    if (i == 0) return to_text(v, m.symbol);
    // The message's bytes were all checked in the first pass: a list too long for a book is
    // passed over unread.
    if (v.kind == MsgKind::Array && v.count > static_cast<std::uint32_t>(kMaxBookPositions)) {
      m.oversized = std::max(m.oversized, v.count);
      return {};
    }
    return to_snapshot_list(v, i == 1 ? m.bids : m.asks);
  }
};

template <>
struct Fields<DepthStatusMessage> {
  static constexpr std::array<std::string_view, 2> names = {"symbol", "message"};
  static constexpr std::uint32_t required = 0b11;
  static Status set(DepthStatusMessage& m, std::size_t i, const MsgValue& v) {
    return i == 0 ? to_text(v, m.symbol) : to_shown_text(v, m.message);
  }
};

template <>
struct Fields<LuldMessage> {
  static constexpr std::array<std::string_view, 4> names = {"symbol", "limit_up", "limit_down", "indicator"};
  static constexpr std::uint32_t required = 0b0111;
  static Status set(LuldMessage& m, std::size_t i, const MsgValue& v) {
    switch (i) {
      case 0: return to_text(v, m.symbol);
      case 1: return to_f64(v, m.limit_up);
      case 2: return to_f64(v, m.limit_down);
      default: return to_optional_text(v, m.indicator);
    }
  }
};

template <>
struct Fields<SnapshotEntry> {
  static constexpr std::array<std::string_view, 5> names = {"position", "side", "price", "size", "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  static Status set(SnapshotEntry& e, std::size_t i, const MsgValue& v) {
    switch (i) {
      case 0: return to_i32(v, e.position);
      case 1: return to_text(v, e.side);
      case 2: return to_f64(v, e.price);
      case 3: return to_i64(v, e.size);
      default: return to_text(v, e.exchange);
    }
  }
};

// The field a key names: its index, -1 for a key to skip, or the key's error.
template <std::size_t N>
std::expected<int, std::string> resolve_key(const MsgValue& key, const std::array<std::string_view, N>& names) {
  if (key.is_text_key()) {
    const std::string_view k = key.bytes();
    for (std::size_t i = 0; i < N; ++i)
      if (same_bytes(names[i], k)) return static_cast<int>(i);
    return -1;
  }
  if (is_index_encoding(key)) return key.u < N ? static_cast<int>(key.u) : -1;
  return std::unexpected(invalid_type(key, "field identifier"));
}

// Fills a record from its entries in order; `next(key, value)` points at the next entry and returns
// false when there are no more.
template <class T, class Next>
Status read_fields(T& out, Next&& next) {
  using F = Fields<T>;
  std::uint32_t filled = 0;
  const MsgValue* key = nullptr;
  const MsgValue* value = nullptr;
  for (;;) {
    auto more = next(key, value);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto index = resolve_key(*key, F::names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index < 0) continue;
    const std::uint32_t bit = 1u << *index;
    if (filled & bit) return std::unexpected(duplicate_field(F::names[static_cast<std::size_t>(*index)]));
    if (auto r = F::set(out, static_cast<std::size_t>(*index), *value); !r) return std::unexpected(std::move(r.error()));
    filled |= bit;
  }
  if (const std::uint32_t missing = F::required & ~filled) {
    for (std::size_t i = 0; i < F::names.size(); ++i)
      if (missing & (1u << i)) return std::unexpected(missing_field(F::names[i]));
  }
  return {};
}

// Reads `count` map entries in wire order from a reader placed just after the map's header.
class MapEntries {
 public:
  MapEntries(MsgReader& reader, std::uint32_t count) : reader_(reader), left_(count) {}
  std::expected<bool, std::string> operator()(const MsgValue*& key, const MsgValue*& value) {
    if (left_ == 0) return false;
    --left_;
    if (!reader_.read_value(kRevisitDepth, key_) || !reader_.read_value(kRevisitDepth, value_))
      return std::unexpected(msg_error_text(reader_.error()));
    key = &key_;
    value = &value_;
    return true;
  }

 private:
  MsgReader& reader_;
  std::uint32_t left_;
  MsgValue key_;
  MsgValue value_;
};

// A snapshot entry written as an array of `n` elements, read from a reader placed just after the
// array's header: position, side, price, size and optionally exchange.
Status read_entry_array(SnapshotEntry& e, MsgReader& r, std::uint32_t n) {
  constexpr std::string_view kTooShort = "struct SnapshotEntry with 5 elements";
  const std::uint32_t used = n < 5 ? n : 5;
  MsgValue v;
  for (std::uint32_t i = 0; i < used; ++i) {
    if (!r.read_value(kRevisitDepth, v)) return std::unexpected(msg_error_text(r.error()));
    if (auto s = Fields<SnapshotEntry>::set(e, i, v); !s) return std::unexpected(std::move(s.error()));
  }
  if (n < 4) return std::unexpected(invalid_length(n, kTooShort));
  if (n > 5) return std::unexpected(invalid_length(n, "5 elements in sequence"));
  return {};
}

std::string unknown_variant(const MsgValue& tag) {
  std::string out = "unknown variant `";
  out += utf8_lossy(tag.bytes());
  out += "`, expected one of ";
  for (std::size_t i = 0; i < kTagNames.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += kTagNames[i];
    out += '`';
  }
  return out;
}

std::expected<std::size_t, std::string> resolve_tag(const MsgValue& tag) {
  if (tag.is_text_key()) {
    const std::string_view t = tag.bytes();
    for (std::size_t i = 0; i < kTagNames.size(); ++i)
      if (same_bytes(kTagNames[i], t)) return i;
    return std::unexpected(unknown_variant(tag));
  }
  if (is_index_encoding(tag)) {
    if (tag.u >= kTagNames.size()) return std::unexpected(invalid_value(tag, "variant index 0 <= i < 7"));
    return static_cast<std::size_t>(tag.u);
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

template <class T>
Status read_variant(std::span<const MsgEntry> entries, const MsgEntry* tag_entry, L2Payload& out) {
  std::size_t i = 0;
  auto next = [&](const MsgValue*& key, const MsgValue*& value) -> std::expected<bool, std::string> {
    for (; i < entries.size(); ++i) {
      if (&entries[i] == tag_entry) continue;
      key = &entries[i].key;
      value = &entries[i].value;
      ++i;
      return true;
    }
    return false;
  };
  return read_fields(out.emplace<T>(), next);
}

bool key_is(const MsgValue& key, std::string_view name) { return key.is_text_key() && same_bytes(key.bytes(), name); }

// The kept entries of one message: a handful inline, more only for unusual messages. An entry is
// read straight into its slot and kept by commit().
class EntryList {
 public:
  MsgEntry& slot() {
    if (size_ < kInline) return inline_[size_];
    if (size_ == kInline && overflow_.empty()) overflow_.assign(inline_, inline_ + kInline);
    if (overflow_.size() == size_) overflow_.emplace_back();
    return overflow_[size_];
  }
  void commit() { ++size_; }
  std::span<const MsgEntry> view() const {
    return size_ <= kInline ? std::span<const MsgEntry>(inline_, size_)
                            : std::span<const MsgEntry>(overflow_.data(), size_);
  }

 private:
  static constexpr std::size_t kInline = 24;
  MsgEntry inline_[kInline];
  std::size_t size_ = 0;
  std::vector<MsgEntry> overflow_;
};

}  // namespace

std::expected<std::vector<SnapshotEntry>, std::string> read_snapshot_entries(const MsgValue& value) {
  if (value.kind != MsgKind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<SnapshotEntry> out;
  // The count is the sender's word; the bytes are what arrived. An entry takes at least five of
  // them (an array of four one-byte fields), so room is set aside for no more entries than the
  // bytes can hold: a message of one-byte elements cannot claim memory many times its own size.
  constexpr std::size_t kSmallestEntry = 5;
  out.reserve(std::min<std::size_t>(value.count, value.size / kSmallestEntry));
  MsgReader r(value.data, value.data + value.size);
  MsgValue element;
  for (std::uint32_t i = 0; i < value.count; ++i) {
    // Only the element's header: its elements are read in place, once.
    if (!r.read_header(kRevisitDepth, element)) return std::unexpected(msg_error_text(r.error()));
    if (element.kind != MsgKind::Map && element.kind != MsgKind::Array)
      return std::unexpected(invalid_type(element, "struct SnapshotEntry"));
    SnapshotEntry& entry = out.emplace_back();
    const Status read = element.kind == MsgKind::Map ? read_fields(entry, MapEntries(r, element.count))
                                                     : read_entry_array(entry, r, element.count);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

namespace {

// The payload is read straight into its final place: moving a finished payload costs more than
// most of its fields.
Status read_payload_into(std::span<const MsgEntry> entries, L2Payload& out) {
  // Tag pass: find the one "type" entry; the others wait for the field pass untouched.
  const MsgEntry* tag_entry = nullptr;
  std::size_t variant = 0;
  for (const MsgEntry& e : entries) {
    if (!key_is(e.key, "type")) continue;
    if (tag_entry) return std::unexpected(duplicate_field("type"));
    auto t = resolve_tag(e.value);
    if (!t) return std::unexpected(std::move(t.error()));
    tag_entry = &e;
    variant = *t;
  }
  if (!tag_entry) return std::unexpected(missing_field("type"));

  switch (variant) {
    case 0: return read_variant<DepthMessage>(entries, tag_entry, out);
    case 1: return read_variant<TradeMessage>(entries, tag_entry, out);
    case 2: return read_variant<RtVolumeMessage>(entries, tag_entry, out);
    case 3: return read_variant<ContractInfoMessage>(entries, tag_entry, out);
    case 4: return read_variant<SnapshotMessage>(entries, tag_entry, out);
    case 5: return read_variant<DepthStatusMessage>(entries, tag_entry, out);
    default: return read_variant<LuldMessage>(entries, tag_entry, out);
  }
}

}  // namespace

std::expected<L2Payload, std::string> read_l2_envelope(std::span<const MsgEntry> entries) {
  std::expected<L2Payload, std::string> out(std::in_place);
  if (auto r = read_payload_into(entries, *out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<L2Envelope, std::string> decode_l2_envelope(std::span<const std::uint8_t> bytes) {
  MsgReader r(bytes);
  MsgValue top;
  if (!r.read_header(1, top)) return std::unexpected(msg_error_text(r.error()));
  if (top.kind != MsgKind::Map) return std::unexpected(invalid_type(top, "struct L2Envelope"));

  EntryList kept;
  std::optional<std::uint64_t> seq;
  for (std::uint32_t i = 0; i < top.count; ++i) {
    MsgEntry& entry = kept.slot();
    if (!r.read_header(2, entry.key)) return std::unexpected(msg_error_text(r.error()));
    const MsgKind key_kind = entry.key.kind;
    if (key_kind == MsgKind::Array || key_kind == MsgKind::Map || key_kind == MsgKind::Ext)
      return std::unexpected(invalid_type(entry.key, "field identifier"));
    if (key_is(entry.key, "seq")) {
      if (seq) return std::unexpected(duplicate_field("seq"));
      // Only the header: a container here fails on its kind before its contents are read.
      MsgValue v;
      if (!r.read_header(2, v)) return std::unexpected(msg_error_text(r.error()));
      std::uint64_t n = 0;
      if (auto c = to_u64(v, n); !c) return std::unexpected(std::move(c.error()));
      seq = n;
      continue;
    }
    if (!r.read_value(2, entry.value)) return std::unexpected(msg_error_text(r.error()));
    kept.commit();
  }
  if (!seq) return std::unexpected(missing_field("seq"));

  std::expected<L2Envelope, std::string> out(std::in_place);
  out->seq = *seq;
  if (auto p = read_payload_into(kept.view(), out->payload); !p) return std::unexpected(std::move(p.error()));
  return out;
}

}  // namespace corvex

namespace corvex {

std::optional<std::uint64_t> l2_envelope_seq(std::span<const std::uint8_t> bytes) {
  MsgReader r(bytes);
  MsgValue top;
  if (!r.read_header(1, top) || top.kind != MsgKind::Map) return std::nullopt;
  std::optional<std::uint64_t> seq;
  for (std::uint32_t i = 0; i < top.count; ++i) {
    MsgEntry entry;
    if (!r.read_header(2, entry.key)) return std::nullopt;
    const MsgKind key_kind = entry.key.kind;
    if (key_kind == MsgKind::Array || key_kind == MsgKind::Map || key_kind == MsgKind::Ext) return std::nullopt;
    if (key_is(entry.key, "seq")) {
      MsgValue v;
      std::uint64_t n = 0;
      // Two numbers would make the message's own number unknown.
      if (seq || !r.read_header(2, v) || !to_u64(v, n)) return std::nullopt;
      seq = n;
      continue;
    }
    // A value nested deeper than a message is read still ends somewhere: walked past, it leaves
    // the number plain, and a second "seq" after it is still seen.
    if (!r.skip_value()) return std::nullopt;
  }
  return seq;
}

}  // namespace corvex
