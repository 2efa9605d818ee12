// The order-log writer against a file it cannot write for a while: locked, read-only, on a full
// disk, removed, replaced, or never usable in the first place. Every row handed over waits in
// memory and is written once the fault is gone; the trader is told of the error while it lasts;
// rows beyond the writer's bound are lost, counted exactly and reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/order_log/order_log.h"
#include "app/order_log/order_log_test_support.h"
#include "app/testing/test_child.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Waits for `done` to hold, looking every few milliseconds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A mount made for one test and taken away again, whatever happens to the test.
class Mount {
 public:
  Mount() = default;
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  // A small tmpfs at `dir`; false (with errno's text in `why`) when mounting is not permitted.
  bool tmpfs(const std::filesystem::path& dir, const char* size, std::string& why) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size) != 0) {
      why = std::strerror(errno);
      return false;
    }
    target_ = dir;
    return true;
  }
  // `dir` over itself, so that it can be made read-only and writable again.
  bool bind(const std::filesystem::path& dir, std::string& why) {
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::strerror(errno);
      return false;
    }
    target_ = dir;
    return true;
  }
  bool read_only(bool on) {
    const unsigned long flags = MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0);
    return ::mount(nullptr, target_.c_str(), nullptr, flags, nullptr) == 0;
  }

 private:
  std::filesystem::path target_;
};

std::vector<Order> orders(const std::string& prefix, int count) {
  std::vector<Order> out;
  for (int i = 0; i < count; ++i) out.push_back(make_order(prefix + std::to_string(i), 1));
  return out;
}

// A writer that tells `statuses` of every error at once and tries again every few milliseconds.
OrderLogOptions quick_options(StatusLog& statuses) {
  OrderLogOptions options;
  options.error_after = 0ms;
  options.first_retry = 10ms;
  options.longest_retry = 100ms;
  options.on_status = statuses.sink();
  return options;
}

// What a fault works with: the test's own mount, a connection of another program to the file,
// and another writer of this program (the one of an earlier connection, still writing).
struct Scene {
  Mount mount;
  SqliteDb holder;
  std::optional<OrderLogger> other;
};

// One fault: what brings it about, what ends it, and how it shows.
struct Fault {
  const char* name;
  bool before_start;       // in place before the writer opens the file
  const char* error_part;  // part of the error the trader is shown; null when the writer copes alone
  int rows;                // rows handed over while the fault lasts
  std::string needs_mount; // "tmpfs", "bind" or empty
  std::function<void(const std::filesystem::path& db, Scene&)> begin;
  std::function<void(const std::filesystem::path& db, Scene&)> end;
  // What else the file must hold afterwards (rows of another writer): a query and its answer.
  std::vector<std::pair<std::string, std::string>> also = {};
  // What else must hold afterwards, given the folder and the last status shown.
  std::function<void(const std::filesystem::path& db, const OrderLogStatus& last)> check = {};
};

void remove_db_files(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
}

// Puts another file in the log's place the way a program replaces a file: written beside it and
// renamed over it, the old file's -wal and -shm left where they are.
void replace_db(const std::filesystem::path& db, const std::function<void(const std::filesystem::path&)>& make) {
  const auto other = db.parent_path() / "incoming.db";
  make(other);
  std::filesystem::rename(other, db);
}

// Another program's database, with a table of its own holding three rows.
void make_other_database(const std::filesystem::path& file) {
  std::string error;
  auto db = open_sqlite_for_test(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  ASSERT_TRUE(db) << error;
  exec(db.get(), "CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1), (2), (3);");
}

// Writes junk over the root page of the log's index by (order_id, version), leaving the file's
// header, its schema and its table as they were: the file opens, and the next insert finds the
// damage.
void damage_index(const std::filesystem::path& db) {
  long page = 0;
  long page_size = 0;
  {
    auto conn = open_for_test(db);
    page = std::stol(rows_of(conn.get(), "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_orders_1'")[0][0]);
    page_size = std::stol(rows_of(conn.get(), "PRAGMA page_size")[0][0]);
  }
  const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string junk(static_cast<std::size_t>(page_size), '\xff');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (page - 1) * page_size), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

constexpr const char* kOwnMountsVar = "CORVEX_ORDER_LOG_OWN_MOUNTS";

// Every way the file can be written or taken away under the writer: another connection holding
// its lock, another writer of this program, the file system turning read-only or full, the file
// or its folder removed, the file replaced by another database or by something else entirely,
// and a folder or a file standing where the other should be.
TEST(OrderLogFaults, RowsWaitThroughEveryFaultAndAreWrittenWhenItEnds) {
  // The faults that need a mount run in a child process with a mount namespace of its own, so
  // that no mount of theirs reaches the host, whatever becomes of the test. Where no such
  // namespace can be made, the others run here and those are skipped.
  const bool own_mounts = std::getenv(kOwnMountsVar) != nullptr;
  if (!own_mounts) {
    TempDir dir;
    TestChild child("OrderLogFaults.RowsWaitThroughEveryFaultAndAreWrittenWhenItEnds", {{kOwnMountsVar, "1"}},
                    dir / "output.txt", PrivateTmpfs{.dir = {}, .options = {}});
    if (child.started()) {
      const auto status = child.wait_for(corvex::testing::scaled(std::chrono::milliseconds(300000)));
      const std::string output = child.output();
      ASSERT_TRUE(status) << "the child did not end in time:\n" << output;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
      EXPECT_NE(output.find("[       OK ] OrderLogFaults.RowsWaitThroughEveryFaultAndAreWrittenWhenItEnds"),
                std::string::npos)
          << output;
      return;
    }
    std::cout << "[  SKIPPED ] the faults that need a mount: " << child.why_not_started() << "\n";
  }
  const Fault faults[] = {
      {"locked by another connection", false, "database is locked", 500, "",
       [](const auto& db, Scene& s) {
         s.holder = open_for_test(db);
         exec(s.holder.get(), "BEGIN IMMEDIATE");
       },
       [](const auto&, Scene& s) { exec(s.holder.get(), "COMMIT"); }},
      {"another writer of the program at the same time", false, nullptr, 500, "",
       [](const auto& db, Scene& s) {
         auto other = start_order_logger(db);
         ASSERT_TRUE(other) << other.error();
         s.other = std::move(*other);
         for (int i = 0; i < 500; i += 100) send_orders_to_log(s.other->tx, "B", orders("other-" + std::to_string(i) + "-", 100));
       },
       [](const auto&, Scene& s) { ASSERT_TRUE(shutdown_order_logger(*s.other, 10s)); },
       {{"SELECT count(*) FROM orders WHERE order_id LIKE 'other-%'", "500"}}},
      {"read-only file system", true, "is on a read-only file system", 500, "bind",
       [](const auto&, Scene& s) { ASSERT_TRUE(s.mount.read_only(true)); },
       [](const auto&, Scene& s) { ASSERT_TRUE(s.mount.read_only(false)); }},
      {"full disk", false, "full", 4000, "tmpfs",
       [](const auto& db, Scene&) { ASSERT_GT(fill_disk(db.parent_path() / "filler"), 0u); },
       [](const auto& db, Scene&) { std::filesystem::remove(db.parent_path() / "filler"); }},
      {"file removed with its -wal and -shm", false, nullptr, 500, "",
       [](const auto& db, Scene&) { remove_db_files(db); }, [](const auto&, Scene&) {}},
      {"file removed alone", false, nullptr, 500, "", [](const auto& db, Scene&) { std::filesystem::remove(db); },
       [](const auto&, Scene&) {}},
      {"folder removed", false, nullptr, 500, "",
       [](const auto& db, Scene&) { std::filesystem::remove_all(db.parent_path()); }, [](const auto&, Scene&) {}},
      {"file replaced by another database", false, nullptr, 500, "",
       [](const auto& db, Scene&) { replace_db(db, make_other_database); }, [](const auto&, Scene&) {},
       {{"SELECT count(*) FROM theirs", "3"}}},
      {"file replaced while another program reads it", false, nullptr, 500, "",
       [](const auto& db, Scene& s) {
         s.holder = open_for_test(db);
         exec(s.holder.get(), "BEGIN; SELECT count(*) FROM orders;");  // holds the old file's log
         replace_db(db, make_other_database);
       },
       [](const auto&, Scene& s) { exec(s.holder.get(), "COMMIT"); },
       {{"SELECT count(*) FROM theirs", "3"}}},
      // Kept under a name of its own, with the trader told which; the log starts again in a new
      // file at once.
      {"file replaced by something else", false, nullptr, 500, "",
       [](const auto& db, Scene&) {
         replace_db(db, [](const auto& file) { write_text_file(file, std::string(8192, 'x')); });
       },
       [](const auto&, Scene&) {}, {},
       [](const auto& db, const OrderLogStatus& last) {
         const auto kept = db.parent_path() / "orders.db.invalid";
         EXPECT_EQ(read_text_file(kept), std::string(8192, 'x'));
         EXPECT_NE(last.kept.find(kept.string()), std::string::npos) << last.kept;
         EXPECT_NE(last.kept.find("not a database"), std::string::npos) << last.kept;
       }},
      // Another program's database with an `orders` table of its own: no order log either.
      {"a database whose orders table is another's", true, nullptr, 500, "",
       [](const auto& db, Scene&) {
         remove_db_files(db);
         std::string error;
         auto other = open_sqlite_for_test(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
         ASSERT_TRUE(other) << error;
         exec(other.get(), "CREATE TABLE orders (sku TEXT, qty INTEGER); INSERT INTO orders VALUES ('bolt', 3);");
       },
       [](const auto&, Scene&) {}, {},
       [](const auto& db, const OrderLogStatus& last) {
         const auto kept = db.parent_path() / "orders.db.invalid";
         auto theirs = open_for_test(kept);
         EXPECT_EQ(rows_of(theirs.get(), "SELECT sku || qty FROM orders")[0][0], "bolt3");
         EXPECT_NE(last.kept.find(kept.string()), std::string::npos) << last.kept;
       }},
      // A log damaged inside (a page of its index), which opens and then fails at its first write:
      // kept under a name of its own, the trader told which, and a new log takes the rows.
      {"a damaged log found at the first write", true, nullptr, 500, "",
       [](const auto& db, Scene&) { damage_index(db); }, [](const auto&, Scene&) {}, {},
       [](const auto& db, const OrderLogStatus& last) {
         const auto kept = db.parent_path() / "orders.db.invalid";
         EXPECT_TRUE(std::filesystem::is_regular_file(kept));
         EXPECT_NE(last.kept.find(kept.string()), std::string::npos) << last.kept;
         EXPECT_NE(last.kept.find("malformed"), std::string::npos) << last.kept;
       }},
      {"a folder where the file should be", true, "Failed to open orders DB", 500, "",
       [](const auto& db, Scene&) {
         remove_db_files(db);
         std::filesystem::create_directories(db);
       },
       [](const auto& db, Scene&) { std::filesystem::remove_all(db); }},
      {"a file where the folder should be", true, "Failed to create DB directory", 500, "",
       [](const auto& db, Scene&) {
         std::filesystem::remove_all(db.parent_path());
         write_text_file(db.parent_path(), "x");
       },
       [](const auto& db, Scene&) { std::filesystem::remove(db.parent_path()); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const auto folder = dir / "log";
    std::filesystem::create_directories(folder);
    const auto db = folder / "orders.db";
    Scene scene;
    std::string why;
    if (!f.needs_mount.empty() && !own_mounts) continue;
    if (f.needs_mount == "tmpfs" && !scene.mount.tmpfs(folder, "size=16m", why)) {
      std::cout << "[  SKIPPED ] " << f.name << ": cannot mount a small tmpfs here (" << why << ")\n";
      continue;
    }
    if (f.needs_mount == "bind" && !scene.mount.bind(folder, why)) {
      std::cout << "[  SKIPPED ] " << f.name << ": cannot bind-mount a folder here (" << why << ")\n";
      continue;
    }
    log_batches(db, {{"A", orders("before-", 10)}});  // a file that worked, with rows in it
    if (f.before_start) f.begin(db, scene);

    StatusLog statuses;
    CapturedStderr err;
    auto logger = start_order_logger(db, quick_options(statuses));
    ASSERT_TRUE(logger);
    auto progress = logger->progress;
    if (!f.before_start) {
      send_orders_to_log(logger->tx, "A", orders("first-", 10));
      ASSERT_TRUE(eventually([&] { return progress->settled.load() == 10; }));
      f.begin(db, scene);
    }
    const auto lost_before = order_log_rows_lost();
    for (int i = 0; i < f.rows; i += 100) send_orders_to_log(logger->tx, "A", orders("during-" + std::to_string(i) + "-", 100));
    if (f.error_part != nullptr) {
      ASSERT_TRUE(statuses.wait_for([&](const OrderLogStatus& s) {
        return !s.ok && s.error.find(f.error_part) != std::string::npos && s.waiting > 0;
      })) << "no error shown; stderr:\n"
          << err.text();
    } else {
      ASSERT_TRUE(eventually([&] { return progress->not_written() == 0; }));
    }
    f.end(db, scene);
    scene.holder.reset();
    ASSERT_TRUE(eventually([&] { return progress->not_written() == 0; })) << err.text();
    if (f.error_part != nullptr) {
      EXPECT_TRUE(statuses.wait_for([](const OrderLogStatus& s) { return s.ok; }, 5s)) << "the error never cleared";
      EXPECT_TRUE(statuses.seen().back().ok);
    }
    ASSERT_TRUE(shutdown_order_logger(*logger, 10s));
    const std::string lines = err.text();
    EXPECT_EQ(progress->lost.load(), 0u) << lines;
    EXPECT_EQ(order_log_rows_lost(), lost_before) << lines;

    auto conn = open_for_test(db);
    EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders WHERE order_id LIKE 'during-%'")[0][0],
              std::to_string(f.rows))
        << lines;
    EXPECT_EQ(rows_of(conn.get(), "PRAGMA integrity_check")[0][0], "ok");
    for (const auto& [query, answer] : f.also) EXPECT_EQ(rows_of(conn.get(), query)[0][0], answer) << query;
    if (f.check) {
      ASSERT_TRUE(eventually([&] { return !statuses.seen().empty(); })) << "nothing was shown";
      f.check(db, statuses.seen().back());
    }
    if (f.error_part != nullptr) {
      EXPECT_NE(lines.find(f.error_part), std::string::npos) << lines;
      EXPECT_NE(lines.find("[order-logger] writing again"), std::string::npos) << lines;
    }
  }
}

constexpr const char* kAsUserVar = "CORVEX_ORDER_LOG_AS_USER";
constexpr uid_t kNobody = 65534;

// The order log in a folder that the user may not write, or in a file of another user's: the trader
// is told which one, and why, and the rows are written once the user has put it right.
// Permissions bind only a user other than root, so a test run as root runs this part in a child
// that has become the unprivileged user "nobody".
TEST(OrderLogFaults, AFolderOrAFileTheUserMayNotWriteIsNamed) {
  const char* base_text = std::getenv(kAsUserVar);
  std::optional<TempDir> made;
  std::filesystem::path base;
  if (base_text != nullptr) {
    base = base_text;
  } else {
    made.emplace();
    base = made->path();
    // The user's own folder, made read-only, for the log to be made in; and the user's folder
    // holding a log file of another user's, which nobody may write.
    using std::filesystem::perms;
    std::filesystem::create_directories(base / "closed");
    std::filesystem::create_directories(base / "open");
    log_batches(base / "open" / "orders.db", {{"A", orders("before-", 1)}});
    std::filesystem::permissions(base, perms::owner_all | perms::others_read | perms::others_exec);
    std::filesystem::permissions(base / "open", perms::all);
    std::filesystem::permissions(base / "open" / "orders.db", perms::owner_read | perms::others_read);
    std::filesystem::permissions(base / "closed", perms::owner_read | perms::owner_exec | perms::others_read |
                                                      perms::others_exec);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((base / "closed").c_str(), kNobody, kNobody), 0) << std::strerror(errno);
      ASSERT_EQ(::chown((base / "open").c_str(), kNobody, kNobody), 0) << std::strerror(errno);
      TestChild child("OrderLogFaults.AFolderOrAFileTheUserMayNotWriteIsNamed", {{kAsUserVar, base.string()}},
                      base / "output.txt");
      ASSERT_TRUE(child.started()) << child.why_not_started();
      const auto status = child.wait_for(corvex::testing::scaled(std::chrono::milliseconds(60000)));
      const std::string output = child.output();
      ASSERT_TRUE(status) << "the child did not end in time:\n" << output;
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
      EXPECT_NE(output.find("[       OK ] OrderLogFaults.AFolderOrAFileTheUserMayNotWriteIsNamed"), std::string::npos)
          << output;
      return;
    }
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0) << std::strerror(errno);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0) << std::strerror(errno);
  }
  const struct {
    std::filesystem::path db;
    std::string sqlite_part;
    std::string shown;
    std::function<void()> put_right;
  } cases[] = {
      {base / "closed" / "orders.db", "Permission denied",
       "the folder " + (base / "closed").string() + " is not writable (Permission denied)",
       [&] { std::filesystem::permissions(base / "closed", std::filesystem::perms::owner_all); }},
      // Another user's file is never written, whatever its permissions: the trader is told whose
      // it is and what to do.
      {base / "open" / "orders.db", "belongs to user 0",
       (base / "open" / "orders.db").string() + " belongs to user 0, not to this program's user " +
           std::to_string(kNobody) + ": the program writes only files of its own",
       [&] { remove_db_files(base / "open" / "orders.db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db.string());
    StatusLog statuses;
    CapturedStderr err;
    auto logger = start_order_logger(c.db, quick_options(statuses));
    ASSERT_TRUE(logger);
    send_orders_to_log(logger->tx, "A", orders("during-", 10));
    EXPECT_TRUE(statuses.wait_for([&](const OrderLogStatus& s) {
      return !s.ok && s.waiting == 10 && s.error.find(c.sqlite_part) != std::string::npos &&
             s.error.find(c.shown) != std::string::npos;
    })) << "stderr:\n"
        << err.text() << "\nlast shown: " << (statuses.seen().empty() ? "" : statuses.seen().back().error);
    c.put_right();
    ASSERT_TRUE(shutdown_order_logger(*logger, 10s)) << err.text();
    EXPECT_EQ(logger->progress->lost.load(), 0u);
    EXPECT_TRUE(statuses.seen().back().ok);
    auto conn = open_for_test(c.db);
    EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders WHERE order_id LIKE 'during-%'")[0][0], "10");
  }
}

// Writes `bytes` over the file in place (the same file, emptied and written again), as copying a
// file onto it does.
void write_over_in_place(const std::filesystem::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The log's file written over in place while the writer has it open (a file copied onto it, or
// emptied): what is there now is the user's, and the log's pages are never laid over it, neither
// by the next write nor by the writer's closing. Something that is no log is kept as it is under a
// name of its own, the trader told which; the rows still to come go to a new log.
TEST(OrderLogFaults, AFileWrittenOverInPlaceIsKeptAsItIs) {
  const std::string junk = "the user's own notes, copied onto the log by mistake\n" + std::string(20000, 'n');
  const struct {
    const char* name;
    std::string bytes;  // what is written over the file
    bool more_rows;     // rows come after it (else the writer ends at once)
    const char* kept_as;  // where the bytes must be afterwards; null: nowhere (an emptied file)
  } cases[] = {
      {"junk, then more rows", junk, true, "orders.db.invalid"},
      {"junk, then the writer ends", junk, false, "orders.db"},
      {"emptied, then more rows", "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir / "orders.db";
    StatusLog statuses;
    CapturedStderr err;
    auto logger = start_order_logger(db, quick_options(statuses));
    ASSERT_TRUE(logger);
    auto progress = logger->progress;
    send_orders_to_log(logger->tx, "A", orders("first-", 50));
    ASSERT_TRUE(eventually([&] { return progress->settled.load() == 50; }));
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    write_over_in_place(db, c.bytes);
    struct stat after {};
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino) << "the file must be the same one, written over";
    if (c.more_rows) {
      send_orders_to_log(logger->tx, "A", orders("later-", 50));
      ASSERT_TRUE(eventually([&] { return progress->not_written() == 0; })) << err.text();
    }
    ASSERT_TRUE(shutdown_order_logger(*logger, 10s));
    const std::string lines = err.text();
    EXPECT_EQ(progress->lost.load(), 0u) << lines;
    if (c.kept_as != nullptr) {
      const auto kept = dir / c.kept_as;
      EXPECT_EQ(read_text_file(kept), c.bytes) << "the bytes written over the log were not kept as they were\n"
                                               << lines;
      if (c.more_rows) {
        ASSERT_FALSE(statuses.seen().empty());
        EXPECT_NE(statuses.seen().back().kept.find(kept.string()), std::string::npos) << statuses.seen().back().kept;
      }
    }
    if (c.more_rows) {
      auto conn = open_for_test(db);
      EXPECT_EQ(rows_of(conn.get(), "PRAGMA integrity_check")[0][0], "ok") << lines;
      EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders WHERE order_id LIKE 'later-%'")[0][0], "50")
          << lines;
    }
  }
}

// A writer that cannot write holds its bound of rows and no more: what comes beyond is lost at
// the door, counted to the row, shown to the trader and said on standard error; what it held is
// written once the file is free.
TEST(OrderLogFaults, RowsBeyondTheBoundAreLostCountedAndShown) {
  TempDir dir;
  const auto db = dir / "orders.db";
  log_batches(db, {});
  auto holder = open_for_test(db);
  exec(holder.get(), "BEGIN IMMEDIATE");
  StatusLog statuses;
  OrderLogOptions options = quick_options(statuses);
  options.max_waiting_rows = 1000;
  CapturedStderr err;
  const auto lost_before = order_log_rows_lost();
  auto logger = start_order_logger(db, options);
  ASSERT_TRUE(logger);
  auto progress = logger->progress;
  send_orders_to_log(logger->tx, "A", orders("a-", 600));
  send_orders_to_log(logger->tx, "A", orders("b-", 600));  // 400 of them fit
  send_orders_to_log(logger->tx, "A", orders("c-", 600));  // none fits
  EXPECT_EQ(progress->lost.load(), 800u);
  EXPECT_EQ(progress->not_written(), 1000u);
  ASSERT_TRUE(statuses.wait_for([&](const OrderLogStatus& s) {
    return !s.ok && s.lost == lost_before + 800 && s.waiting == 1000;
  })) << err.text();
  exec(holder.get(), "COMMIT");
  ASSERT_TRUE(shutdown_order_logger(*logger, 10s));
  EXPECT_EQ(rows_of(holder.get(), "SELECT count(*) FROM orders WHERE order_id LIKE 'a-%'")[0][0], "600");
  EXPECT_EQ(rows_of(holder.get(), "SELECT count(*) FROM orders WHERE order_id LIKE 'b-%'")[0][0], "400");
  EXPECT_EQ(rows_of(holder.get(), "SELECT count(*) FROM orders WHERE order_id LIKE 'c-%'")[0][0], "0");
  auto last = statuses.seen().back();
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.lost, lost_before + 800) << "a loss stays on screen after the file is free again";
  EXPECT_NE(err.text().find(std::to_string(lost_before + 800) + " order rows lost"), std::string::npos);
}

}  // namespace
}  // namespace corvex
