// The application's configuration record: the written layout, round trips and the reading rules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "app/config/app_config.h"

namespace corvex {
namespace {

// The exact text write_app_config must give for a default record: the six default hotkeys, no
// theme key at either level since both are unset, no account id, and every [l2], [ui] and [orders]
// default in declaration order.
constexpr const char* kDefaultFile = R"([broker]
broker_type = "dxtrade"
base_url = ""

[account]
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"

[l2]
depth = 10
protocol = "quic"
remote = "wss://l2.corvex2.example/api/ws/l2"
quic_url = "quic://l2.corvex2.example:4433"
luld_enabled = false
tunnel_quic_url = "quic://l2.corvex2.example:4433"
tunnel_ibkr_host = ""
broker_tunnel = false
market_data_source = "ibkr"

[ui]
splash_timeout_secs = 60
auto_connect_broker = false

[orders]
default_order_type = "limit"
default_quantity = 1.0
default_tif = "DAY"
default_price_offset = 0.0
close_order_type = "limit"
close_price_offset = 0.0
)";

// Both directions: the default record writes this text byte for byte, and the text reads back as
// the default record.
TEST(AppConfigFile, DefaultRecordIsWrittenInTheFixedLayout) {
  EXPECT_EQ(write_app_config(Corvex2Config{}).value(), kDefaultFile);
  EXPECT_EQ(default_l2_config(), L2Config{});
  EXPECT_EQ(default_order_config(), OrderConfig{});
  auto back = parse_app_config(kDefaultFile);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, Corvex2Config{});
}

TEST(AppConfigFile, RootValuesComeFirstAndOptionalKeysOnlyWhenSet) {
  Corvex2Config config;
  // Cleared so the root gets hotkeys = [], which must appear ahead of theme and the first table.
  config.hotkeys.clear();
  config.theme = "dark";
  config.ui.theme = "light";
  // The last two members are the login, which the writer must leave out; the expected text shows
  // the rest, with client_id written as -1.
  config.broker = {BrokerType::Ibkr, "https://b", "127.0.0.1:4002", -1, "user", "secret"};
  config.account = {"ACC-1", true};
  const std::string text = write_app_config(config).value();
  EXPECT_TRUE(text.starts_with("hotkeys = []\ntheme = \"dark\"\n\n[broker]\nbroker_type = \"ibkr\"\n"
                               "base_url = \"https://b\"\ngateway_address = \"127.0.0.1:4002\"\nclient_id = -1\n\n"
                               "[account]\nid = \"ACC-1\"\nallow_live = true\n\n[l2]\n"))
      << text;
  EXPECT_NE(text.find("\n[ui]\ntheme = \"light\"\nsplash_timeout_secs = 60\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("user"), std::string::npos) << "the plaintext login never reaches the file";
  EXPECT_EQ(text.find("secret"), std::string::npos);

  auto back = parse_app_config(text);
  ASSERT_TRUE(back) << back.error().display();
  Corvex2Config expected = config;
  // The login does not survive the trip, since it is never written.
  expected.broker.username.reset();
  expected.broker.password.reset();
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(write_app_config(*back).value(), text) << "a second save writes the same text";
}

TEST(AppConfigFile, AwkwardFloatsAndTextsSurviveWriteThenRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Signed zeros, a subnormal, very large and small magnitudes, NaN of both signs and both
  // infinities; each becomes a hotkey's quantity with its negation as price_offset, so every value
  // is also tried with the opposite sign.
  const double values[] = {0.0, -0.0, 0.1, 1e-7, 1e21, 1e200, 5e-324, nan, std::copysign(nan, -1.0), inf, -inf};
  Corvex2Config config;
  config.hotkeys.clear();
  for (double v : values) config.hotkeys.push_back({"K", "a", v, -v});
  config.orders.default_quantity = 1e-7;
  config.orders.close_price_offset = -inf;
  // Quotes, backslashes, control characters, non-ASCII text and DEL, each needing escaping or
  // exact UTF-8 passage to survive the trip.
  config.l2.tunnel_ibkr_host = "quote\" back\\slash tab\t newline\n ünïcode \U0001F511 del\x7f";
  config.l2.depth = 0;

  const std::string text = write_app_config(config).value();
  auto back = parse_app_config(text);
  ASSERT_TRUE(back) << back.error().display() << "\n" << text;
  ASSERT_EQ(back->hotkeys.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    for (auto [got, want] : {std::pair{*back->hotkeys[i].quantity, values[i]},
                             std::pair{*back->hotkeys[i].price_offset, -values[i]}}) {
      // Compared as bit patterns, since == would call 0.0 and -0.0 equal, would fail every NaN,
      // and could not tell the two NaN signs apart.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
          << "value " << i << " written as " << text;
    }
  }
  EXPECT_EQ(back->l2, config.l2);
  EXPECT_EQ(back->orders, config.orders);
  // The trip is a fixed point: writing what was read gives the first text again.
  EXPECT_EQ(write_app_config(*back).value(), text);
}

TEST(AppConfigFile, ValuesTomlCannotHoldAreASerializeError) {
  Corvex2Config config;
  // The largest u64 has no TOML integer, whose range is signed 64-bit.
  config.ui.splash_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(write_app_config(config).has_value());
  Corvex2Config bad_text;
  // A lone 0xC3 is a lead byte with no continuation byte, so the text is not valid UTF-8.
  bad_text.l2.protocol = "\xc3";
  EXPECT_FALSE(write_app_config(bad_text).has_value());
}

// The smallest accepted broker table: broker_type is absent and keeps its default, dxtrade in the
// default file.
const char* const kBroker = "[broker]\nbase_url = \"\"\n";

// Each case reads a text: a null error means it must be accepted and then pass check, an empty
// error means any failure will do, and any other error must equal the reader's message exactly.
TEST(AppConfigReading, RulesTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted, then `check` runs
    std::function<void(const Corvex2Config&)> check;
  };
  // A section given as an array fills its fields by position in the reader's table order: orders =
  // ["market", 2] sets default_order_type then default_quantity, ui's fourth element has no field
  // and is ignored, and l2 = [10, 5] fails because the second field, protocol, wants a string.
  const Case cases[] = {
      {"empty file", "", "missing field `broker`", {}},
      {"only broker: every default", kBroker, nullptr, [](const Corvex2Config& c) { EXPECT_EQ(c, Corvex2Config{}); }},
      {"hotkeys = [] is an empty list", std::string("hotkeys = []\n") + kBroker, nullptr,
       [](const Corvex2Config& c) { EXPECT_TRUE(c.hotkeys.empty()); }},
      {"unknown keys and tables are skipped",
       std::string(kBroker) + "colour = 1\n[l2]\nDepth = 5\nextra = { a = [1] }\n[plugins.x]\ny = 2\n", nullptr,
       [](const Corvex2Config& c) { EXPECT_EQ(c.l2.depth, 10u); }},
      {"integer quantity is a float", std::string(kBroker) + "[orders]\ndefault_quantity = 2\n", nullptr,
       [](const Corvex2Config& c) { EXPECT_EQ(c.orders.default_quantity, 2.0); }},
      {"nan quantity", std::string(kBroker) + "[orders]\ndefault_quantity = nan\n", nullptr,
       [](const Corvex2Config& c) { EXPECT_TRUE(std::isnan(c.orders.default_quantity)); }},
      {"depth 0 and any protocol text", std::string(kBroker) + "[l2]\ndepth = 0\nprotocol = \"carrier-pigeon\"\n",
       nullptr,
       [](const Corvex2Config& c) {
         EXPECT_EQ(c.l2.depth, 0u);
         EXPECT_EQ(c.l2.protocol, "carrier-pigeon");
       }},
      {"negative depth", std::string(kBroker) + "[l2]\ndepth = -1\n", "invalid value: integer `-1`, expected u64", {}},
      {"float depth", std::string(kBroker) + "[l2]\ndepth = 10.0\n", "invalid type: floating point `10.0`, expected u64",
       {}},
      {"text depth", std::string(kBroker) + "[l2]\ndepth = \"10\"\n", "invalid type: string \"10\", expected u64", {}},
      {"boolean as text", std::string(kBroker) + "[ui]\nauto_connect_broker = \"true\"\n",
       "invalid type: string \"true\", expected a boolean", {}},
      {"section as text", std::string("l2 = \"x\"\n") + kBroker, "invalid type: string \"x\", expected struct L2Config",
       {}},
      {"section as integer", std::string("ui = 5\n") + kBroker, "invalid type: integer `5`, expected struct UiConfig",
       {}},
      {"section as boolean", std::string("orders = true\n") + kBroker,
       "invalid type: boolean `true`, expected struct OrderConfig", {}},
      {"empty inline section", std::string("l2 = {}\n") + kBroker, nullptr,
       [](const Corvex2Config& c) { EXPECT_EQ(c.l2, L2Config{}); }},
      {"section as array", std::string("orders = [\"market\", 2]\nui = [\"dark\", 5, true, \"surplus\"]\n") + kBroker,
       nullptr,
       [](const Corvex2Config& c) {
         OrderConfig expected;
         expected.default_order_type = "market";
         expected.default_quantity = 2.0;
         EXPECT_EQ(c.orders, expected);
         // The record's fields in order are theme, splash_timeout_secs and auto_connect_broker,
         // which the array's first three elements fill.
         EXPECT_EQ(c.ui, (UiConfig{"dark", 5, true}));
       }},
      {"wrong type inside an array section", std::string("l2 = [10, 5]\n") + kBroker,
       "invalid type: integer `5`, expected a string", {}},
      {"theme under [ui] belongs to ui, under [l2] it is unknown",
       std::string(kBroker) + "[ui]\ntheme = \"a\"\n[l2]\ntheme = \"b\"\n", nullptr,
       [](const Corvex2Config& c) {
         EXPECT_EQ(c.ui.theme, "a");
         EXPECT_FALSE(c.theme);
       }},
      {"root theme", std::string("theme = \"dark\"\n") + kBroker, nullptr,
       [](const Corvex2Config& c) { EXPECT_EQ(c.theme, "dark"); }},
      {"broker by dotted keys", "broker.base_url = \"https://x\"\nbroker.broker_type = \"ibkr\"\n", nullptr,
       [](const Corvex2Config& c) { EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr); }},
      {"bad TOML", std::string(kBroker) + "[l2\n", "", {}},
  };
  for (const auto& c : cases) {
    auto read = parse_app_config(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().display();
      c.check(*read);
    } else if (*c.error == '\0') {
      EXPECT_FALSE(read) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      // Compared against message, not display(), so only the reader's words are pinned and not
      // where it found the fault.
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvex
