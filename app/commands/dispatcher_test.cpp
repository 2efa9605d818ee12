#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config/config_file.h"
#include "app/testing/app_fixture.h"
#include "core/credentials/broker_credentials.h"
#include "core/credentials/memory_store.h"
#include "testing/log_capture.h"

namespace corvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using App = testing_support::AppFixture;
using testing_support::Answer;

TEST_F(App, NamesMatchExactlyAndTheTableHas41Commands) {
  EXPECT_EQ(command_names().size(), 41u);
  auto v = call("get_version");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.payload, "\"0.1.1370 (dafbd0cd-dirty)\"");
  for (const char* name : {"Get_version", " get_version", "get_version ", "nope"}) {
    auto r = call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, std::string("Command ") + name + " not found");
  }
}

TEST_F(App, ArgumentRules) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: the arguments are accepted (the body then answers)
  };
  for (const auto& c : {
           Case{"place_order", R"({"symbol":"X","side":"BUY","orderType":"LIMIT","quantity":1})",
                "invalid args `tif` for command `place_order`: command place_order missing required key tif"},
           Case{"place_order", R"({"symbol":"X","side":"BUY","orderType":"LIMIT","quantity":1,"price":null,"tif":"DAY"})",
                nullptr},
           Case{"place_order", R"({"symbol":5})",
                "invalid args `symbol` for command `place_order`: invalid type: integer `5`, expected a string"},
           Case{"set_l2_depth", R"({"depth":12.5})",
                "invalid args `depth` for command `set_l2_depth`: invalid type: floating point `12.5`, expected u64"},
           Case{"set_l2_depth", R"({"depth":-1})",
                "invalid args `depth` for command `set_l2_depth`: invalid value: integer `-1`, expected u64"},
           Case{"set_l2_depth", R"({"depth":40})", nullptr},
           Case{"request_short_locate", R"({"symbol":"X","quantity":100,"destination":"D"})", nullptr},
           Case{"request_short_locate", R"({"symbol":"X","quantity":100.5,"destination":"D"})",
                "invalid args `quantity` for command `request_short_locate`: invalid type: floating point `100.5`, "
                "expected i64"},
           Case{"open_detached_panel", R"({})",
                "invalid args `alwaysOnTop` for command `open_detached_panel`: command open_detached_panel missing "
                "required key alwaysOnTop"},
           Case{"subscribe_quotes", R"({"symbols":["A",1]})",
                "invalid args `symbols` for command `subscribe_quotes`: invalid type: integer `1`, expected a string"},
           // An argument given twice fails the call, whichever value would have won; inside a
           // record argument a field given twice does too. A repeated key no command takes is
           // ignored like any unknown key.
           Case{"place_order",
                R"({"symbol":"X","side":"BUY","orderType":"LIMIT","quantity":1,"tif":"DAY","symbol":"Y"})",
                "invalid args `symbol` for command `place_order`: duplicate field `symbol`"},
           Case{"place_order",
                R"({"symbol":"X","side":"BUY","orderType":"LIMIT","quantity":1,"price":1,"price":null,"tif":"DAY"})",
                "invalid args `price` for command `place_order`: duplicate field `price`"},
           Case{"place_order",
                R"({"symbol":"X","side":"BUY","orderType":"LIMIT","quantity":1,"tif":"DAY","note":1,"note":2})", nullptr},
           Case{"open_locator_panel", R"({"alwaysOnTop":true,"alwaysOnTop":false})",
                "invalid args `alwaysOnTop` for command `open_locator_panel`: duplicate field `alwaysOnTop`"},
           Case{"save_config",
                R"({"config":{"broker_type":"dxtrade","base_url":"https://a","username":"","password":"",)"
                R"("account_id":"","allow_live":false,"base_url":"https://b"}})",
                "invalid args `config` for command `save_config`: duplicate field `base_url`"},
           Case{"save_hotkeys", R"({"hotkeys":[{"key":"a","action":"connect"},{"key":"b","action":"limit_buy","key":"c"}]})",
                "invalid args `hotkeys` for command `save_hotkeys`: duplicate field `key`"},
       }) {
    auto r = call_text(c.command, c.args);
    if (c.error) {
      EXPECT_FALSE(r.ok) << c.command << " " << c.args;
      EXPECT_EQ(r.payload, c.error);
    } else {
      EXPECT_THAT(r.payload, ::testing::Not(HasSubstr("invalid args"))) << c.command << " " << c.args;
    }
  }
}

TEST_F(App, BytesPayloadIsRefusedPerKey) {
  auto promise = std::make_shared<std::promise<Answer>>();
  dispatch_command(CommandContext{state_, app_}, "diag_log", std::nullopt,
                   [promise](bool ok, std::string p) { promise->set_value({ok, p}); });
  auto r = promise->get_future().get();
  EXPECT_EQ(r.payload,
            "invalid args `msg` for command `diag_log`: command diag_log expected a value for key msg but the IPC call "
            "used a bytes payload");
}

// Arguments that reach a command from anywhere (not only through the bridge, which refuses them
// itself) are refused past the nesting limit before any reader walks them.
TEST_F(App, ArgumentsNestedPastTheLimitAreRefused) {
  auto nested = [](std::size_t levels) {
    nlohmann::json v = 1;
    for (std::size_t i = 0; i < levels; ++i) v = i % 2 ? nlohmann::json::array({std::move(v)}) : nlohmann::json{{"k", std::move(v)}};
    return nlohmann::json{{"msg", std::move(v)}};
  };
  for (std::size_t levels : {511u, 512u, 70000u}) {
    auto r = call("diag_log", nested(levels));
    const bool refused = levels >= 512;  // the arguments object is the first level
    EXPECT_EQ(!r.ok && r.payload == "invalid args for command `diag_log`: nested deeper than 512 levels", refused)
        << levels << ": " << r.payload.substr(0, 200);
  }
}

TEST_F(App, TradingStateBeforeAnyConnection) {
  auto r = call("get_trading_state");
  EXPECT_EQ(r.payload,
            R"({"account":null,"connected":false,"market_data":{"connected":false,"protocol":null,"symbol":null},)"
            R"("state":null})");
}

TEST_F(App, OrderSettingsRoundTripAndReadingRules) {
  EXPECT_EQ(call("get_order_settings").payload,
            R"({"default_order_type":"limit","default_quantity":1.0,"default_tif":"DAY","default_price_offset":0.0,)"
            R"("close_order_type":"limit","close_price_offset":0.0})");
  auto saved = call("save_order_settings", nlohmann::json::parse(R"({"settings":{"default_order_type":"market",
      "default_quantity":5,"default_tif":"","default_price_offset":0.5,"close_order_type":"limit",
      "close_price_offset":0,"extra":1}})"));
  EXPECT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(call("get_order_settings").payload,
            R"({"default_order_type":"market","default_quantity":5.0,"default_tif":"","default_price_offset":0.5,)"
            R"("close_order_type":"limit","close_price_offset":0.0})");
  EXPECT_THAT(config_file(), HasSubstr("default_quantity = 5.0"));
  EXPECT_THAT(config_file(), HasSubstr("default_tif = \"\""));

  auto missing = call("save_order_settings", nlohmann::json::parse(R"({"settings":{"default_order_type":"market",
      "default_quantity":5,"default_tif":"","default_price_offset":0.5,"close_order_type":"limit"}})"));
  EXPECT_EQ(missing.payload,
            "invalid args `settings` for command `save_order_settings`: missing field `close_price_offset`");
  auto null_qty = call("save_order_settings", nlohmann::json::parse(R"({"settings":{"default_order_type":"market",
      "default_quantity":null,"default_tif":"","default_price_offset":0.5,"close_order_type":"limit",
      "close_price_offset":0}})"));
  EXPECT_FALSE(null_qty.ok);
  EXPECT_THAT(null_qty.payload, HasSubstr("invalid type: null"));
  auto short_array = call("save_order_settings", nlohmann::json::parse(R"({"settings":["a",1]})"));
  EXPECT_THAT(short_array.payload, HasSubstr("invalid length 2, expected struct OrderSettingsPayload with 6 elements"));
  EXPECT_THAT(call("get_order_settings").payload, HasSubstr(R"("default_quantity":5.0)"));  // nothing changed
}

TEST_F(App, BrokerSettingsRoundTrip) {
  auto saved = call("save_config", nlohmann::json::parse(R"({"config":{"broker_type":"ibkr","base_url":"https://x",
      "username":"u","password":"p","gateway_address":"","client_id":7,"account_id":"A1","allow_live":true,
      "auto_connect_broker":true}})"));
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(call("get_config").payload,
            R"({"broker_type":"ibkr","base_url":"https://x","username":"u","password":"p","gateway_address":"",)"
            R"("client_id":7,"account_id":"A1","allow_live":true,"theme":null,"auto_connect_broker":true})");
  EXPECT_THAT(config_file(), HasSubstr("broker_type = \"ibkr\""));
  EXPECT_THAT(config_file(), ::testing::Not(HasSubstr("\"p\"")));  // the password stays out of the file
  auto events = shell_->events_for("main");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"hotkeys-updated", "null"}));

  for (const char* bad : {R"({"config":{"base_url":"x","username":"","password":"","account_id":"","allow_live":false,"client_id":7.5}})",
                          R"({"config":{"base_url":"x","username":"","password":"","account_id":"","allow_live":false,"client_id":4294967296}})",
                          R"({"config":{"base_url":"x","username":"","password":"","account_id":""}})",
                          R"({"config":{"base_url":null,"username":"","password":"","account_id":"","allow_live":false}})"}) {
    auto r = call("save_config", nlohmann::json::parse(bad));
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_THAT(r.payload, HasSubstr("invalid args `config` for command `save_config`")) << bad;
  }
  EXPECT_THAT(call("get_config").payload, HasSubstr(R"("client_id":7)"));
}

// The dialog's Broker save carries no theme: the stored theme stays; a payload naming it sets it.
TEST_F(App, BrokerSaveWithoutAThemeKeepsTheStoredOne) {
  ASSERT_TRUE(call("save_theme", {{"theme", "Dark"}}).ok);
  const std::string nine_keys = R"("broker_type":"dxtrade","base_url":"https://x","username":"","password":"",)"
                                R"("gateway_address":"","client_id":null,"account_id":"","allow_live":false,"auto_connect_broker":false)";
  const struct {
    std::string config;
    const char* theme_after;
  } cases[] = {
      {"{" + nine_keys + "}", R"("theme":"Dark")"},
      {R"(["dxtrade","https://x","","","",null,"",false])", R"("theme":"Dark")"},
      {"{" + nine_keys + R"(,"theme":"Light"})", R"("theme":"Light")"},
      {"{" + nine_keys + R"(,"theme":null})", R"("theme":null)"},
  };
  for (const auto& c : cases) {
    auto saved = call("save_config", nlohmann::json::parse(R"({"config":)" + c.config + "}"));
    ASSERT_TRUE(saved.ok) << c.config << ": " << saved.payload;
    EXPECT_THAT(call("get_config").payload, HasSubstr(c.theme_after)) << c.config;
  }
}

// A save that keeps aside a version of the settings file edited outside the program says so to
// every window, in plain words that name where the user's version is; the next save that keeps
// nothing takes the word back, and later ones say nothing more.
TEST_F(App, ASaveThatKeepsAHandEditSaysSoOnScreen) {
  auto notices = [&] {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == "config-notice") out.push_back(nlohmann::json::parse(e.payload).get<std::string>());
    return out;
  };
  const nlohmann::json settings = {{"settings",
                                    {{"default_order_type", "LIMIT"},
                                     {"default_quantity", 100.0},
                                     {"default_tif", "DAY"},
                                     {"default_price_offset", 0.01},
                                     {"close_order_type", "limit"},
                                     {"close_price_offset", 0.02}}}};
  ASSERT_TRUE(call("save_order_settings", settings).ok);
  EXPECT_THAT(notices(), ::testing::IsEmpty()) << "a save of the program's own file keeps nothing";
  const auto file = dir_ / "config" / "corvex2" / "config.toml";
  {
    std::ofstream edit(file, std::ios::app);
    edit << "# my own note\n";
  }
  ASSERT_TRUE(call("save_hotkeys", nlohmann::json::parse(R"({"hotkeys":[]})")).ok);
  const std::string kept = (dir_ / "config" / "corvex2" / "config.toml.edited").string();
  EXPECT_THAT(notices(), ElementsAre("The settings file " + file.string() +
                                     " was edited outside the program: your version is kept as " + kept +
                                     " and the settings saved from the program"));
  ASSERT_TRUE(call("set_l2_depth", {{"depth", 20u}}).ok);
  ASSERT_TRUE(call("save_order_settings", settings).ok);
  EXPECT_THAT(notices(), ElementsAre(HasSubstr("your version is kept as"), ""));
}

// One press of Save on the settings dialog's Broker tab writes the broker settings and then the
// market-data settings (two saves of the one file). When the first keeps aside a version edited
// outside the program, the trader must still read where it went once the press is done: the
// second save, which finds the program's own file, must not take the word back.
TEST_F(App, TheBrokerTabsSaveThatKeepsAHandEditLeavesItNamedOnScreen) {
  auto last_notice = [&] {
    std::optional<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == "config-notice") out = nlohmann::json::parse(e.payload).get<std::string>();
    return out;
  };
  const nlohmann::json broker = nlohmann::json::parse(
      R"({"config":{"broker_type":"dxtrade","base_url":"https://x","username":"","password":"",)"
      R"("gateway_address":"","client_id":null,"account_id":"","allow_live":false,"auto_connect_broker":false}})");
  const nlohmann::json l2 = {{"remote", "wss://r"},   {"apiKey", ""},          {"protocol", "ws"},
                             {"quicUrl", "quic://q"}, {"tunnelQuicUrl", "quic://t"}, {"tunnelIbkrHost", "h:1"},
                             {"brokerTunnel", false}, {"luldEnabled", true},   {"marketDataSource", "ibkr"}};
  ASSERT_TRUE(call("save_config", broker).ok);
  ASSERT_TRUE(call("save_l2_settings", l2).ok);
  const auto file = dir_ / "config" / "corvex2" / "config.toml";
  {
    std::ofstream edit(file, std::ios::app);
    edit << "# my own note\n";
  }
  // The one press: both saves, as the dialog makes them.
  ASSERT_TRUE(call("save_config", broker).ok);
  ASSERT_TRUE(call("save_l2_settings", l2).ok);
  const std::string kept = (dir_ / "config" / "corvex2" / "config.toml.edited").string();
  EXPECT_THAT(last_notice(), ::testing::Optional(HasSubstr("your version is kept as " + kept)))
      << "the windows' last word on the settings file after the Broker tab's Save";
}

TEST_F(App, HotkeysThemeAndUiSettings) {
  auto saved = call("save_hotkeys", nlohmann::json::parse(
                                        R"({"hotkeys":[{"key":"F1","action":"buy","quantity":null},["F1","sell",5]]})"));
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(call("get_hotkeys").payload,
            R"([{"key":"F1","action":"buy","quantity":null,"price_offset":null},)"
            R"({"key":"F1","action":"sell","quantity":5.0,"price_offset":null}])");
  // The event reaches every window, panels included.
  call("open_locator_panel", {{"alwaysOnTop", false}});
  shell_->clear_events();
  call("save_hotkeys", nlohmann::json::parse(R"({"hotkeys":[]})"));
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].targets, ElementsAre("main", "locator-panel"));
  EXPECT_EQ(call("get_hotkeys").payload, "[]");
  auto bad = call("save_hotkeys", nlohmann::json::parse(R"({"hotkeys":[{"key":"F2"}]})"));
  EXPECT_THAT(bad.payload, HasSubstr("missing field `action`"));
  EXPECT_EQ(call("get_hotkeys").payload, "[]");

  EXPECT_TRUE(call("save_theme", {{"theme", "Dark"}}).ok);
  EXPECT_EQ(call("get_ui_settings").payload, R"({"splash_timeout_secs":60,"theme":"Dark","auto_connect_broker":false})");
  EXPECT_TRUE(call("save_theme", {{"theme", "default"}}).ok);
  EXPECT_THAT(call("get_ui_settings").payload, HasSubstr(R"("theme":null)"));
  EXPECT_THAT(config_file(), ::testing::Not(HasSubstr("theme =")));
}

TEST_F(App, MarketDataSettingsKeepTheKeyOutOfTheFile) {
  store_->put_raw(kSiblingApiKeyService, kApiKeyUser, "sibling");
  EXPECT_THAT(call("get_l2_settings").payload, HasSubstr(R"("api_key":"sibling")"));
  nlohmann::json args = {{"remote", "wss://r"},        {"apiKey", "k1"},          {"protocol", "ws"},
                         {"quicUrl", "quic://q"},      {"tunnelQuicUrl", "quic://t"}, {"tunnelIbkrHost", "h:1"},
                         {"brokerTunnel", true},      {"luldEnabled", true},    {"marketDataSource", "broker"}};
  auto saved = call("save_l2_settings", args);
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(call("get_l2_settings").payload,
            R"({"remote":"wss://r","api_key":"k1","protocol":"ws","quic_url":"quic://q","tunnel_quic_url":"quic://t",)"
            R"("tunnel_ibkr_host":"h:1","broker_tunnel":true,"luld_enabled":true,"depth":10,"market_data_source":"broker"})");
  EXPECT_THAT(config_file(), ::testing::Not(HasSubstr("k1")));
  args["apiKey"] = "";
  ASSERT_TRUE(call("save_l2_settings", args).ok);
  EXPECT_THAT(call("get_l2_settings").payload, HasSubstr(R"("api_key":"sibling")"));

  // A store that fails: the rest is saved, and the failure is reported instead of success.
  store_->fail_with(CredentialError::failure("locked"));
  args["apiKey"] = "k2";
  args["remote"] = "wss://r2";
  auto failed = call("save_l2_settings", args);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, "Failed to save API key: Platform secure storage failure: locked");
  store_->fail_with(std::nullopt);
  EXPECT_THAT(call("get_l2_settings").payload, HasSubstr(R"("remote":"wss://r2")"));
}

// The dialog saves back what these loads showed, and an empty key deletes the stored one: a
// secret that cannot be read must fail the load, never come back as "". Nothing stored is "".
TEST_F(App, SettingsLoadsFailRatherThanShowASecretTheyCouldNotRead) {
  EXPECT_THAT(call("get_l2_settings").payload, HasSubstr(R"("api_key":"")"));
  EXPECT_THAT(call("get_config").payload, HasSubstr(R"("username":"","password":"")"));

  const struct {
    const char* name;
    std::function<void()> break_store;
    const char* command;
    const char* error;
  } cases[] = {
      {"locked store, API key", [&] { store_->fail_with(CredentialError::failure("locked")); }, "get_l2_settings",
       "Failed to read API key: Platform secure storage failure: locked"},
      {"locked store, login", [&] { store_->fail_with(CredentialError::failure("locked")); }, "get_config",
       "Failed to load credentials: Platform secure storage failure: locked"},
      {"no store, API key", [&] { store_->fail_with(CredentialError::unreachable("no bus")); }, "get_l2_settings",
       "Failed to read API key: "},
      {"a key that is not text", [&] { store_->put_raw(kL2ApiKeyService, kApiKeyUser, "\xff\xfe"); },
       "get_l2_settings", "Failed to read API key: "},
  };
  for (const auto& c : cases) {
    c.break_store();
    auto r = call(c.command);
    EXPECT_FALSE(r.ok) << c.name << ": " << r.payload;
    EXPECT_THAT(r.payload, ::testing::StartsWith(c.error)) << c.name;
    store_->fail_with(std::nullopt);
  }
}

// Every command that writes config.toml keeps an edit made by hand while the program runs
// before its save replaces the file: the edit is in a copy of its own that the warning names, and
// the command's value is in the file. The same save again, with no edit between, keeps nothing.
TEST_F(App, EveryCommandThatSavesKeepsAHandEditFirst) {
  const struct {
    const char* command;
    nlohmann::json args;
    const char* written;  // in the file after the save
  } writers[] = {
      {"save_order_settings",
       nlohmann::json::parse(R"({"settings":{"default_order_type":"market","default_quantity":7,"default_tif":"DAY",
           "default_price_offset":0,"close_order_type":"limit","close_price_offset":0}})"),
       "default_quantity = 7.0"},
      {"save_l2_settings",
       {{"remote", "wss://saved"}, {"apiKey", "k"}, {"protocol", "ws"}, {"quicUrl", ""}, {"tunnelQuicUrl", ""},
        {"tunnelIbkrHost", ""}, {"brokerTunnel", false}, {"luldEnabled", true}, {"marketDataSource", "remote"}},
       "remote = \"wss://saved\""},
      {"save_config",
       nlohmann::json::parse(R"({"config":{"broker_type":"dxtrade","base_url":"https://saved","username":"",
           "password":"","gateway_address":"","client_id":null,"account_id":"","allow_live":false,
           "auto_connect_broker":false}})"),
       "base_url = \"https://saved\""},
      {"save_hotkeys", nlohmann::json::parse(R"({"hotkeys":[{"key":"F7","action":"buy","quantity":null}]})"),
       "\"F7\""},
      {"save_theme", {{"theme", "Dark"}}, "theme = \"Dark\""},
      {"set_l2_depth", {{"depth", 17u}}, "depth = 17"},
  };
  // The ways a file changes behind the program's back. Those made in place keep the file's inode;
  // the quiet ones also keep its size and put its time back, as a change within the same second
  // (or a copy that keeps the time) leaves it: only the content tells them apart.
  namespace fs = std::filesystem;
  const auto folder = dir_ / "config" / "corvex2";
  const auto file = folder / "config.toml";
  const struct {
    const char* how;
    std::function<std::string(const std::string& written)> edit;  // the new content, from the old
    bool in_place;
  } edits[] = {
      {"a line added in place", [](const std::string& w) { return w + "# kept by hand\n"; }, true},
      {"one byte changed in place, same size and time",
       [](const std::string& w) { return w.substr(0, w.size() - 1) + " "; }, true},
      {"emptied in place", [](const std::string&) { return std::string(); }, true},
      {"replaced by another file renamed over it",
       [](const std::string& w) { return "# written elsewhere\n" + w; }, false},
  };
  ASSERT_TRUE(call("save_theme", {{"theme", "Light"}}).ok);  // a file the program wrote itself
  for (const auto& w : writers) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(w.command) + ", " + e.how);
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      const auto time = fs::last_write_time(file);
      const std::string edit = e.edit(config_file());
      if (e.in_place) {
        testing_support::write_text_file(file, edit);
        fs::last_write_time(file, time);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
      } else {
        testing_support::write_text_file(folder / "elsewhere.toml", edit);
        fs::rename(folder / "elsewhere.toml", file);
      }
      testing::LogCapture log{"corvex2::config"};
      auto saved = call(w.command, w.args);
      ASSERT_TRUE(saved.ok) << saved.payload;
      EXPECT_THAT(config_file(), HasSubstr(w.written));
      fs::path copy;
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("config.toml.edited") &&
            testing_support::read_text_file(entry.path()) == edit)
          copy = entry.path();
      ASSERT_FALSE(copy.empty()) << "the edit was not kept";
      EXPECT_EQ(log.matching(copy.string()).size(), 1u);
      ASSERT_TRUE(call(w.command, w.args).ok);
      EXPECT_EQ(log.matching("Config file").size(), 1u) << "a save of the program's own file kept a copy";
    }
  }
}

TEST_F(App, FailedWriteKeepsTheNewValuesInMemory) {
  // A folder where the file should be: the write fails even for a user who may write anywhere.
  std::filesystem::create_directories(dir_ / "config" / "corvex2" / "config.toml" / "x");
  auto r = call("save_theme", {{"theme", "Blue"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.payload, HasSubstr("Failed to save config: Failed to write config"));
  EXPECT_THAT(call("get_ui_settings").payload, HasSubstr(R"("theme":"Blue")"));
  auto hot = call("save_hotkeys", nlohmann::json::parse(R"({"hotkeys":[]})"));
  EXPECT_THAT(hot.payload, ::testing::StartsWith("Failed to write config"));
  EXPECT_EQ(call("get_hotkeys").payload, "[]");
  EXPECT_TRUE(shell_->events().empty());  // a failed save announces nothing
}

TEST_F(App, PanelsAreCreatedOnceAndOnlyHidden) {
  EXPECT_TRUE(call("close_locator_panel").ok);  // never opened: nothing happens, no event
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(call("open_detached_panel", {{"alwaysOnTop", true}}).ok);
  EXPECT_TRUE(call("open_detached_panel", {{"alwaysOnTop", false}}).ok);
  auto ops = shell_->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create detached-panel"), 1);
  auto w = shell_->window("detached-panel");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->always_on_top);
  EXPECT_EQ(w->spec.title, "Positions & Orders");
  EXPECT_EQ(w->spec.page, "index.html?view=detached");

  EXPECT_FALSE(shell_->request_close("detached-panel"));  // the close button hides it
  EXPECT_FALSE(shell_->window("detached-panel")->visible);
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "detached-panel-closed");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_THAT(events[0].targets, ElementsAre("main", "detached-panel"));

  EXPECT_TRUE(call("open_detached_panel", {{"alwaysOnTop", false}}).ok);
  EXPECT_TRUE(shell_->window("detached-panel")->visible);
  shell_->clear_events();
  EXPECT_TRUE(call("close_detached_panel").ok);
  EXPECT_FALSE(shell_->window("detached-panel")->visible);
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(App, PanelCommandsAnswerTheShellsErrorWhenAWindowOperationFails) {
  struct Case {
    const char* command;
    const char* failing;  // the window operation the shell refuses
    std::vector<std::string> applied;  // what reached the panel before the refusal
  };
  ASSERT_TRUE(call("open_locator_panel", {{"alwaysOnTop", false}}).ok);
  ASSERT_TRUE(call("close_locator_panel").ok);
  for (const auto& c : {
           Case{"open_locator_panel", "show", {}},
           Case{"open_locator_panel", "set_always_on_top", {"show locator-panel"}},
           Case{"open_locator_panel", "focus", {"show locator-panel", "set_always_on_top locator-panel true"}},
           Case{"close_locator_panel", "hide", {}},
       }) {
    auto before = shell_->operations().size();
    shell_->fail_next_operation(c.failing, std::string("the window system refused ") + c.failing);
    auto r = call(c.command, std::string(c.command).starts_with("open") ? nlohmann::json{{"alwaysOnTop", true}}
                                                                         : nlohmann::json::object());
    EXPECT_FALSE(r.ok) << c.failing;
    EXPECT_EQ(r.payload, std::string("the window system refused ") + c.failing);
    auto ops = shell_->operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()), c.applied)
        << c.failing << ": the later operations are not tried";
    (void)call("close_locator_panel");
  }
  // Once the shell has ended every window operation fails with its text.
  auto other = shell::FakeShell::create();
  shell::AppHandle orphan = other->handle();
  other.reset();
  EXPECT_EQ(orphan.hide("locator-panel").error(), shell::kShellEnded);
  EXPECT_EQ(app_.show("never-opened").error(), R"(there is no window "never-opened")");
}

TEST_F(App, ConnectSymbolFailureEmitsStatusWithNormalisedSymbol) {
  *state_->current_depth.lock_blocking() = 5;
  // A start that fails: the tunnel needs a key, and none is stored.
  state_->config.lock_blocking()->l2.protocol = "quic-tunnel";
  auto r = call("connect_symbol", {{"symbol", " \u00a0spy\t"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(*state_->current_depth.lock_blocking(), 10u);
  EXPECT_EQ(*state_->active_symbol.lock_blocking(), "SPY");
  // The status first, then why: shown as the depth status, not only logged.
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "l2-connection-status");
  EXPECT_EQ(events[0].payload, R"({"connected":false,"level":null,"protocol":null,"symbol":"SPY"})");
  EXPECT_EQ(events[1].event, "depth-status");
  EXPECT_EQ(events[1].payload, R"("API key is required for quic-tunnel mode")");
  auto empty = call("connect_symbol", {{"symbol", "   "}});
  EXPECT_EQ(empty.payload, "Symbol cannot be empty");
}

// The close returns at once (the GUI thread must not wait for the order log); the application
// ends once the exit has run, and a second close meanwhile starts nothing more.
TEST_F(App, MainWindowCloseEndsTheApplication) {
  call("open_detached_panel", {{"alwaysOnTop", false}});
  EXPECT_FALSE(shell_->request_close("main"));
  EXPECT_FALSE(shell_->request_close("main"));
  EXPECT_TRUE(corvex::testing::poll_until([&] { return shell_->exit_code().has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(App, DiagLogEscapesControlCharacters) {
  ::testing::internal::CaptureStderr();
  auto r = call("diag_log", {{"msg", "a\nb\x1b[31m"}});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.payload, "null");
  EXPECT_EQ(err, "[JS] a\\nb\\x1b[31m\n");
}

}  // namespace
}  // namespace corvex
