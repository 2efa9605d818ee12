// Loading the configuration at start-up (own file, older file with the login import, defaults)
// and saving it, with every folder taken from a temporary environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/config/config_file.h"
#include "core/config/core_config.h"
#include "core/config/test_dirs.h"
#include "core/credentials/broker_credentials.h"
#include "core/credentials/memory_store.h"
#include "core/credentials/secret_service_store.h"
#include "testing/log_capture.h"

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

// What the configuration code logs while the test runs, a line each ("warning ...").
class CapturedLog {
 public:
  std::string text() const {
    std::string out;
    for (const auto& line : capture_.lines()) out += line + "\n";
    return out;
  }

 private:
  testing::LogCapture capture_{"corvex2::config"};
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
       }(), false, "nested deeper than 255 levels at line 1"},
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

// Whatever a hand-edited file holds, the start-up either reads it or keeps it aside with one
// warning and goes on with the defaults; nothing in it may crash the reader or be refused while
// valid.
TEST_F(ConfigFolders, AnyContentLoadsOrIsKeptWithAWarning) {
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  const std::string full = write_app_config([] {
                             Corvex2Config c;
                             c.broker.base_url = "https://own";
                             return c;
                           }())
                               .value();
  std::string empty_tables;
  for (int i = 0; i < 200; ++i) empty_tables += "k" + std::to_string(i) + " = {}\n";
  const struct {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"empty inline tables before a key of 100,000 parts",
       "[broker]\nbase_url = \"https://own\"\nx = [{}]\nk = 1\n" + ("a" + repeat(".a", 99999) + " = 1\n"), false},
      {"a full file followed by 200 empty inline tables", full + empty_tables, true},
      {"arrays of inline tables within the limit",
       "[broker]\nbase_url = \"https://own\"\nx = " + repeat("[{y = ", 127) + "1" + repeat("}]", 127) + "\n", true},
      {"arrays of inline tables past the limit",
       "[broker]\nbase_url = \"https://own\"\nx = " + repeat("[{y = ", 2000) + "1" + repeat("}]", 2000) + "\n",
       false},
      {"a key of 100,000 parts", "[broker]\nbase_url = \"https://own\"\n" + ("a" + repeat(".a", 99999) + " = 1\n"),
       false},
      {"empty inline tables and arrays everywhere",
       "t = {}\nu = [{}, [], [[{}]]]\n[broker]\nbase_url = \"https://own\"\nv = { w = {}, x = [{}] }\n", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "config");
    write_text_file(own_file(), c.text);
    CapturedLog log;
    const Corvex2Config config = load_config(store_);
    const std::string logged = log.text();
    auto copy = own_file();
    copy += ".invalid";
    if (c.loads) {
      EXPECT_EQ(config.broker.base_url, "https://own") << c.name;
      EXPECT_EQ(logged, "") << c.name;
      EXPECT_FALSE(std::filesystem::exists(copy)) << c.name;
    } else {
      EXPECT_EQ(config, Corvex2Config{}) << c.name;
      EXPECT_EQ(read_text_file(copy), c.text) << c.name;
      EXPECT_NE(logged.find("nested deeper than 255 levels"), std::string::npos) << c.name << ": " << logged;
      EXPECT_NE(logged.find(copy.string()), std::string::npos) << c.name << ": " << logged;
    }
    EXPECT_EQ(read_text_file(own_file()), c.text) << c.name;
  }
}

// Files kept aside, by name: "config.toml.edited" -> content.
std::map<std::string, std::string> copies_of(const std::filesystem::path& own, std::string_view prefix) {
  std::map<std::string, std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(own.parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) kept[entry.path().filename().string()] = read_text_file(entry.path());
  return kept;
}

// A file changed by hand while the program runs is kept before the next save replaces it; the
// save after that has nothing new to keep. The same goes for a file created while it runs.
TEST_F(ConfigFolders, AHandEditIsKeptBeforeASaveReplacesIt) {
  const std::string loaded = "[broker]\nbase_url = \"https://own\"\n";
  write_text_file(own_file(), loaded);
  Corvex2Config config = load_config(store_);
  ASSERT_EQ(config.broker.base_url, "https://own");

  struct Step {
    const char* name;
    std::optional<std::string> edit;  // written by hand before the save; nothing: the file removed
    const char* copy;                 // the copy that must hold the edit, nullptr: no copy, no warning
  };
  const std::string first_edit = "[broker]\nbase_url = \"https://edited\"\n";
  const Step steps[] = {
      {"no edit since the start", loaded, nullptr},
      {"an edit", first_edit, "config.toml.edited"},
      {"no edit since that save", std::nullopt, nullptr},  // the file as the save left it
      {"a second edit", "# mine\n", "config.toml.edited-"},
      {"the first edit again, kept already", first_edit, "config.toml.edited"},
      {"the file removed", std::string(), nullptr},
  };
  for (const auto& step : steps) {
    if (step.edit && step.edit->empty())
      std::filesystem::remove(own_file());
    else if (step.edit && *step.edit != read_text_file(own_file()))
      write_text_file(own_file(), *step.edit);
    config.l2.depth += 1;  // every save writes something new
    CapturedLog log;
    const auto saved = save_config_file(config);
    ASSERT_TRUE(saved) << step.name;
    const std::string logged = log.text();
    EXPECT_EQ(read_text_file(own_file()), write_app_config(config).value()) << step.name;
    EXPECT_EQ(mode_of(own_file()), 0600u) << step.name;
    if (step.copy == nullptr) {
      EXPECT_EQ(logged, "") << step.name;
      EXPECT_EQ(saved->kept, std::nullopt) << step.name;
      continue;
    }
    std::string named;
    for (const auto& [name, content] : copies_of(own_file(), "config.toml.edited"))
      if (content == *step.edit && name.starts_with(step.copy)) named = name;
    ASSERT_FALSE(named.empty()) << step.name;
    EXPECT_TRUE(logged.starts_with("warning ")) << logged;
    EXPECT_NE(logged.find((own_file().parent_path() / named).string()), std::string::npos) << step.name << ": " << logged;
    // The save says so in plain words, for the screen: the file, that it was edited outside the
    // program, and where the user's version is.
    EXPECT_EQ(saved->kept, "The settings file " + own_file().string() +
                               " was edited outside the program: your version is kept as " +
                               (own_file().parent_path() / named).string() + " and the settings saved from the program")
        << step.name;
    EXPECT_NE(logged.find("changed on disk"), std::string::npos) << logged;
    EXPECT_EQ(mode_of(own_file().parent_path() / named), 0600u);
  }
  EXPECT_EQ(copies_of(own_file(), "config.toml.edited").size(), 2u);

  // A file that appears while the program runs (none was there at the start) is kept as well.
  std::filesystem::remove_all(dir_ / "config");
  config = load_config(store_);
  write_text_file(own_file(), "# created by hand\n");
  ASSERT_TRUE(save_config_file(config));
  EXPECT_EQ(copies_of(own_file(), "config.toml.edited"), (std::map<std::string, std::string>{{"config.toml.edited", "# created by hand\n"}}));
}

// Runs load_config on a thread of its own and gives up waiting after a generous bound, so that a
// start that hangs fails the test instead of the whole run. `release` unblocks a hung start.
std::optional<Corvex2Config> load_within_bound(CredentialStore& store, const std::function<void()>& release) {
  auto done = std::make_shared<std::promise<Corvex2Config>>();
  auto future = done->get_future();
  std::thread loader([done, &store] { done->set_value(load_config(store)); });
  const bool in_time = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) release();
  loader.join();
  if (!in_time) return std::nullopt;
  return future.get();
}

// A config file that is not a regular file of a sane size is passed over at once, with the warning
// and the defaults. The next save replaces only a regular file of the user's: a file too large to
// read is moved aside first, while a FIFO or a link stays where it is, nothing is written through
// it, and the save fails saying what is there and what to do.
TEST_F(ConfigFolders, OnlyARegularFileOfASaneSizeIsReadAndOnlyARegularFileIsReplaced) {
  const std::filesystem::path decoy = dir_ / "elsewhere" / "decoy.toml";
  const std::string decoy_text = "not a configuration [[[\n";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* load_reason;  // in the warning at the start
    std::string save_says;    // in the save's error, or in its warning when it succeeds
    bool saved;
    const char* kept;  // a copy in the folder holding what was there, nullptr: none
  } cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file", "is a FIFO", false, nullptr},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file", "is a symbolic link to /dev/zero", false, nullptr},
      {"a 200 MB file",
       [](const std::filesystem::path& p) {
         write_text_file(p, "[broker]\n");
         std::filesystem::resize_file(p, 200u << 20);  // sparse
       },
       "larger than 1048576 bytes", "moved it to " + (dir_ / "config" / "corvex2" / "config.toml.invalid").string(),
       true, "config.toml.invalid"},
      {"a link to an unusable file outside the folder",
       [&](const std::filesystem::path& p) {
         write_text_file(decoy, decoy_text);
         std::filesystem::create_symlink(decoy, p);
       },
       "saved a copy as", "is a symbolic link to " + decoy.string(), false, "config.toml.invalid"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / "config");
    std::filesystem::remove_all(dir_ / "elsewhere");
    std::filesystem::create_directories(own_file().parent_path());
    c.make(own_file());
    const auto type_before = std::filesystem::symlink_status(own_file()).type();
    std::optional<Corvex2Config> config;
    {
      CapturedLog log;
      config = load_within_bound(store_, [&] {
        // Lets a start stuck on the FIFO go on, so that the failure is reported.
        const int fd = ::open(own_file().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      });
      ASSERT_TRUE(config) << c.name << ": the start did not finish";
      EXPECT_EQ(*config, Corvex2Config{}) << c.name;
      const std::string logged = log.text();
      EXPECT_TRUE(logged.starts_with("warning Config file " + own_file().string())) << c.name << ": " << logged;
      EXPECT_NE(logged.find(c.load_reason), std::string::npos) << c.name << ": " << logged;
    }

    config->l2.depth = 17;
    CapturedLog log;
    auto saved = save_config_file(*config);
    ASSERT_EQ(saved.has_value(), c.saved) << c.name << (saved ? std::string() : ": " + saved.error());
    if (c.saved) {
      const std::string logged = log.text();
      EXPECT_NE(logged.find(own_file().string()), std::string::npos) << c.name << ": " << logged;
      EXPECT_NE(logged.find(c.save_says), std::string::npos) << c.name << ": " << logged;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(own_file()))) << c.name;
      EXPECT_EQ(read_text_file(own_file()), write_app_config(*config).value()) << c.name;
    } else {
      EXPECT_TRUE(saved.error().starts_with("Failed to write config: " + own_file().string())) << saved.error();
      EXPECT_NE(saved.error().find(c.save_says), std::string::npos) << c.name << ": " << saved.error();
      EXPECT_EQ(std::filesystem::symlink_status(own_file()).type(), type_before) << c.name << ": it stays as it was";
    }
    if (std::filesystem::exists(decoy)) {
      EXPECT_EQ(read_text_file(decoy), decoy_text) << c.name << ": the decoy was written";
    }
    if (c.kept) {
      const auto copy = own_file().parent_path() / c.kept;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy))) << c.name;
      if (std::filesystem::exists(decoy)) {
        EXPECT_EQ(read_text_file(copy), decoy_text) << c.name;
      } else {  // moved aside whole, not read
        EXPECT_EQ(std::filesystem::file_size(copy), 200u << 20) << c.name;
      }
    }
  }
}

// A file that must be kept before it is replaced (one that could not be used at the start, or one
// changed by hand since) is replaced only once its copy exists: when the copy cannot be written (a
// full disk), the file stays as it is and the save says why.
TEST_F(ConfigFolders, AFileIsReplacedOnlyOnceItsCopyExists) {
  const std::string broken = "[broker\n";  // the user's, half edited
  std::filesystem::create_directories(own_file().parent_path());
  write_text_file(own_file(), broken);
  // Every new file in the folder fails to be written, as on a full disk: the copy at the start
  // cannot be made either.
  auto with_full_disk = [&](const std::function<void()>& what) {
    testing_support::FileSizeLimit full(0);
    what();
  };
  Corvex2Config config;
  std::string load_log;
  with_full_disk([&] {
    CapturedLog log;
    config = load_config(store_);
    load_log = log.text();
  });
  EXPECT_NE(load_log.find("could not save a copy"), std::string::npos) << load_log;
  config.l2.depth = 21;
  std::expected<ConfigSaved, std::string> saved;
  with_full_disk([&] { saved = save_config_file(config); });
  ASSERT_FALSE(saved) << "the file was replaced with no copy of it";
  EXPECT_TRUE(saved.error().starts_with("Failed to write config: " + own_file().string() + " could not save a copy as"))
      << saved.error();
  EXPECT_NE(saved.error().find("it is left as it is"), std::string::npos) << saved.error();
  EXPECT_EQ(read_text_file(own_file()), broken);
  EXPECT_TRUE(copies_of(own_file(), "config.toml.").empty());

  // Once the disk has room again, the copy is made and only then is the file replaced.
  ASSERT_TRUE(save_config_file(config));
  EXPECT_EQ(read_text_file(own_file()), write_app_config(config).value());
  const auto copies = copies_of(own_file(), "config.toml.");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second, broken);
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
