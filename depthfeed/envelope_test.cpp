/*
 * Tests decode_l2_envelope and l2_envelope_seq by building MessagePack messages with the test
 * encoder Mp and comparing the decoded sequence number and payload, or the exact error text, with
 * what each case expects. A message is described as a list of Entry pairs, each holding a writer
 * for the key and one for the value, and message() writes them behind a map header in list order.
 * depth_entries() is the one complete depth message that depth_with and depth_without edit by key,
 * so most cases differ from a valid message in a single entry. Each table-driven loop traces the
 * case name and a hex dump of its bytes. The last test cuts and randomly damages two valid
 * messages and requires an error, never a crash, for each.
 */
#include "depthfeed/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "depthfeed/msgpack_test_encoder.h"

namespace corvex {
namespace {

using testing_mp::Mp;
using Writer = std::function<void(Mp&)>;

// One map entry of a test message: how its key and its value are written.
struct Entry {
  // A writer rather than a text, so a key can be written as an integer, bin, nil, array or ext to
  // exercise how the decoder treats keys other than str text.
  Writer key;
  Writer value;
};

// The text is captured by value, so the writer stays usable after the argument is gone.
Writer S(std::string s) {
  return [s](Mp& m) { m.str(s); };
}
// The tests rely on Mp::uint writing a small value in its shortest form: "type as positive fixint
// 4" uses U(4) and is accepted, while an explicit u16(4) for the same tag is refused.
Writer U(std::uint64_t v) {
  return [v](Mp& m) { m.uint(v); };
}
// Always a 64-bit float; cases that need float 32 or an integer price write it through Raw
// instead.
Writer F(double v) {
  return [v](Mp& m) { m.f64(v); };
}
// Identity wrapper: it only marks, in the case tables, a value whose exact encoding is written by
// hand.
Writer Raw(std::function<void(Mp&)> w) { return w; }

// Keys made by E are always str text; entries with other key kinds are written as braced pairs of
// writers.
Entry E(std::string key, Writer value) { return {S(std::move(key)), std::move(value)}; }

// The header count is the list length, so the map is always whole; a map that declares more
// entries than it holds is written with from_hex instead.
std::vector<std::uint8_t> message(const std::vector<Entry>& entries) {
  Mp m;
  m.map(static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    e.key(m);
    e.value(m);
  }
  return m.bytes;
}

// Decodes to kDepth with seq 7. No exchange entry is sent, which is why kDepth holds an empty
// exchange.
std::vector<Entry> depth_entries() {
  return {E("seq", U(7)),        E("type", S("depth")),     E("symbol", S("AAPL")), E("position", U(3)),
          E("operation", U(1)),  E("side", S("bid")),       E("price", F(150.25)),  E("size", U(200))};
}

// A depth message with one entry replaced (by key name) or, when no entry has that key, added.
std::vector<std::uint8_t> depth_with(const std::string& key, Writer value) {
  // Keys are matched by their encoded bytes against str(key), so only entries whose key was
  // written as str text can be found; a bin or integer key with the same name is never replaced.
  auto entries = depth_entries();
  bool replaced = false;
  for (Entry& e : entries) {
    Mp probe;
    e.key(probe);
    Mp want;
    want.str(key);
    // Every matching entry takes the new value, not only the first.
    if (probe.bytes == want.bytes) {
      e.value = value;
      replaced = true;
    }
  }
  // A new key goes after all the others, so its value is read last in wire order.
  if (!replaced) entries.push_back(E(key, std::move(value)));
  return message(entries);
}

// Removes every entry whose str-encoded key equals `key`, by the same byte comparison as
// depth_with.
std::vector<std::uint8_t> depth_without(const std::string& key) {
  auto entries = depth_entries();
  std::erase_if(entries, [&](const Entry& e) {
    Mp probe;
    e.key(probe);
    Mp want;
    want.str(key);
    return probe.bytes == want.bytes;
  });
  return message(entries);
}

// Appends b to a copy of a; with an empty b it returns a unchanged.
std::vector<std::uint8_t> plus(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two lowercase digits and a space per byte, for example {0x87, 0xa6} gives "87 a6 "; it only
// serves the failure traces.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

// Any character other than 0-9 and lowercase a-f is skipped, so spaces and separators are free,
// and uppercase digits are skipped too. Digits pair up high nibble first: "cd 01 00" gives {0xCD,
// 0x01, 0x00}. A trailing unpaired digit is dropped.
std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// What depth_entries() decodes to.
const DepthMessage kDepth{"AAPL", 3, 1, "bid", 150.25, 200, ""};

// A copy of kDepth with one change applied, so each case states only what differs from the plain
// depth message.
DepthMessage depth_where(std::function<void(DepthMessage&)> change) {
  DepthMessage d = kDepth;
  change(d);
  return d;
}

// Arrays nested `levels` deep, the innermost empty.
Writer nested_arrays(int levels) {
  // levels - 1 one-element arrays around a final empty array, so the total is `levels` arrays:
  // nested_arrays(1) writes a single empty array.
  return [levels](Mp& m) {
    for (int i = 0; i < levels - 1; ++i) m.arr(1);
    m.arr(0);
  };
}

// One accepted message: its bytes and the seq and payload it must decode to.
struct DecodeCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::uint64_t seq;
  L2Payload payload;
};

// Each case must decode; the seq and the whole payload variant are compared, so a wrong variant
// fails as surely as a wrong field.
TEST(DecodeL2Envelope, AcceptedMessagesDecodeToTheirPayload) {
  // The map form of a snapshot entry with all five fields named.
  const auto snapshot_entry = [](Mp& m) {
    m.map(5).str("position").uint(0).str("side").str("bid").str("price").f64(10.5).str("size").uint(100);
    m.str("exchange").str("ARCA");
  };
  const std::vector<DecodeCase> cases = {
      {"depth without exchange", message(depth_entries()), 7, kDepth},
      {"depth with exchange", depth_with("exchange", S("NSDQ")), 7,
       depth_where([](DepthMessage& d) { d.exchange = "NSDQ"; })},
      {"price in every integer width",
       message({E("seq", U(1)), E("type", S("depth")), E("symbol", S("AAPL")), E("position", U(3)),
                E("operation", U(1)), E("side", S("bid")), E("price", Raw([](Mp& m) { m.i8(-2); })),
                E("size", U(200))}),
       1, depth_where([](DepthMessage& d) { d.price = -2.0; })},
      {"price as uint 64 near the top", depth_with("price", Raw([](Mp& m) { m.u64(18446744073709551615ull); })), 7,
       depth_where([](DepthMessage& d) { d.price = 18446744073709551616.0; })},
      {"price as float 32 is widened", depth_with("price", Raw([](Mp& m) { m.f32(1.5f); })), 7,
       depth_where([](DepthMessage& d) { d.price = 1.5; })},
      {"size and position in wide signed encodings",
       message({E("seq", Raw([](Mp& m) { m.i8(5); })), E("type", S("depth")), E("symbol", S("AAPL")),
                E("position", Raw([](Mp& m) { m.i64(-2147483648LL); })), E("operation", Raw([](Mp& m) { m.i16(-1); })),
                E("side", S("bid")), E("price", F(150.25)),
                E("size", Raw([](Mp& m) { m.u64(9223372036854775807ull); }))}),
       5, depth_where([](DepthMessage& d) {
         // The extremes of i32 and i64, reached from signed and unsigned encodings that are wider
         // than the fields.
         d.position = -2147483648;
         d.operation = -1;
         d.size = 9223372036854775807LL;
       })},
      {"seq as uint 64 maximum", depth_with("seq", Raw([](Mp& m) { m.u64(18446744073709551615ull); })),
       18446744073709551615ull, kDepth},
      {"texts in str 8, str 16, str 32 and bin",
       depth_with("symbol", Raw([](Mp& m) { m.str16("MSFT"); })), 7,
       depth_where([](DepthMessage& d) { d.symbol = "MSFT"; })},
      {"bin text for exchange, str 32 for side",
       plus(message({E("seq", U(7)), E("type", S("depth")), E("symbol", Raw([](Mp& m) { m.str8("AAPL"); })),
                     E("position", U(3)), E("operation", U(1)), E("side", Raw([](Mp& m) { m.str32("bid"); })),
                     E("price", F(150.25)), E("size", U(200)), E("exchange", Raw([](Mp& m) { m.bin("IEX"); }))}),
            {}),
       7, depth_where([](DepthMessage& d) { d.exchange = "IEX"; })},
      {"integer key 4 names price, key 9 is skipped, uint 64 key 6 names exchange",
       message({E("seq", U(7)), E("type", S("depth")), E("symbol", S("AAPL")), E("position", U(3)),
                E("operation", U(1)), E("side", S("bid")), {U(4), F(99.5)}, E("size", U(200)),
                {U(9), S("ignored")}, {Raw([](Mp& m) { m.u64(6); }), S("EDGX")}}),
       7, depth_where([](DepthMessage& d) {
         // By field index, 4 is price and 6 is exchange, as the expected payload shows; key 9
         // names no field and is skipped with its value.
         d.price = 99.5;
         d.exchange = "EDGX";
       })},
      {"bin key names a field, bin seq and type keys count",
       message({{Raw([](Mp& m) { m.bin("seq"); }), U(9)}, {Raw([](Mp& m) { m.bin("type"); }), S("depth")},
                E("symbol", S("AAPL")), E("position", U(3)), E("operation", U(1)), E("side", S("bid")),
                {Raw([](Mp& m) { m.bin("price"); }), F(1.25)}, E("size", U(200))}),
       9, depth_where([](DepthMessage& d) { d.price = 1.25; })},
      {"unknown keys with values of every kind are skipped",
       message({E("type", S("depth")), E("note", Raw([](Mp& m) { m.fixext4(1, 7); })),
                E("extra", Raw([](Mp& m) { m.map(1).arr(2).nil().boolean(true).f32(1.0f); })),
                E("symbol", S("AAPL")), E("position", U(3)), E("price", F(150.25)), E("seq", U(7)),
                E("operation", U(1)), E("side", S("bid")), E("size", U(200)), E("quote_price", F(1.0))}),
       7, kDepth},
      {"1022 nested arrays under an ignored key stay within the limit",
       plus(depth_with("deep", nested_arrays(1022)), {}), 7, kDepth},
      {"bytes after the message are not looked at", plus(message(depth_entries()), {0xC1, 0xFF, 0x00}), 7, kDepth},
      {"map 16 and map 32 envelopes",
       [] {
         // Depth_entries has 8 entries, so the fixmap header byte is 0x88; replacing it with 0x08
         // and putting DF 00 00 00 in front makes a map 32 header whose big-endian count is 00 00
         // 00 08, the same 8 entries.
         auto b = message(depth_entries());
         b[0] = 0x08;
         b.insert(b.begin(), {0xDF, 0x00, 0x00, 0x00});
         return b;
       }(),
       7, kDepth},
      {"type as positive fixint 4 selects snapshot",
       message({E("seq", U(1)), E("type", U(4)), E("symbol", S("X")), E("bids", Raw([](Mp& m) { m.arr(0); })),
                E("asks", Raw([](Mp& m) { m.arr(0); }))}),
       1, SnapshotMessage{"X", {}, {}}},
      {"type as uint 8 and uint 64 index",
       message({E("seq", U(1)), E("type", Raw([](Mp& m) { m.u8(5); })), E("symbol", S("X")),
                E("message", S("subscribed"))}),
       1, DepthStatusMessage{"X", "subscribed"}},
      {"type as uint 64 index 1, trade without exchange",
       message({E("seq", U(2)), E("type", Raw([](Mp& m) { m.u64(1); })), E("symbol", S("X")),
                E("time", S("09:30:00.125")), E("price", F(10.5)), E("size", U(300))}),
       2, TradeMessage{"X", "09:30:00.125", 10.5, 300, ""}},
      {"type as bin text",
       message({E("seq", U(2)), E("type", Raw([](Mp& m) { m.bin("rt_volume"); })), E("symbol", S("X")),
                E("total_volume", U(123456)), E("vwap", F(10.25))}),
       2, RtVolumeMessage{"X", 123456.0, 10.25}},
      {"contract info",
       message({E("seq", U(2)), E("type", S("contract_info")), E("symbol", S("X")), E("long_name", S("X Corp")),
                E("industry", S("Tech")), E("category", S("Software"))}),
       2, ContractInfoMessage{"X", "X Corp", "Tech", "Software"}},
      {"luld with indicator text",
       message({E("seq", U(3)), E("type", S("luld")), E("symbol", S("X")), E("limit_up", F(11.0)),
                E("limit_down", F(9.0)), E("indicator", S("A"))}),
       3, LuldMessage{"X", 11.0, 9.0, "A"}},
      {"luld with nil indicator",
       message({E("seq", U(3)), E("type", S("luld")), E("symbol", S("X")), E("limit_up", F(11.0)),
                E("limit_down", F(9.0)), E("indicator", Raw([](Mp& m) { m.nil(); }))}),
       3, LuldMessage{"X", 11.0, 9.0, std::nullopt}},
      {"luld without indicator",
       message({E("seq", U(3)), E("type", S("luld")), E("symbol", S("X")), E("limit_up", F(11.0)),
                E("limit_down", F(9.0))}),
       3, LuldMessage{"X", 11.0, 9.0, std::nullopt}},
      {"snapshot entries as map, 4-element and 5-element arrays; side text kept as sent",
       message({E("seq", U(4)), E("type", S("snapshot")), E("symbol", S("X")),
                E("bids", Raw([&](Mp& m) {
                    // Two bids: the map form, and a 4-element array whose exchange comes out
                    // empty; its side "BID" is kept as sent.
                    m.arr(2);
                    snapshot_entry(m);
                    m.arr(4).uint(1).str("BID").f64(10.4).uint(50);
                  })),
                E("asks", Raw([](Mp& m) {
                    // A 5-element array with exchange, then a map keyed by indices: 3 gives size
                    // 80, 2 price 10.7, 1 side "ask" and 0 position 1, which is the expected {1,
                    // "ask", 10.7, 80, ""}.
                    m.arr(2).arr(5).uint(0).str("bid").f64(10.6).uint(70).str("NSDQ");
                    m.map(4).uint(3).uint(80).uint(2).f64(10.7).uint(1).str("ask").uint(0).uint(1);
                  }))}),
       4,
       SnapshotMessage{"X",
                       {{0, "bid", 10.5, 100, "ARCA"}, {1, "BID", 10.4, 50, ""}},
                       {{0, "bid", 10.6, 70, "NSDQ"}, {1, "ask", 10.7, 80, ""}}}},
  };
  // The trace carries the hex dump, so a failing case shows the exact bytes it was built from.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name + " | " + hex(c.bytes));
    auto got = decode_l2_envelope(c.bytes);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->seq, c.seq);
    EXPECT_EQ(got->payload, c.payload);
  }
}

// The first form has fixmap header 0x87, seven entries with seq last and no size; it is expected
// to fail with exactly the missing-field text.
TEST(DecodeL2Envelope, HandWrittenDepthMessage) {
  // A depth message as a server would write it, byte by byte: seq last, negative size as int 16.
  const auto bytes = from_hex(
      "87 a6 73 79 6d 62 6f 6c a1 58"           // "symbol": "X"
      " a8 70 6f 73 69 74 69 6f 6e 00"          // "position": 0
      " a9 6f 70 65 72 61 74 69 6f 6e 02"       // "operation": 2
      " a4 73 69 64 65 a3 61 73 6b"             // "side": "ask"
      " a5 70 72 69 63 65 cb 3f f8 00 00 00 00 00 00"  // "price": 1.5
      " a4 74 79 70 65 a5 64 65 70 74 68"       // "type": "depth"
      " a3 73 65 71 cd 01 00");                 // "seq": 256 (uint 16)
  auto got = decode_l2_envelope(bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "missing field `size`");

  auto with_size = bytes;
  // Header 0x88 raises the count to eight, and the appended entry becomes the eighth entry of the
  // same map.
  with_size[0] = 0x88;
  // The int 16 value ff 9c reads as -100 in two's complement: 0xff9c - 0x10000 = 65436 - 65536.
  for (auto b : from_hex("a4 73 69 7a 65 d1 ff 9c")) with_size.push_back(b);  // "size": -100 (int 16)
  auto ok = decode_l2_envelope(with_size);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // From cd 01 00: a uint 16 marker followed by the big-endian 0x0100, which is 256.
  EXPECT_EQ(ok->seq, 256u);
  EXPECT_EQ(ok->payload, L2Payload(DepthMessage{"X", 0, 2, "ask", 1.5, -100, ""}));
}

// One refused message: its bytes and the exact error text expected.
struct ErrorCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// The expected texts are compared whole, so any change to a message's wording shows up here case
// by case.
TEST(DecodeL2Envelope, RejectedMessagesGiveTheirErrorText) {
  // The suffix of an unknown-variant error, naming the variants in tag-index order.
  const std::string kVariants =
      "expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";
  // A snapshot whose asks list is always empty, so the bids writer alone decides the outcome.
  const auto snapshot = [](Writer bids) {
    return message({E("seq", U(1)), E("type", S("snapshot")), E("symbol", S("X")), E("bids", std::move(bids)),
                    E("asks", Raw([](Mp& m) { m.arr(0); }))});
  };
  // Grouped as the envelope, seq, the tag, keys, fields and snapshot entries; several cases fix
  // which of two faults is reported first.
  const std::vector<ErrorCase> cases = {
      // The envelope itself.
      {"empty input", {}, "IO error while reading marker: unexpected end of input"},
      {"reserved marker", {0xC1}, "wrong msgpack marker Reserved"},
      {"top level array", from_hex("92 a3 73 65 71 01"), "invalid type: sequence, expected struct L2Envelope"},
      {"top level integer", from_hex("05"), "invalid type: integer `5`, expected struct L2Envelope"},
      {"top level string", from_hex("a2 68 69"), "invalid type: string \"hi\", expected struct L2Envelope"},
      {"map declares more entries than present", from_hex("82 a3 73 65 71 01"),
       "IO error while reading marker: unexpected end of input"},
      {"input ends inside a float", from_hex("81 a5 70 72 69 63 65 cb 3f f8"),
       "IO error while reading data: unexpected end of input"},
      {"input ends inside a str", from_hex("81 a5 70 72 69"), "IO error while reading data: unexpected end of input"},
      {"str 32 declares 4 GiB that are not there", from_hex("81 a1 78 db ff ff ff ff 41"),
       "IO error while reading data: unexpected end of input"},
      {"array 32 declares 4 billion elements that are not there", from_hex("81 a1 78 dd ff ff ff ff 01 02"),
       "IO error while reading marker: unexpected end of input"},
      {"reserved marker inside an ignored value", depth_with("x", Raw([](Mp& m) { m.arr(2).uint(1).raw({0xC1}); })),
       "wrong msgpack marker Reserved"},
      {"1023 nested arrays under a key go past the limit", depth_with("deep", nested_arrays(1023)),
       "depth limit exceeded"},
      {"nesting limit counts ext values", depth_with("deep", Raw([](Mp& m) {
         // 1022 arrays and then an ext value: the ext counts as one more level, giving the same
         // error as 1023 arrays.
         for (int i = 0; i < 1022; ++i) m.arr(1);
         m.fixext4(1, 0);
       })),
       "depth limit exceeded"},
      {"array key", message({{Raw([](Mp& m) { m.arr(0); }), U(1)}}), "invalid type: sequence, expected field identifier"},
      {"map key fails before a missing seq", message({{Raw([](Mp& m) { m.map(0); }), U(1)}}),
       "invalid type: map, expected field identifier"},
      {"ext key", message({{Raw([](Mp& m) { m.fixext4(2, 0); }), U(1)}}),
       "invalid type: newtype struct, expected field identifier"},
      // seq.
      {"missing seq", depth_without("seq"), "missing field `seq`"},
      {"seq -1", depth_with("seq", Raw([](Mp& m) { m.fixint(-1); })), "invalid value: integer `-1`, expected u64"},
      {"seq as float", depth_with("seq", F(1.0)), "invalid type: floating point `1.0`, expected u64"},
      {"seq as text", depth_with("seq", S("1")), "invalid type: string \"1\", expected u64"},
      {"seq as array", depth_with("seq", Raw([](Mp& m) { m.arr(1).uint(1); })), "invalid type: sequence, expected u64"},
      {"second seq", message({E("seq", U(1)), E("type", S("depth")), E("seq", U(2))}), "duplicate field `seq`"},
      // The tag.
      {"missing type", depth_without("type"), "missing field `type`"},
      {"second type", message({E("seq", U(1)), E("type", S("depth")), E("type", S("trade"))}),
       "duplicate field `type`"},
      {"type 7", depth_with("type", U(7)), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"type 4 as uint 16", depth_with("type", Raw([](Mp& m) { m.u16(4); })),
       "invalid type: integer `4`, expected variant identifier"},
      {"type 4 as uint 32", depth_with("type", Raw([](Mp& m) { m.u32(4); })),
       "invalid type: integer `4`, expected variant identifier"},
      {"type 4 as int 8", depth_with("type", Raw([](Mp& m) { m.i8(4); })),
       "invalid type: integer `4`, expected variant identifier"},
      {"type nil", depth_with("type", Raw([](Mp& m) { m.nil(); })), "invalid type: unit value, expected variant identifier"},
      {"type float", depth_with("type", F(0.0)), "invalid type: floating point `0.0`, expected variant identifier"},
      {"type unknown text", depth_with("type", S("Depth")), "unknown variant `Depth`, " + kVariants},
      {"type bin not UTF-8", depth_with("type", Raw([](Mp& m) { m.bin("d\xFF"); })),
       "unknown variant `d\xEF\xBF\xBD`, " + kVariants},
      {"a missing seq is reported before a bad tag", message({E("type", S("nope"))}), "missing field `seq`"},
      // Keys.
      {"key as uint 16", message({E("seq", U(1)), E("type", S("depth")), {Raw([](Mp& m) { m.u16(4); }), F(1.0)}}),
       "invalid type: integer `4`, expected field identifier"},
      {"key as negative fixint", message({E("seq", U(1)), E("type", S("depth")), {Raw([](Mp& m) { m.fixint(-3); }), F(1.0)}}),
       "invalid type: integer `-3`, expected field identifier"},
      {"key as nil", message({E("seq", U(1)), E("type", S("depth")), {Raw([](Mp& m) { m.nil(); }), F(1.0)}}),
       "invalid type: unit value, expected field identifier"},
      {"key as bool", message({E("seq", U(1)), E("type", S("depth")), {Raw([](Mp& m) { m.boolean(false); }), F(1.0)}}),
       "invalid type: boolean `false`, expected field identifier"},
      {"missing type wins over a bad scalar key", message({E("seq", U(1)), {Raw([](Mp& m) { m.nil(); }), F(1.0)}}),
       "missing field `type`"},
      // Fields.
      {"exchange nil", depth_with("exchange", Raw([](Mp& m) { m.nil(); })),
       "invalid type: unit value, expected a string"},
      {"symbol bin not UTF-8", depth_with("symbol", Raw([](Mp& m) { m.bin("\xC3\x28"); })),
       "invalid value: byte array, expected a string"},
      {"symbol str not UTF-8 counts as bytes", depth_with("symbol", Raw([](Mp& m) { m.str("\xE2\x82"); })),
       "invalid value: byte array, expected a string"},
      {"size as whole float", depth_with("size", F(5.0)), "invalid type: floating point `5.0`, expected i64"},
      {"position as float 32", depth_with("position", Raw([](Mp& m) { m.f32(2.0f); })),
       "invalid type: floating point `2.0`, expected i32"},
      {"position 2147483648", depth_with("position", Raw([](Mp& m) { m.u32(2147483648u); })),
       "invalid value: integer `2147483648`, expected i32"},
      {"position -2147483649", depth_with("position", Raw([](Mp& m) { m.i64(-2147483649LL); })),
       "invalid value: integer `-2147483649`, expected i32"},
      {"size above the signed range", depth_with("size", Raw([](Mp& m) { m.u64(9223372036854775808ull); })),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"price as text, escaped", depth_with("price", S("1\"5\n")), "invalid type: string \"1\\\"5\\n\", expected f64"},
      {"price as bool", depth_with("price", Raw([](Mp& m) { m.boolean(true); })),
       "invalid type: boolean `true`, expected f64"},
      {"price as bin", depth_with("price", Raw([](Mp& m) { m.bin("1"); })), "invalid type: byte array, expected f64"},
      {"size as huge float", depth_with("size", F(1e21)),
       "invalid type: floating point `1000000000000000000000.0`, expected i64"},
      {"size as NaN", depth_with("size", F(std::nan(""))), "invalid type: floating point `NaN`, expected i64"},
      {"size as small float", depth_with("size", F(0.1)), "invalid type: floating point `0.1`, expected i64"},
      {"price twice, by name and by index",
       [] {
         // The appended key U(4) names price by index, while depth_entries already names it as
         // text, so price is set twice.
         auto entries = depth_entries();
         entries.push_back({U(4), F(2.0)});
         return message(entries);
       }(),
       "duplicate field `price`"},
      {"missing side", depth_without("side"), "missing field `side`"},
      {"missing fields are named in table order", message({E("seq", U(1)), E("type", S("depth")), E("size", U(1))}),
       "missing field `symbol`"},
      {"trade without time",
       message({E("seq", U(2)), E("type", S("trade")), E("symbol", S("X")), E("price", F(10.5)), E("size", U(1))}),
       "missing field `time`"},
      {"luld indicator 1",
       message({E("seq", U(3)), E("type", S("luld")), E("symbol", S("X")), E("limit_up", F(11.0)),
                E("limit_down", F(9.0)), E("indicator", U(1))}),
       "invalid type: integer `1`, expected a string"},
      {"field error comes in wire order", message({E("seq", U(1)), E("type", S("depth")), E("size", F(1.5)),
                                                   E("position", F(2.5))}),
       "invalid type: floating point `1.5`, expected i64"},
      // Snapshot entries.
      {"bids not an array", snapshot(Raw([](Mp& m) { m.map(0); })), "invalid type: map, expected a sequence"},
      {"bids entry an integer", snapshot(Raw([](Mp& m) { m.arr(1).uint(1); })),
       "invalid type: integer `1`, expected struct SnapshotEntry"},
      {"bids entry of 3 elements", snapshot(Raw([](Mp& m) { m.arr(1).arr(3).uint(1).str("bid").f64(1.0); })),
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {"bids entry of 6 elements",
       snapshot(Raw([](Mp& m) { m.arr(1).arr(6).uint(1).str("bid").f64(1.0).uint(5).str("X").nil(); })),
       "invalid length 6, expected 5 elements in sequence"},
      {"element error before length error", snapshot(Raw([](Mp& m) { m.arr(1).arr(2).f64(1.0).str("bid"); })),
       "invalid type: floating point `1.0`, expected i32"},
      {"bids entry map without price",
       snapshot(Raw([](Mp& m) { m.arr(1).map(3).str("position").uint(0).str("side").str("bid").str("size").uint(1); })),
       "missing field `price`"},
      {"bids entry map with size twice",
       snapshot(Raw([](Mp& m) {
         // Four named fields, then key 3 gives size a second time by index.
         m.arr(1).map(5).str("position").uint(0).str("side").str("bid").str("price").f64(1.0).str("size").uint(1);
         m.uint(3).uint(2);
       })),
       "duplicate field `size`"},
      {"bids entry map with a uint 16 key",
       snapshot(Raw([](Mp& m) { m.arr(1).map(1).u16(0).uint(0); })),
       "invalid type: integer `0`, expected field identifier"},
  };
  // Every case must fail with exactly the listed text.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name + " | " + hex(c.bytes));
    auto got = decode_l2_envelope(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// The number of a message that cannot be read: it is plain when the map is whole and holds one
// "seq", however deep the values beside it nest; unknown when a second one or a cut may hide it.
TEST(L2EnvelopeSeq, AMessageThatCannotBeReadKeepsItsNumberWhenTheMapIsWhole) {
  // Far deeper than the 1023 arrays already shown to exceed the nesting limit.
  const auto deep = nested_arrays(5000);
  // Dropping the last byte leaves the map short of its declared end.
  const auto cut = [](std::vector<std::uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
  };
  // Each message fails to decode; the expected seq is what l2_envelope_seq still recovers from it,
  // or nothing.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> seq;
  } cases[] = {
      {"a value nested past the limit after the number", depth_with("deep", deep), 7},
      {"a value nested past the limit before the number", message({E("deep", deep), E("seq", U(9)), E("type", S("x"))}),
       9},
      {"a second number after a deep value", message({E("seq", U(1)), E("deep", deep), E("seq", U(2))}), std::nullopt},
      {"a deep value cut short", cut(message({E("seq", U(3)), E("deep", deep)})), std::nullopt},
      {"a map declaring 4 billion entries, of which one is there", from_hex("df ff ff ff ff a3 73 65 71 04"),
       std::nullopt},
  };
  // Both answers are checked for every case: decoding fails, and the recovered seq matches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_l2_envelope(c.bytes).has_value());
    EXPECT_EQ(l2_envelope_seq(c.bytes), c.seq);
  }
}

// Only errors may come back, whatever the cut or the damage.
TEST(DecodeL2Envelope, DamagedInputGivesAnErrorNeverACrash) {
  // A depth message, and a snapshot with one array entry and one index-keyed map entry, so both
  // entry forms are cut and damaged.
  const std::vector<std::vector<std::uint8_t>> messages = {
      message(depth_entries()),
      message({E("seq", U(4)), E("type", S("snapshot")), E("symbol", S("X")),
               E("bids", Raw([](Mp& m) { m.arr(1).arr(5).uint(0).str("bid").f64(10.6).uint(70).str("NSDQ"); })),
               E("asks", Raw([](Mp& m) { m.arr(1).map(4).uint(3).uint(80).uint(2).f64(10.7).uint(1).str("ask").uint(0).uint(1); }))}),
  };
  // The full message must decode first, so every failure below comes from the cut or the damage.
  for (const auto& full : messages) {
    ASSERT_TRUE(decode_l2_envelope(full).has_value());
    // Every cut short of the end runs out of input somewhere inside the message.
    for (std::size_t n = 0; n < full.size(); ++n) {
      // Every prefix from the empty one to one byte short of the end; each must end in an input
      // error, since nothing before the end is invalid.
      auto got = decode_l2_envelope(std::span(full.data(), n));
      ASSERT_FALSE(got.has_value()) << "cut at " << n;
      EXPECT_TRUE(got.error().starts_with("IO error while reading ")) << "cut at " << n << ": " << got.error();
    }
    // Random damage: any answer will do, as long as there is one (run under the sanitizers).
    std::mt19937 rng(7);
    // The generator is seeded with 7, so every run damages the same bytes in the same way.
    for (int round = 0; round < 20000; ++round) {
      auto bytes = full;
      // One to four bytes are overwritten, each at a random position with a random value; a value
      // may happen to equal the byte it replaces.
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      auto got = decode_l2_envelope(bytes);
      // Damaged bytes may still decode; only when decoding fails must the error carry some text.
      if (!got) {
        EXPECT_FALSE(got.error().empty());
      }
    }
  }
}

}  // namespace
}  // namespace corvex
