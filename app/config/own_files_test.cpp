// Every file the program writes, against everything a user (or another program) may have left at
// its name: a regular file, a link to a file, a link to nothing, a folder, a FIFO, another user's
// file, and junk. Whatever is there, nothing is written through it, the trader is told what was
// found (in the failing command's text, a warning, the order log's status or a line on standard
// error), and what was there is kept: as it was, or under a name of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/config/config_file.h"
#include "app/order_log/order_log.h"
#include "app/order_log/order_log_test_support.h"
#include "core/config/core_config.h"
#include "core/config/test_dirs.h"
#include "core/credentials/memory_store.h"
#include "core/dxtrade/vor_log.h"
#include "depthfeed/known_servers.h"
#include "testing/log_capture.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using testing_support::read_text_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text_file;

constexpr uid_t kOtherUser = 65534;
const std::string kTheirs = "the user's own bytes, not to be touched\n";
const std::string kJunk = std::string("\x01\x02 junk [[[ \xff\xfe not what the program wrote\n", 40);
constexpr const char* kFingerprint =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

enum class State { regular, link_to_file, link_to_nothing, folder, fifo, other_users, junk };

const char* name_of(State s) {
  switch (s) {
    case State::regular: return "a regular file";
    case State::link_to_file: return "a link to a file";
    case State::link_to_nothing: return "a link to nothing";
    case State::folder: return "a folder";
    case State::fifo: return "a FIFO";
    case State::other_users: return "another user's file";
    case State::junk: return "junk";
  }
  return "?";
}

// The words the trader must be shown for each state (the junk words belong to each file).
const char* says(State s) {
  switch (s) {
    case State::link_to_file: return "is a symbolic link to";
    case State::link_to_nothing: return "which does not exist";
    case State::folder: return "is a folder";
    case State::fifo: return "is a FIFO";
    case State::other_users: return "belongs to user 65534";
    default: return "";
  }
}

// One file the program writes: where it lives, what a good one holds, how the program is made to
// write it, and what must hold afterwards.
struct Written {
  std::string name;
  std::function<std::filesystem::path(const TempDir&)> path;
  std::function<void(const std::filesystem::path&)> make_regular;
  // Runs the program's own write; gives everything the trader was told on the way.
  std::function<std::string(const TempDir&)> write;
  // The words of the status for junk, and where the junk must be afterwards (a name in the same
  // folder; the file's own name when it stays where it was).
  const char* junk_says;
  const char* junk_kept_as;
  // What a regular file holds after the write (checked for the regular state).
  std::function<void(const TempDir&, const std::filesystem::path&)> check_written;
  // Some things are never read: the words only come when the program writes or reads the file.
  // States whose file the program does not touch at all (it cannot be read, so there is nothing
  // to write) say nothing; all others must.
  std::function<bool(State)> told = [](State) { return true; };
  // The words of the status for a state, where the file has words of its own.
  std::function<std::string(State)> words = [](State s) { return std::string(says(s)); };
  // What must hold afterwards in every state.
  std::function<void(const TempDir&)> always = [](const TempDir&) {};
};

// The state at `path`, made as the user (or another program) would have left it.
void make_state(State s, const TempDir& dir, const std::filesystem::path& path, const Written& w) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_directories(dir / "outside");
  switch (s) {
    case State::regular: w.make_regular(path); break;
    case State::link_to_file:
      w.make_regular(dir / "outside" / "target");
      std::filesystem::create_symlink(dir / "outside" / "target", path);
      break;
    case State::link_to_nothing: std::filesystem::create_symlink(dir / "outside" / "missing", path); break;
    case State::folder:
      std::filesystem::create_directory(path);
      write_text_file(path / "inside", kTheirs);
      break;
    case State::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case State::other_users:
      w.make_regular(path);
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
      break;
    case State::junk: write_text_file(path, kJunk); break;
  }
}

// What is at the path, for the check that it stayed as it was.
struct Snapshot {
  std::filesystem::file_type type;
  std::string content;  // a regular file's bytes, a link's target, a folder's file "inside"
  uid_t owner = 0;
};

Snapshot snapshot(const std::filesystem::path& p) {
  Snapshot s{std::filesystem::symlink_status(p).type(), "", 0};
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) s.owner = st.st_uid;
  if (s.type == std::filesystem::file_type::symlink) s.content = std::filesystem::read_symlink(p).string();
  if (s.type == std::filesystem::file_type::regular) s.content = read_text_file(p);
  if (s.type == std::filesystem::file_type::directory) s.content = read_text_file(p / "inside");
  return s;
}

// Runs `what` with a bound: a write that waits on a FIFO fails the test instead of hanging it.
std::string bounded(const std::function<std::string()>& what, const std::filesystem::path& fifo) {
  auto done = std::async(std::launch::async, what);
  if (done.wait_for(corvex::testing::scaled(std::chrono::milliseconds(30000))) == std::future_status::ready)
    return done.get();
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // lets a stuck open go on
  if (fd >= 0) ::close(fd);
  ADD_FAILURE() << "the write waited on what is at " << fifo;
  return done.get();
}

std::string config_log_of(const std::function<std::string()>& what) {
  testing::LogCapture log("corvex2::config");
  std::string said = what();
  for (const auto& line : log.lines()) said += "\n" + line;
  return said;
}

// The order log's writer, handed one order: what it showed, once it has either written the row
// or shown why not; then the cause is taken away (as the trader would) so that the writer ends.
std::string order_log_write(const std::filesystem::path& db, const std::function<void()>& put_right) {
  testing_support::StatusLog statuses;
  OrderLogOptions options;
  options.error_after = 0ms;
  options.first_retry = 10ms;
  options.longest_retry = 50ms;
  options.on_status = statuses.sink();
  testing_support::CapturedStderr err;
  auto logger = start_order_logger(db, options);
  if (!logger) return "start failed: " + logger.error();
  const Order o = testing_support::make_order("own-1", 1);
  send_orders_to_log(logger->tx, "ACC", std::span<const Order>(&o, 1));
  (void)corvex::testing::poll_until(
      [&] { return logger->progress->settled.load() == 1 || statuses.wait_for([](const auto& s) { return !s.ok; }, 0ms); },
      10s, 5ms);
  std::string said;
  for (const auto& s : statuses.seen()) said += s.error + "\n" + s.kept + "\n";
  put_right();
  EXPECT_TRUE(shutdown_order_logger(*logger, 20s)) << "the row was never written";
  EXPECT_EQ(logger->progress->lost.load(), 0u) << "the row was lost";
  return said + err.text();
}

class OwnFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string()).set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("HOME", dir_.path().string()).set("APPDATA", (dir_ / "appdata").string());
    store_ = std::make_shared<MemoryCredentialStore>();
  }
  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<MemoryCredentialStore> store_;
};

TEST_F(OwnFiles, NothingIsWrittenThroughAnythingButTheUsersOwnRegularFile) {
  const auto own = [](const TempDir& d) { return d / "config" / "corvex2"; };
  const std::string older_with_login =
      "# the user's notes\n[broker]\nbase_url = \"https://older\"\nusername = \"u\"\npassword = \"p\"\n";
  std::vector<Written> written;
  written.push_back({
      "config.toml",
      [&](const TempDir& d) { return own(d) / "config.toml"; },
      [](const std::filesystem::path& p) { write_text_file(p, "[broker]\nbase_url = \"https://own\"\n"); },
      [&](const TempDir&) {
        return config_log_of([&] {
          Corvex2Config config = load_config(*store_);
          config.l2.depth = 17;
          auto saved = save_config_file(config);
          return saved ? std::string() : saved.error();
        });
      },
      "saved a copy as", "config.toml.invalid",
      [](const TempDir&, const std::filesystem::path& p) { EXPECT_NE(read_text_file(p).find("depth = 17"), std::string::npos); },
  });
  written.push_back({
      "the older configuration file (its login moved to the credential store)",
      [](const TempDir& d) { return d / "appdata" / "corvex" / "config.toml"; },
      [&](const std::filesystem::path& p) { write_text_file(p, older_with_login); },
      [&](const TempDir&) {
        return config_log_of([&] {
          (void)load_config(*store_);
          return std::string();
        });
      },
      "", "config.toml",
      [](const TempDir&, const std::filesystem::path& p) {
        EXPECT_EQ(read_text_file(p).find("password"), std::string::npos) << "the login stayed in plain text";
      },
      // Only a file that can be read holds a login to move; nothing is written otherwise.
      [](State s) { return s == State::link_to_file || s == State::other_users; },
  });
  written.push_back({
      "known_servers",
      [&](const TempDir& d) { return own(d) / "known_servers"; },
      [](const std::filesystem::path& p) { write_text_file(p, "# servers met before\n"); },
      [](const TempDir& d) {
        auto recorded = record_known_server(d / "config" / "corvex2" / "known_servers", "l2.example.com", 4433, kFingerprint);
        return recorded ? std::string() : recorded.error();
      },
      // Every line of the file is the user's and is kept, junk included.
      "", "known_servers",
      [](const TempDir&, const std::filesystem::path& p) {
        EXPECT_NE(read_text_file(p).find("l2.example.com 4433"), std::string::npos);
      },
      // Junk is only lines it keeps; it says nothing of them.
      [](State s) { return s != State::junk; },
      // The file is a trust store: it says so in words of its own.
      [](State s) -> std::string {
        switch (s) {
          case State::link_to_file:
          case State::link_to_nothing: return "is not trusted: it is a symbolic link. Put the file itself in its place";
          case State::folder:
          case State::fifo: return "cannot be read: it is not a file";
          case State::other_users: return "is not trusted: it belongs to user 65534";
          default: return "";
        }
      },
  });
  for (const char* journal : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = std::string("orders.db") + journal;
    written.push_back({
        name,
        [&, name](const TempDir& d) { return own(d) / name; },
        [name](const std::filesystem::path& p) {
          // The database: a log with a row; a journal file: the program's own, left by SQLite.
          const auto db = p.parent_path() / "orders.db";
          testing_support::log_batches(db, {{"ACC", {testing_support::make_order("before", 1)}}});
          if (name != "orders.db") write_text_file(p, "");
        },
        [&, name](const TempDir& d) {
          const auto at = own(d) / name;
          return order_log_write(own(d) / "orders.db", [at, name] {
            // The trader takes away what is not the program's: the log goes on in a file of its own.
            const auto type = std::filesystem::symlink_status(at).type();
            const bool ours = type == std::filesystem::file_type::regular && snapshot(at).owner == ::geteuid();
            if (ours) return;
            std::error_code ec;
            std::filesystem::rename(at, at.string() + ".taken-away", ec);
          });
        },
        // A journal file is SQLite's own: junk in it is SQLite's to discard, and the log goes on.
        journal[0] == '\0' ? "is kept as" : "", journal[0] == '\0' ? "orders.db.invalid" : "",
        [](const TempDir& d, const std::filesystem::path&) {
          auto conn = testing_support::open_for_test(d / "config" / "corvex2" / "orders.db");
          EXPECT_EQ(testing_support::rows_of(conn.get(), "SELECT count(*) FROM orders WHERE order_id = 'own-1'")[0][0], "1");
        },
    });
  }
  written.push_back({
      "vor_debug.log (the diagnostic log)",
      [](const TempDir& d) { return d / "appdata" / "corvex" / "vor_debug.log"; },
      [](const std::filesystem::path& p) { write_text_file(p, "[earlier] line\n"); },
      [](const TempDir& d) {
        testing_support::CapturedStderr err;
        dxtrade::set_vor_log_path_for_tests(d / "appdata" / "corvex" / "vor_debug.log");
        dxtrade::vor_log("a diagnostic line");
        dxtrade::set_vor_log_path_for_tests(std::nullopt);
        return err.text();
      },
      // A log is appended to: junk before it stays, the line goes after it.
      "", "vor_debug.log",
      [](const TempDir&, const std::filesystem::path& p) {
        EXPECT_NE(read_text_file(p).find("a diagnostic line"), std::string::npos);
      },
      [](State s) { return s != State::junk; },
  });
  written.push_back({
      "a copy kept of config.toml (config.toml.invalid)",
      [&](const TempDir& d) { return own(d) / "config.toml.invalid"; },
      [](const std::filesystem::path& p) { write_text_file(p, "[broker]\nbase_url = \"https://an-earlier-copy\"\n"); },
      [&](const TempDir& d) {
        write_text_file(own(d) / "config.toml", "[[[ unusable\n");
        return config_log_of([&] {
          (void)load_config(*store_);
          return std::string();
        });
      },
      "", "config.toml.invalid",
      [](const TempDir&, const std::filesystem::path&) {},
      // Whatever holds its name, the copy is made under another, and says which.
      [](State) { return false; },
      [](State) { return std::string(); },
      [&](const TempDir& d) {
        bool copied = false;
        for (const auto& e : std::filesystem::directory_iterator(own(d))) {
          const std::string n = e.path().filename().string();
          copied = copied || (n.starts_with("config.toml.invalid-") &&
                              std::filesystem::is_regular_file(std::filesystem::symlink_status(e.path())) &&
                              read_text_file(e.path()) == "[[[ unusable\n");
        }
        EXPECT_TRUE(copied) << "the unusable file was not kept under a name of its own";
      },
  });

  for (const auto& w : written) {
    for (State s : {State::regular, State::link_to_file, State::link_to_nothing, State::folder, State::fifo,
                    State::other_users, State::junk}) {
      if (s == State::other_users && ::geteuid() != 0) continue;  // only root can give a file away
      const std::string where = w.name + " as " + name_of(s);
      SCOPED_TRACE(where);
      TempDir dir;
      env_.set("XDG_CONFIG_HOME", (dir / "config").string()).set("APPDATA", (dir / "appdata").string());
      const auto path = w.path(dir);
      make_state(s, dir, path, w);
      const auto outside_before = snapshot(dir / "outside" / "target");
      const auto before = snapshot(path);
      const std::string said = bounded([&] { return w.write(dir); }, path);

      // Nothing written through a link: its target is as it was, a missing one still missing.
      EXPECT_EQ(snapshot(dir / "outside" / "target").content, outside_before.content) << said;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "outside" / "missing"))) << said;
      const auto after = snapshot(path);
      switch (s) {
        case State::regular:
          w.check_written(dir, path);
          break;
        case State::junk: {
          // Kept: where it was, or under a name of its own in the same folder, saying which.
          const auto kept = path.parent_path() / w.junk_kept_as;
          if (*w.junk_kept_as != '\0') {
            EXPECT_NE(read_text_file(kept).find(kJunk), std::string::npos) << kept << "\n" << said;
          }
          if (*w.junk_says != '\0') {
            EXPECT_NE(said.find(w.junk_says), std::string::npos) << said;
            EXPECT_NE(said.find(kept.string()), std::string::npos) << said;
          }
          if (w.told(s)) w.check_written(dir, path);
          break;
        }
        default:
          // What is at the name was not the program's: it stays as it was.
          if (w.name.starts_with("orders.db")) {
            // The trader took it away to let the log go on; it was never touched.
            const auto taken = snapshot(path.string() + ".taken-away");
            EXPECT_EQ(taken.type, before.type) << said;
            EXPECT_EQ(taken.content, before.content) << said;
            EXPECT_EQ(taken.owner, before.owner) << said;
            w.check_written(dir, path);
          } else {
            EXPECT_EQ(after.type, before.type) << said;
            EXPECT_EQ(after.content, before.content) << said;
            EXPECT_EQ(after.owner, before.owner) << said;
          }
          if (w.told(s)) {
            EXPECT_NE(said.find(path.string()), std::string::npos) << said;
            EXPECT_NE(said.find(w.words(s)), std::string::npos) << said;
          }
          break;
      }
      w.always(dir);
    }
  }
}

}  // namespace
}  // namespace corvex
