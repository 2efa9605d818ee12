/*
 * Builds the MessagePack bytes the fake feed servers send, and answers subscription texts with a
 * first message. MsgPackWriter appends markers and big-endian payloads to one string, always
 * choosing the shortest form for the value. FeedMessage writes each key and value into a body
 * writer and counts the pairs; only bytes() puts the map header in front, sized for those pairs
 * plus seq and type. The message builders chain FeedMessage calls, and answer_to_subscription
 * reads a subscribe or subscribe_l1 text and returns that symbol's first answer.
 */
#include "testing/feed_msgpack.h"

#include <bit>

namespace corvex::testing {

// Writes the low `bytes` bytes of value, most significant first, so be(0x1234, 2) gives 0x12 then
// 0x34; any higher bytes are dropped.
void MsgPackWriter::be(std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Containers and strings share one layout: a fix form holding the length in its marker for short
// ones, then markers with 8-, 16- and 32-bit big-endian lengths (m8 = 0: the kind has no 8-bit form).
MsgPackWriter& MsgPackWriter::head(std::uint8_t fix_base, std::uint8_t fix_limit, std::uint8_t m8, std::uint8_t m16,
                                   std::uint8_t m32, std::uint64_t n) {
  // A fix_limit of 0 skips the fix form, as bin does. For str: 5 characters give 0xA5, 40 give
  // 0xD9 0x28, and 300 give 0xDA 0x01 0x2C.
  if (fix_limit && n < fix_limit) {
    out_.push_back(static_cast<char>(fix_base | n));
  } else if (m8 && n <= 0xFF) {
    out_.push_back(static_cast<char>(m8));
    be(n, 1);
  } else if (n <= 0xFFFF) {
    out_.push_back(static_cast<char>(m16));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(m32));
    be(n, 4);
  }
  return *this;
}

// The fix forms of map and array hold at most 15 entries; 16 or more take 0xDE or 0xDC.
MsgPackWriter& MsgPackWriter::map(std::uint32_t entries) { return head(0x80, 16, 0, 0xDE, 0xDF, entries); }
MsgPackWriter& MsgPackWriter::array(std::uint32_t elements) { return head(0x90, 16, 0, 0xDC, 0xDD, elements); }
MsgPackWriter& MsgPackWriter::str(std::string_view text) {
  head(0xA0, 32, 0xD9, 0xDA, 0xDB, text.size());
  return raw(text);
}
MsgPackWriter& MsgPackWriter::bin(std::string_view bytes) {
  head(0, 0, 0xC4, 0xC5, 0xC6, bytes.size());
  return raw(bytes);
}

// Values below 128 take one byte. 200 becomes 0xCC 0xC8, and 70000 becomes 0xCE followed by four
// bytes.
MsgPackWriter& MsgPackWriter::uint(std::uint64_t value) {
  if (value < 0x80) {
    out_.push_back(static_cast<char>(value));
  } else if (value <= 0xFF) {
    out_.push_back(static_cast<char>(0xCC));
    be(value, 1);
  } else if (value <= 0xFFFF) {
    out_.push_back(static_cast<char>(0xCD));
    be(value, 2);
  } else if (value <= 0xFFFFFFFFu) {
    out_.push_back(static_cast<char>(0xCE));
    be(value, 4);
  } else {
    out_.push_back(static_cast<char>(0xCF));
    be(value, 8);
  }
  return *this;
}

MsgPackWriter& MsgPackWriter::sint(std::int64_t value) {
  // Zero and positive values use the unsigned forms, so sint(5) and uint(5) give the same byte.
  if (value >= 0) return uint(static_cast<std::uint64_t>(value));
  // In two's complement, the low bytes of a negative value hold its signed encoding at that width:
  // -200 ends in 0xFF38, which is written after 0xD1.
  const auto bits = static_cast<std::uint64_t>(value);
  // From -32 to -1 the single byte is the encoding itself, so -1 becomes 0xFF.
  if (value >= -32) {
    out_.push_back(static_cast<char>(bits & 0xFF));  // negative fixint
  } else if (value >= -128) {
    out_.push_back(static_cast<char>(0xD0));
    be(bits, 1);
  } else if (value >= -32768) {
    out_.push_back(static_cast<char>(0xD1));
    be(bits, 2);
  } else if (value >= -2147483648LL) {
    out_.push_back(static_cast<char>(0xD2));
    be(bits, 4);
  } else {
    out_.push_back(static_cast<char>(0xD3));
    be(bits, 8);
  }
  return *this;
}

MsgPackWriter& MsgPackWriter::f64(double value) {
  out_.push_back(static_cast<char>(0xCB));
  // Every double takes 9 bytes, even whole numbers or NaN: its IEEE bits, big-endian.
  be(std::bit_cast<std::uint64_t>(value), 8);
  return *this;
}

MsgPackWriter& MsgPackWriter::nil() {
  out_.push_back(static_cast<char>(0xC0));
  return *this;
}

// Appends without a header, so the caller must pass complete encoded values.
MsgPackWriter& MsgPackWriter::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

FeedMessage::FeedMessage(std::uint64_t seq, std::string_view type) : seq_(seq), type_(type) {}

// The value goes in as given and counts as one pair. It must be exactly one whole MessagePack
// value, or the map's entry count no longer matches its contents.
FeedMessage& FeedMessage::encoded(std::string_view key, std::string_view value) {
  body_.str(key).raw(value);
  ++fields_;
  return *this;
}
FeedMessage& FeedMessage::text(std::string_view key, std::string_view value) {
  return encoded(key, MsgPackWriter().str(value).bytes());
}
FeedMessage& FeedMessage::integer(std::string_view key, std::int64_t value) {
  return encoded(key, MsgPackWriter().sint(value).bytes());
}
FeedMessage& FeedMessage::number(std::string_view key, double value) {
  return encoded(key, MsgPackWriter().f64(value).bytes());
}
FeedMessage& FeedMessage::nil(std::string_view key) { return encoded(key, MsgPackWriter().nil().bytes()); }

std::string FeedMessage::bytes() const {
  MsgPackWriter w;
  // seq and type always come first, ahead of the body fields. A depth message has 7 fields, so its
  // header is a map of 9, 0x89.
  w.map(fields_ + 2).str("seq").uint(seq_).str("type").str(type_).raw(body_.bytes());
  return w.bytes();
}

std::string depth_message(std::uint64_t seq, std::string_view symbol, std::int32_t position, std::int32_t operation,
                          std::string_view side, double price, std::int64_t size, std::string_view exchange) {
  return FeedMessage(seq, "depth")
      .text("symbol", symbol)
      .integer("position", position)
      .integer("operation", operation)
      .text("side", side)
      .number("price", price)
      .integer("size", size)
      .text("exchange", exchange)
      .bytes();
}

std::string trade_message(std::uint64_t seq, std::string_view symbol, std::string_view time, double price,
                          std::int64_t size, std::string_view exchange) {
  return FeedMessage(seq, "trade")
      .text("symbol", symbol)
      .text("time", time)
      .number("price", price)
      .integer("size", size)
      .text("exchange", exchange)
      .bytes();
}

std::string rt_volume_message(std::uint64_t seq, std::string_view symbol, double total_volume, double vwap) {
  return FeedMessage(seq, "rt_volume")
      .text("symbol", symbol)
      .number("total_volume", total_volume)
      .number("vwap", vwap)
      .bytes();
}

std::string contract_info_message(std::uint64_t seq, std::string_view symbol, std::string_view long_name,
                                  std::string_view industry, std::string_view category) {
  return FeedMessage(seq, "contract_info")
      .text("symbol", symbol)
      .text("long_name", long_name)
      .text("industry", industry)
      .text("category", category)
      .bytes();
}

namespace {
// Each level is a 5-entry map with fixed keys. An empty list gives the single byte 0x90.
std::string levels(const std::vector<FeedLevel>& list) {
  MsgPackWriter w;
  w.array(static_cast<std::uint32_t>(list.size()));
  for (const auto& l : list) {
    w.map(5).str("position").sint(l.position).str("side").str(l.side).str("price").f64(l.price);
    w.str("size").sint(l.size).str("exchange").str(l.exchange);
  }
  return w.bytes();
}
}  // namespace

std::string snapshot_message(std::uint64_t seq, std::string_view symbol, const std::vector<FeedLevel>& bids,
                             const std::vector<FeedLevel>& asks) {
  // Uses encoded because levels returns arrays that are already encoded, which text would wrap as
  // a string.
  return FeedMessage(seq, "snapshot")
      .text("symbol", symbol)
      .encoded("bids", levels(bids))
      .encoded("asks", levels(asks))
      .bytes();
}

std::string depth_status_message(std::uint64_t seq, std::string_view symbol, std::string_view message) {
  return FeedMessage(seq, "depth_status").text("symbol", symbol).text("message", message).bytes();
}

std::string luld_message(std::uint64_t seq, std::string_view symbol, double limit_up, double limit_down,
                         std::optional<std::string_view> indicator) {
  FeedMessage m(seq, "luld");
  m.text("symbol", symbol).number("limit_up", limit_up).number("limit_down", limit_down);
  // Without an indicator the key is left out altogether rather than sent as nil.
  if (indicator) m.text("indicator", *indicator);
  return m.bytes();
}

namespace {

// The symbol of a subscription `text` for `action`, unescaped; nothing for any other message.
std::optional<std::string> subscribed_symbol(const std::string& text, std::string_view action) {
  // Only this exact layout matches: no whitespace, action before symbol, and nothing after the
  // symbol's closing quote and brace.
  const std::string head = R"({"action":")" + std::string(action) + R"(","symbol":")";
  if (!text.starts_with(head) || !text.ends_with("\"}")) return std::nullopt;
  std::string symbol;
  const std::string_view quoted(text.data() + head.size(), text.size() - head.size() - 2);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    symbol.push_back(quoted[i]);
  }
  return symbol;
}

}  // namespace

std::vector<std::string> answer_to_subscription(const std::string& text) {
  // subscribe gets an empty snapshot with seq 0, subscribe_l1 gets an rt_volume with the
  // first-quote constants, and any other text gets nothing.
  if (auto symbol = subscribed_symbol(text, "subscribe")) return {snapshot_message(0, *symbol, {}, {})};
  if (auto symbol = subscribed_symbol(text, "subscribe_l1"))
    return {rt_volume_message(0, *symbol, kFirstQuoteVolume, kFirstQuoteVwap)};
  return {};
}

}  // namespace corvex::testing
