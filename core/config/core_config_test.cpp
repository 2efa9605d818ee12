// The older core configuration file: its path, loading with its error texts, and saving.
#include <gtest/gtest.h>

#include "core/config/core_config.h"
#include "core/config/test_dirs.h"

namespace corvex {
namespace {

using testing_support::mode_of;
using testing_support::read_text_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text_file;

// Each case sets or unsets all three variables in a fresh ScopedEnv, so no case leaks into the
// next. The expected paths follow the order APPDATA, then an absolute XDG_CONFIG_HOME, then
// HOME/.config.
TEST(CoreConfigPath, FollowsAppdataThenTheConfigHome) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> appdata, config_home, home;
    std::optional<std::string> expected;  // nothing: the APPDATA error
  } cases[] = {
      {"APPDATA wins", "/a", "/c", "/h", "/a/corvex/config.toml"},
      {"empty APPDATA is ignored", "", "/c", "/h", "/c/corvex/config.toml"},
      {"relative config home is ignored", std::nullopt, "rel", "/h", "/h/.config/corvex/config.toml"},
      {"invalid UTF-8 in APPDATA", "/a\xff", "/c", "/h", std::nullopt},
      {"nothing usable", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    c.appdata ? env.set("APPDATA", *c.appdata) : env.unset("APPDATA");
    c.config_home ? env.set("XDG_CONFIG_HOME", *c.config_home) : env.unset("XDG_CONFIG_HOME");
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    auto path = core_config_path();
    if (c.expected) {
      ASSERT_TRUE(path) << c.name;
      EXPECT_EQ(path->string(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(path) << c.name;
      EXPECT_EQ(path.error().display(), "config error: Cannot determine APPDATA directory") << c.name;
      // In the error cases, load and save must fail with exactly the error the path lookup gave,
      // before any file is touched.
      EXPECT_EQ(load_core_config().error(), path.error()) << c.name;
      EXPECT_EQ(save_core_config(Config{}).error(), path.error()) << c.name;
    }
  }
}

// APPDATA points at a temporary folder, so every test here reads and writes under it. file() is
// the path that core_config_path() then yields.
class CoreConfigFile : public ::testing::Test {
 protected:
  CoreConfigFile() { env_.set("APPDATA", dir_.path().string()); }
  std::filesystem::path file() const { return dir_ / "corvex" / "config.toml"; }
  TempDir dir_;
  ScopedEnv env_;
};

// The failures are checked in the order load_core_config meets them: no file, a parse error from a
// missing [broker], invalid UTF-8, and a folder in the file's place.
TEST_F(CoreConfigFile, LoadErrorsNameThePath) {
  const std::string p = file().string();
  EXPECT_EQ(load_core_config().error().message(), "Config file not found: " + p + ". Copy config.example.toml to " + p);

  write_text_file(file(), "[tui]\nrefresh_ms = 5\n");
  EXPECT_EQ(load_core_config().error().message(),
            "Failed to parse " + p + ": missing field `broker` at line 1, column 1");

  write_text_file(file(), "[broker]\nbase_url = \"\xff\"\n");
  auto bad_utf8 = load_core_config();
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().message().starts_with("Failed to read " + p + ": ")) << bad_utf8.error().message();

  // A folder with the file's name passes path_exists, but the read refuses it because it is not a
  // regular file.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  auto is_dir = load_core_config();
  ASSERT_FALSE(is_dir);
  EXPECT_TRUE(is_dir.error().message().starts_with("Failed to read " + p + ": ")) << is_dir.error().message();
}

// This is a round trip through load and save. The login is read in but not written, and the
// comment and the unknown [plugins] table are lost. The integer quantity comes back as a float,
// and the file gets mode 0600.
TEST_F(CoreConfigFile, SaveDropsTheLoginCommentsAndUnknownKeysButKeepsEverythingElse) {
  write_text_file(file(), R"(# my settings
theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "https://broker"
gateway_address = "127.0.0.1:7497"
client_id = 7
username = "trader"
password = "hunter2"
[account]
id = "ACC"
allow_live = true
[tui]
refresh_ms = 250
debug_log = "/tmp/d.log"
[[hotkeys]]
key = "Alt+9"
action = "limit_buy"
quantity = 3
[plugins]
x = 1
)");
  auto loaded = load_core_config();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->broker.username, "trader");
  ASSERT_TRUE(save_core_config(*loaded, file().string()));

  EXPECT_EQ(read_text_file(file()), R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = "https://broker"
gateway_address = "127.0.0.1:7497"
client_id = 7

[account]
id = "ACC"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "/tmp/d.log"

[[hotkeys]]
key = "Alt+9"
action = "limit_buy"
quantity = 3.0
)");
  EXPECT_EQ(mode_of(file()), 0600u);

  // The reloaded record equals the loaded one with only the login cleared, so nothing else was
  // lost.
  auto again = load_core_config();
  ASSERT_TRUE(again);
  Config expected = *loaded;
  expected.broker.username.reset();
  expected.broker.password.reset();
  EXPECT_EQ(*again, expected);
}

// An emptied list must be written as hotkeys = [] so that it reads back empty instead of as the
// six defaults. Missing parent folders are created with mode 0700.
TEST_F(CoreConfigFile, EmptyHotkeyListSurvivesAndMissingFolderIsCreated) {
  Config config;
  config.hotkeys.clear();
  const auto target = dir_ / "new" / "nested" / "config.toml";
  ASSERT_TRUE(save_core_config(config, target.string()));
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  EXPECT_EQ(read_text_file(target),
            "hotkeys = []\n\n[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"\"\n\n[account]\nallow_live = false\n\n"
            "[tui]\nrefresh_ms = 100\n");
  auto back = parse_core_config(read_text_file(target));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->hotkeys.empty());
}

// Three save failures, one per step: a file where a folder must be made, a folder where the file
// must go, and a record that cannot be serialized.
TEST_F(CoreConfigFile, SaveErrorsNameTheFolderOrTheFile) {
  write_text_file(dir_ / "blocker", "not a folder");
  const auto under_file = dir_ / "blocker" / "sub" / "config.toml";
  auto no_dir = save_core_config(Config{}, under_file.string());
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(),
            "Failed to create config directory " + (dir_ / "blocker" / "sub").string() + ": Not a directory");

  std::filesystem::create_directories(file());  // the target is a folder
  auto no_file = save_core_config(Config{});
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().message().starts_with("Failed to write " + file().string() + ": "))
      << no_file.error().message();

  Config huge;
  // ~0ull is beyond what a TOML integer can hold, so serialization fails. The last check confirms
  // that no file was created.
  huge.tui.refresh_ms = ~0ull;
  auto no_text = save_core_config(huge, (dir_ / "x.toml").string());
  ASSERT_FALSE(no_text);
  EXPECT_TRUE(no_text.error().message().starts_with("Failed to serialize config: ")) << no_text.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.toml"));
}

}  // namespace
}  // namespace corvex
