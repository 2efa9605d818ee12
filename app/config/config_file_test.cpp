// Loading the configuration at start-up (own file, older file with the login import, defaults)
// and saving it, with every folder taken from a temporary environment.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <sstream>

#include "app/config/config_file.h"
#include "core/config/core_config.h"
#include "core/config/test_dirs.h"
#include "core/credentials/broker_credentials.h"
#include "core/credentials/memory_store.h"
#include "core/credentials/secret_service_store.h"

namespace corvex {
namespace {

using testing_support::mode_of;
using testing_support::read_text_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text_file;

constexpr const char* kOlderFile = R"(# written by hand
theme = "midnight"
[broker]
broker_type = "ibkr"
base_url = "https://older"
username = "trader"
password = "hunter2"
[account]
id = "ACC-7"
allow_live = true
[tui]
refresh_ms = 250
[[hotkeys]]
key = "Alt+9"
action = "limit_buy"
quantity = 9
[extra]
z = 1
)";

// Captures what the default logger writes while the test runs.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

class ConfigFolders : public ::testing::Test {
 protected:
  ConfigFolders() {
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_DATA_HOME", (dir_ / "data").string())
        .set("APPDATA", (dir_ / "appdata").string());
  }
  std::filesystem::path own_file() const { return dir_ / "config" / "corvex2" / "config.toml"; }
  std::filesystem::path older_file() const { return dir_ / "appdata" / "corvex" / "config.toml"; }

  TempDir dir_;
  ScopedEnv env_;
  MemoryCredentialStore store_;
};

TEST_F(ConfigFolders, FolderAndPathsFollowTheEnvironment) {
  EXPECT_EQ(app_config_dir(), dir_ / "config" / "corvex2");
  EXPECT_EQ(config_path(), own_file());

  env_.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(app_config_dir(), dir_ / "home" / ".config" / "corvex2");

  env_.set("XDG_DATA_HOME", "relative").unset("HOME");
  EXPECT_EQ(app_config_dir(), std::nullopt) << "the data folder must resolve as well";
  EXPECT_EQ(config_path(), std::nullopt);
  EXPECT_EQ(save_config_file(Corvex2Config{}).error(), "Could not determine config directory");
}

TEST_F(ConfigFolders, NothingOnDiskGivesTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_config(store_), Corvex2Config{});
  EXPECT_EQ(load_config(store_).hotkeys.size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "appdata"));
}

TEST_F(ConfigFolders, OwnFileWinsAndTheOlderFileIsNotTouched) {
  write_text_file(own_file(), "[broker]\nbase_url = \"https://own\"\n[l2]\ndepth = 25\n");
  write_text_file(older_file(), kOlderFile);
  const Corvex2Config config = load_config(store_);
  EXPECT_EQ(config.broker.base_url, "https://own");
  EXPECT_EQ(config.l2.depth, 25u);
  EXPECT_EQ(config.orders, OrderConfig{}) << "missing sections take their defaults";
  EXPECT_EQ(config.hotkeys, default_hotkeys());
  EXPECT_EQ(read_text_file(older_file()), kOlderFile);
  EXPECT_EQ(store_.get_raw("corvex", "username"), std::nullopt);
}

TEST_F(ConfigFolders, OlderFileIsImportedOnceWithItsLoginMovedToTheStore) {
  write_text_file(older_file(), kOlderFile);
  const Corvex2Config config = load_config(store_);

  Corvex2Config expected;
  expected.broker = {BrokerType::Ibkr, "https://older", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  expected.account = {"ACC-7", true};
  expected.hotkeys = {{"Alt+9", "limit_buy", 9.0, std::nullopt}};
  expected.theme = "midnight";
  EXPECT_EQ(config, expected);

  EXPECT_EQ(load_broker_credentials(store_).value(), (BrokerLogin{"trader", "hunter2"}));
  const std::string rewritten = read_text_file(older_file());
  EXPECT_EQ(rewritten.find("hunter2"), std::string::npos);
  EXPECT_EQ(rewritten.find("trader"), std::string::npos);
  EXPECT_EQ(rewritten.find("written by hand"), std::string::npos);
  EXPECT_EQ(mode_of(older_file()), 0600u);
  auto older = load_core_config();
  ASSERT_TRUE(older) << older.error().display();
  EXPECT_EQ(older->tui.refresh_ms, 250u) << "the older file keeps its other sections";
  EXPECT_EQ(older->account, expected.account);

  EXPECT_FALSE(std::filesystem::exists(own_file())) << "the own file waits for the first save";

  // The next start imports nothing and still reads the same settings.
  MemoryCredentialStore fresh;
  EXPECT_EQ(load_config(fresh), expected);
  EXPECT_EQ(fresh.get_raw("corvex", "password"), std::nullopt);
  EXPECT_EQ(read_text_file(older_file()), rewritten);
}

TEST_F(ConfigFolders, IncompleteLoginOrRefusingStoreLeavesTheOlderFileAlone) {
  struct Case {
    const char* name;
    const char* login;
    bool store_fails;
  } cases[] = {
      {"empty password", "username = \"trader\"\npassword = \"\"\n", false},
      {"no password", "username = \"trader\"\n", false},
      {"store refuses", "username = \"trader\"\npassword = \"pw\"\n", true},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[broker]\nbase_url = \"https://older\"\n") + c.login;
    write_text_file(older_file(), text);
    MemoryCredentialStore store;
    if (c.store_fails) store.fail_with(CredentialError::failure("locked"));
    const Corvex2Config config = load_config(store);
    EXPECT_EQ(config.broker.base_url, "https://older") << c.name;
    EXPECT_EQ(config.broker.username, std::nullopt) << c.name;
    EXPECT_EQ(config.broker.password, std::nullopt) << c.name;
    EXPECT_EQ(read_text_file(older_file()), text) << c.name;
    EXPECT_EQ(store.get_raw("corvex", "username"), std::nullopt) << c.name;
  }
}

TEST_F(ConfigFolders, UnusableOwnFileFallsBackWarnsAndEveryVersionIsKept) {
  struct Case {
    const char* name;
    std::string text;
    bool older_exists;
    const char* reason;
  } cases[] = {
      {"invalid TOML with an older file", "[broker\n", true, "at line 1"},
      {"no broker table, no older file", "[l2]\ndepth = 20\n", false, "missing field `broker`"},
      {"wrong type", "[broker]\nbase_url = 3\n", false, "invalid type: integer `3`, expected a string"},
      {"a dotted key of 100,000 parts", [] {
         std::string text = "a";
         for (int i = 0; i < 100000; ++i) text += ".a";
         return text + " = 1\n";
       }(), false, "nested deeper than 256 levels at line 1"},
      {"not UTF-8", "[broker]\nbase_url = \"\xff\"\n", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "config");
    std::filesystem::remove_all(dir_ / "appdata");
    write_text_file(own_file(), c.text);
    if (c.older_exists) write_text_file(older_file(), "[broker]\nbase_url = \"https://older\"\n");
    CapturedLog log;
    const Corvex2Config config = load_config(store_);
    EXPECT_EQ(config.broker.base_url, c.older_exists ? "https://older" : "") << c.name;
    EXPECT_EQ(read_text_file(own_file()), c.text) << c.name << ": the bad file stays as it is";

    auto copy = own_file();
    copy += ".invalid";
    EXPECT_EQ(read_text_file(copy), c.text) << c.name;
    EXPECT_EQ(mode_of(copy), 0600u) << c.name;
    const std::string logged = log.text();
    EXPECT_TRUE(logged.starts_with("warning ")) << logged;
    EXPECT_NE(logged.find(own_file().string()), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }

  // Every later broken version is kept as well, each under a name of its own, and the first copy
  // stays as it was; a version already kept is not copied again.
  auto first = own_file();
  first += ".invalid";
  const std::string first_text = "[broker]\nbase_url = \"\xff\"\n";
  auto kept_copies = [&] {
    std::map<std::string, std::string> kept;  // file name -> content
    for (const auto& entry : std::filesystem::directory_iterator(own_file().parent_path()))
      if (entry.path().filename().string().starts_with("config.toml.invalid"))
        kept[entry.path().filename().string()] = read_text_file(entry.path());
    return kept;
  };
  const struct {
    const char* text;
    std::size_t copies_after;
  } later[] = {{"[[[ second edit", 2}, {"[[[ third edit", 3}, {"[[[ second edit", 3}, {"[[[ third edit", 3}};
  for (const auto& version : later) {
    write_text_file(own_file(), version.text);
    CapturedLog log;
    (void)load_config(store_);
    const auto kept = kept_copies();
    EXPECT_EQ(kept.size(), version.copies_after) << version.text;
    EXPECT_EQ(kept.at("config.toml.invalid"), first_text);
    const std::string logged = log.text();
    // The warning names the copy that holds this version.
    std::string named;
    for (const auto& [name, content] : kept)
      if (content == version.text && logged.find((own_file().parent_path() / name).string()) != std::string::npos)
        named = name;
    EXPECT_TRUE(named.starts_with("config.toml.invalid-")) << logged;
    EXPECT_EQ(mode_of(own_file().parent_path() / named), 0600u);
  }
}

TEST_F(ConfigFolders, SaveCreatesThePrivateFolderAndWritesTheRecord) {
  Corvex2Config config;
  config.l2.protocol = "ws";
  config.orders.default_tif = "";
  ASSERT_TRUE(save_config_file(config));
  EXPECT_EQ(mode_of(own_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(own_file()), 0600u);
  const std::string first = read_text_file(own_file());
  EXPECT_EQ(first, write_app_config(config).value());
  ASSERT_TRUE(save_config_file(config));
  EXPECT_EQ(read_text_file(own_file()), first) << "saving twice writes identical text";
  EXPECT_EQ(load_config(store_), config);
}

TEST_F(ConfigFolders, SaveErrorTexts) {
  Corvex2Config unwritable;
  unwritable.ui.splash_timeout_secs = ~0ull;
  auto serialize = save_config_file(unwritable);
  ASSERT_FALSE(serialize);
  EXPECT_TRUE(serialize.error().starts_with("Failed to serialize config: ")) << serialize.error();
  EXPECT_FALSE(std::filesystem::exists(own_file()));

  std::filesystem::create_directories(own_file());  // something the file cannot replace
  auto write = save_config_file(Corvex2Config{});
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("Failed to write config: ")) << write.error();

  write_text_file(dir_ / "plain-file", "x");
  env_.set("XDG_CONFIG_HOME", (dir_ / "plain-file").string());
  EXPECT_EQ(save_config_file(Corvex2Config{}).error(), "Failed to create config dir: Not a directory");
}

TEST_F(ConfigFolders, ImportLandsInTheSecretService) {
  const char* flag = std::getenv("CORVEX_KEYRING_TEST");
  if (flag == nullptr || std::string_view(flag) != "1")
    GTEST_SKIP() << "needs a private Secret Service: run through core/credentials/run_with_keyring.sh";
  SecretServiceStore keyring;
  for (const char* user : {"username", "password"})
    (void)keyring.delete_secret(*open_credential_entry("corvex", user));
  write_text_file(older_file(), kOlderFile);
  EXPECT_EQ(load_config(keyring).broker.base_url, "https://older");
  EXPECT_EQ(load_broker_credentials(keyring).value(), (BrokerLogin{"trader", "hunter2"}));
  EXPECT_EQ(read_text_file(older_file()).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace corvex
