// The shared TOML toolkit: float spelling and round trips, and the record-reading rules of the
// broker, account and hotkey records as the older core file applies them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/config/core_config.h"
#include "core/config/toml_read.h"
#include "core/config/toml_write.h"

namespace corvex {
namespace {

// Wraps the text as the value of one key so the formatted float goes through the same document
// parser a config file does. On a parse failure it records the test failure with the parser's
// message and returns 0, so the caller's comparison also fails instead of dereferencing an empty
// result.
double read_back(const std::string& text) {
  auto doc = toml_in::parse_document("x = " + text + "\n");
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().display());
  if (!doc) return 0;
  auto v = toml_in::read_f64(*doc->get("x"));
  EXPECT_TRUE(v.has_value());
  return v.value_or(0);
}

// Each case formats a value, checks the exact spelling where one is given, then parses it back.
// Ordinary values must return bit for bit; NaN keeps only its NaN-ness and its sign, since its
// payload is never compared.
TEST(TomlFloat, AwkwardValuesAreSpelledReadablyAndReadBackBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;  // nullptr: only the round trip is checked
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {-12345.678, "-12345.678"},
      {1e200, "1e+200"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), nullptr},
      {std::numeric_limits<double>::min(), nullptr},
      {1e100, nullptr},
      {1.2345678901234567e-100, nullptr},
      {nan, "nan"},
      {std::copysign(nan, -1.0), "-nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    // An expected spelling of "1.0" rather than "1" matters because read_f64 also accepts
    // integers, so the round trip alone would not notice a missing decimal point.
    const std::string text = format_toml_float(c.value);
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
    const double back = read_back(text);
    // NaN never equals itself, so only its class and sign bit are checked; "-nan" keeps its sign
    // only because parse_document puts it back from the text after parsing.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back)) << text;
      EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << text;
    } else {
      // Raw 64-bit patterns tell 0.0 from -0.0, which == treats as equal: -0.0 differs from 0.0
      // only in the top (sign) bit.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(c.value)) << text;
    }
  }
}

// restore_nan_signs turns the node's start (line, column counted in characters) into a byte offset
// with offset_of and looks for a '-' there. The Cyrillic key puts multi-byte characters before the
// value on the same line, which tests that the column is counted in characters rather than bytes.
// The unsigned element checks that no sign is added.
TEST(TomlFloat, NanSignIsTakenFromTheValueItselfWhereverItStands) {
  auto doc = toml_in::parse_document("\"ключ\" = -nan\na = [nan, -nan]\n[t]\nb = { c = -nan }\n");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_TRUE(std::signbit(doc->get("ключ")->as_floating_point()->get()));
  const auto* a = doc->get("a")->as_array();
  EXPECT_FALSE(std::signbit(a->get(0)->as_floating_point()->get()));
  EXPECT_TRUE(std::signbit(a->get(1)->as_floating_point()->get()));
  EXPECT_TRUE(std::signbit(doc->at_path("t.b.c").as_floating_point()->get()));
}

TEST(TomlWriter, LayoutAndValuesTomlCannotHold) {
  TomlWriter ok;
  // Each call returns the writer, so calls chain; keys after table or array_table land in that
  // section.
  ok.empty_array("list").string("s", "a\"b\\c\n\x01").table("t").integer("i", -3).array_table("a").boolean("b", true);
  auto text = std::move(ok).finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "list = []\ns = \"a\\\"b\\\\c\\n\\u0001\"\n\n[t]\ni = -3\n\n[[a]]\nb = true\n");
  // Parsing the written text back checks that the reader undoes every escape to the original
  // bytes.
  auto doc = toml_in::parse_document(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("s")->as_string()->get(), "a\"b\\c\n\x01");

  TomlWriter first_header;
  first_header.table("t").string("k", "v");
  // A header that opens the output gets no blank line before it.
  EXPECT_EQ(std::move(first_header).finish().value(), "[t]\nk = \"v\"\n");

  TomlWriter too_big;
  too_big.unsigned_integer("n", std::numeric_limits<std::uint64_t>::max());
  // The largest uint64 lies outside TOML's signed 64-bit integers; the failure surfaces from
  // finish.
  EXPECT_FALSE(std::move(too_big).finish().has_value());

  TomlWriter not_utf8;
  not_utf8.string("s", "\xff");
  // A lone 0xff byte is not UTF-8, so finish yields nothing.
  EXPECT_FALSE(std::move(not_utf8).finish().has_value());
}

// ---- reading rules of the shared records, through the older core file ----

std::string read_error(const std::string& text) {
  // An accepted document gives "<ok>", so a case that should fail reports a readable mismatch.
  // Only the message is compared here; positions are checked in ErrorsSayWhereTheValueIs.
  auto config = parse_core_config(text);
  if (config) return "<ok>";
  return config.error().message;
}

TEST(SharedRecordReading, ErrorsRejectTheWholeDocument) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"empty document", "", "missing field `broker`"},
      {"broker without base_url", "[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
      {"broker type is case-sensitive", "[broker]\nbase_url = \"\"\nbroker_type = \"IBKR\"\n",
       "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
      {"broker type not a string", "[broker]\nbase_url = \"\"\nbroker_type = 1\n",
       "invalid type: integer `1`, expected enum BrokerType"},
      {"client id above 32 bits", "[broker]\nbase_url = \"\"\nclient_id = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32"},
      {"client id as float", "[broker]\nbase_url = \"\"\nclient_id = 1.5\n",
       "invalid type: floating point `1.5`, expected i32"},
      {"broker as string", "broker = \"x\"\n", "invalid type: string \"x\", expected struct BrokerConfig"},
      {"broker array without base_url", "broker = [\"ibkr\"]\n",
       "invalid length 1, expected struct BrokerConfig with 6 elements"},
      {"empty broker array", "broker = []\n", "invalid length 1, expected struct BrokerConfig with 6 elements"},
      {"account as boolean", "account = true\n[broker]\nbase_url = \"\"\n",
       "invalid type: boolean `true`, expected struct AccountConfig"},
      {"allow_live as string", "[broker]\nbase_url = \"\"\n[account]\nallow_live = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"binding without action", "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\n", "missing field `action`"},
      {"empty binding array", "hotkeys = [[]]\n[broker]\nbase_url = \"\"\n",
       "invalid length 0, expected struct HotkeyBinding with 4 elements"},
      {"one-element binding array", "hotkeys = [[\"A\"]]\n[broker]\nbase_url = \"\"\n",
       "invalid length 1, expected struct HotkeyBinding with 4 elements"},
      {"hotkeys as table", "[hotkeys]\nkey = \"A\"\n[broker]\nbase_url = \"\"\n",
       "invalid type: map, expected a sequence"},
      {"quantity as string", "[broker]\nbase_url = \"\"\n[[hotkeys]]\nkey = \"A\"\naction = \"b\"\nquantity = \"2\"\n",
       "invalid type: string \"2\", expected f64"},
      {"negative refresh", "[broker]\nbase_url = \"\"\n[tui]\nrefresh_ms = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {"tui as integer", "tui = 3\n[broker]\nbase_url = \"\"\n", "invalid type: integer `3`, expected struct TuiConfig"},
      {"theme as date", "theme = 1979-05-27\n[broker]\nbase_url = \"\"\n",
       "invalid type: datetime `1979-05-27`, expected a string"},
      {"first error in file order wins", "theme = 1\n[broker]\nbase_url = 2\n",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.name;
}

TEST(SharedRecordReading, AcceptedFormsAndDefaults) {
  // Unknown keys at every level, dotted keys, inline tables and array forms.
  auto config = parse_core_config(R"(
unknown_root = { deep = [1, { x = "y" }] }
broker.base_url = "https://b"
broker.Base_URL = 5
account = ["ACC-1"]
hotkeys = [["Alt+1", "limit_sell", 1, 0.05, "surplus"], { key = "Shift+X", action = "close_position", extra = true }]
[tui]
debug_log = "/tmp/log"
[unknown_table.sub]
z = 1
)");
  // Keys are matched exactly, so Base_URL is an unknown key and its integer is skipped rather than
  // rejected. The account array fills fields by position, and allow_live keeps its default false.
  // The first binding's fifth element is surplus and ignored, because only min(size, fields)
  // elements are read.
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->broker.broker_type, BrokerType::DxTrade);
  EXPECT_EQ(config->broker.base_url, "https://b");
  EXPECT_EQ(config->account, (AccountConfig{"ACC-1", false}));
  ASSERT_EQ(config->hotkeys.size(), 2u);
  EXPECT_EQ(config->hotkeys[0], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
  EXPECT_EQ(config->hotkeys[1], (HotkeyBinding{"Shift+X", "close_position", std::nullopt, std::nullopt}));
  EXPECT_EQ(config->tui, (TuiConfig{100, "/tmp/log"}));

  // -1 lies within i32. A document without hotkeys gets default_hotkeys(), and an absent theme
  // stays empty.
  auto minimal = parse_core_config("[broker]\nbase_url = \"\"\nclient_id = -1\n");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->broker.client_id, -1);
  EXPECT_EQ(minimal->hotkeys, default_hotkeys());
  EXPECT_EQ(minimal->account, AccountConfig{});
  EXPECT_EQ(minimal->tui, TuiConfig{});
  EXPECT_FALSE(minimal->theme);

  // An explicit empty list is kept as it is; it does not fall back to the defaults.
  auto no_hotkeys = parse_core_config("hotkeys = []\n[broker]\nbase_url = \"\"\n");
  ASSERT_TRUE(no_hotkeys);
  EXPECT_TRUE(no_hotkeys->hotkeys.empty());
}

TEST(SharedRecordReading, ErrorsSayWhereTheValueIs) {
  auto config = parse_core_config("[broker]\nbase_url = \"\"\n\n[account]\nallow_live = 7\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "invalid type: integer `7`, expected a boolean at line 5, column 14");

  auto syntax = parse_core_config("[broker]\nbase_url = \"\"\nbase_url = \"x\"\n");
  ASSERT_FALSE(syntax);
  // A key defined twice is the parser's own syntax error, placed on the line of the second
  // definition.
  EXPECT_EQ(syntax.error().line, 3u);
}

// The parser nests a call per part of a dotted path; a hand-edited file must not be able to run
// it out of stack. Dots in strings, quoted keys, comments and floats count for nothing. The limit
// is exact: a document as deep as the limit is read, one level more is refused, whatever mix of
// headers, dotted keys, arrays and inline tables makes the depth.
TEST(TomlDocument, NestingPastTheLimitIsRefusedBeforeItIsParsed) {
  // Worked limits for the text walk. A key of N + 2 parts has N + 1 tables, so N + 1 > N is
  // refused. A header [a + (N - 2) parts] sits at N - 1, so `x = {}` is at N and accepted, while
  // `{ y = {} }` reaches N + 1 and is refused. Each "[{b = " adds two levels: 127 pairs reach 254
  // and "[1]" makes 255, while 128 pairs make 256.
  constexpr std::size_t N = toml_in::kMaxDocumentDepth;
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  const struct {
    const char* name;
    std::string text;
    std::uint32_t refused_at_line;  // 0: accepted
  } cases[] = {
      {"a dotted key of 100,000 parts", "a" + repeat(".a", 100000) + " = 1\n", 1},
      {"a header of 100,000 parts", "x = 1\n[a" + repeat(".a", 100000) + "]\n", 2},
      {"an array-of-tables header of 300 parts", "[[a" + repeat(".a", 299) + "]]\n", 1},
      {"a key under a deep header", "[a" + repeat(".a", 199) + "]\nb" + repeat(".b", 99) + " = 1\n", 2},
      {"dotted keys in nested inline tables", "a = { b" + repeat(".b", 150) + " = { c" + repeat(".c", 150) + " = 1 } }\n", 1},
      {"arrays of inline tables", "a = " + repeat("[{b = ", 130) + "1" + repeat("}]", 130) + "\n", 1},
      // The limit is exact: N levels are read, N + 1 refused, however the levels are made.
      {"a key of N + 1 parts (N tables)", "a" + repeat(".a", N) + " = 1\n", 0},
      {"a key of N + 2 parts", "a" + repeat(".a", N + 1) + " = 1\n", 1},
      {"a header N deep", "[a" + repeat(".a", N - 1) + "]\nk = 1\n", 0},
      {"a header N + 1 deep", "[a" + repeat(".a", N) + "]\n", 1},
      {"an inline table at the limit", "[a" + repeat(".a", N - 2) + "]\nx = {}\n", 0},
      {"an inline table past the limit", "[a" + repeat(".a", N - 2) + "]\nx = { y = {} }\n", 2},
      {"arrays of tables at the limit", "[[a" + repeat(".a", N - 2) + "]]\nk = 1\n", 0},
      {"arrays N deep holding a value", "a = " + repeat("[", N) + "1" + repeat("]", N) + "\n", 0},
      {"arrays N + 1 deep", "a = " + repeat("[", N + 1) + repeat("]", N + 1) + "\n", 1},
      {"arrays of inline tables N deep", "a = " + repeat("[{b = ", (N - 1) / 2) + "[1]" + repeat("}]", (N - 1) / 2) + "\n", 0},
      {"arrays of inline tables N + 1 deep", "a = " + repeat("[{b = ", (N + 1) / 2) + "1" + repeat("}]", (N + 1) / 2) + "\n", 1},
      // Each part of this header is an array of tables, so it lies twice as deep as its text shows.
      {"nested arrays of tables past the limit",
       [&] {
         // Line k holds a path of k arrays of tables, which lies 2k deep while the text walk
         // counts only k + 1. The text walk lets it through, and deeper_than refuses it after
         // parsing once 2k > 255, that is at k = 128 = N/2 + 1.
         std::string text, path = "a";
         for (std::size_t i = 0; i < N / 2 + 2; ++i, path += ".a") text += "[[" + path + "]]\n";
         return text;
       }(),
       static_cast<std::uint32_t>(N / 2 + 1)},
      // An empty inline table opens and closes a level; it must not leave one open behind it.
      {"empty inline tables after an array of them",
       "x = [{}]\nk = 1\n" + ("a" + repeat(".a", 100000) + " = 1\n"), 3},
      {"200 empty inline tables", "[orders]\ndefault_quantity = 1\n" + [&] {
         // Each `{}` opens and closes a level in place, so 200 of them never add up.
         std::string text;
         for (int i = 0; i < 200; ++i) text += "k" + std::to_string(i) + " = {}\n";
         return text;
       }(), 0},
      {"inline tables closed on one line", "t = { a = {}, b = { c = [] }, d = [{}, {e = {}}] }\nu = [[], [{}], {}]\nv = 1\n",
       0},
      {"arrays nested 200 deep", "a = " + repeat("[", 200) + repeat("]", 200) + "\n", 0},
      {"dots that are no path",
       "# " + repeat(".", 1000) + "\n\"" + repeat("k.", 1000) + "\" = \"" + repeat("v.", 1000) + "\"\n" +
           "m = \"\"\"\n\"" + repeat(".", 1000) + "\"\"\"\"\nl = '" + repeat(".", 1000) + "'\nf = [" +
           repeat("1.5, ", 1000) + "]\n[t.\"" + repeat(".", 1000) + "\".u]\nq = 1\n",
       0},
  };
  // Both refusal paths, the text walk before parsing and deeper_than after it, must give the same
  // message, and each case pins the line where the walk or the tree first went too deep.
  for (const auto& c : cases) {
    auto doc = toml_in::parse_document(c.text);
    if (c.refused_at_line == 0) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().display();
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().message, "tables and arrays nested deeper than 255 levels") << c.name;
      EXPECT_EQ(doc.error().line, c.refused_at_line) << c.name;
    }
  }
}

TEST(DefaultHotkeys, AreTheSixBindingsAndAFreshListEachTime) {
  // default_hotkeys returns a new vector each call, so changing one result must not show in the
  // next.
  auto list = default_hotkeys();
  const std::vector<HotkeyBinding> expected = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},  {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},           {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt}, {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(list, expected);
  list[0].key = "changed";
  EXPECT_EQ(default_hotkeys(), expected);
}

TEST(HotkeyJson, WritesAllFourKeysAndReadsNullAsAbsent) {
  // The JSON form writes all four keys: an absent optional becomes null, and quantity keeps its
  // decimal point as 1.0.
  const std::vector<HotkeyBinding> list = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", {}, {}}};
  EXPECT_EQ(hotkeys_to_json_text(list),
            R"([{"key":"Alt+1","action":"limit_sell","quantity":1.0,"price_offset":0.05},)"
            R"({"key":"Shift+X","action":"close_position","quantity":null,"price_offset":null}])");

  auto back = read_hotkey_list_json(nlohmann::json::parse(hotkeys_to_json_text(list)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  // Unknown keys are skipped and null reads as absent for the optional fields, but null for the
  // required key is a type error. Unlike TOML records, a five-element array for the four-field
  // binding is refused rather than trimmed.
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"key":"K","action":"a","other":1})", nullptr},
      {R"({"key":"K","action":"a","quantity":2})", nullptr},
      {R"(["K","a",null,1.5])", nullptr},
      {R"({"action":"a"})", "missing field `key`"},
      {R"({"key":"K"})", "missing field `action`"},
      {R"({"key":null,"action":"a"})", "invalid type: null, expected a string"},
      {R"({"key":"K","action":"a","quantity":"2"})", "invalid type: string \"2\", expected f64"},
      {R"(["K"])", "invalid length 1, expected struct HotkeyBinding with 4 elements"},
      {R"(["K","a",1,2,3])", "invalid length 5, expected fewer elements in array"},
      {R"("K")", "invalid type: string \"K\", expected struct HotkeyBinding"},
  };
  for (const auto& c : cases) {
    auto read = read_hotkey_json(nlohmann::json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.json << ": " << (read ? "" : read.error());
    } else {
      EXPECT_EQ(read ? "<ok>" : read.error(), c.error) << c.json;
    }
  }
  // An integer quantity is accepted and comes back as the double 2.0.
  EXPECT_EQ(read_hotkey_json(nlohmann::json::parse(R"({"key":"K","action":"a","quantity":2})"))->quantity, 2.0);
}

}  // namespace
}  // namespace corvex
