// Private files: created folders are 0700, files 0600, a replaced file is never left empty or
// partial, and nothing but a regular file of the user's own is ever written.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/private_file.h"
#include "core/config/test_dirs.h"

namespace corvex {
namespace {

using testing_support::mode_of;
using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::write_text_file;

std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The path a/b/c does not exist yet, so open must create all three levels, each 0700; the test
// then checks each way of writing for mode 0600 and that none of them writes over an existing
// name.
TEST(PrivateFile, FoldersAndFilesAreCreatedPrivate) {
  TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  auto folder = OwnFolder::open(deep);
  ASSERT_TRUE(folder) << folder.error().text;
  for (const auto& p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_TRUE(OwnFolder::open(deep)) << "an existing folder is fine";

  ASSERT_TRUE(folder->replace("f", "one"));
  EXPECT_EQ(mode_of(deep / "f"), 0600u);
  ASSERT_TRUE(folder->create("g", "two"));
  EXPECT_EQ(mode_of(deep / "g"), 0600u);
  // create refuses the taken name "f", and the read below shows "one" is still there.
  EXPECT_FALSE(folder->create("f", "three")) << "never overwrites";
  EXPECT_EQ(read_text_file(deep / "f"), "one");
  auto db = folder->database("orders.db", true);
  ASSERT_TRUE(db && *db);
  EXPECT_EQ(mode_of(deep / "orders.db"), 0600u);
  EXPECT_TRUE(folder->move("g", "h"));
  EXPECT_EQ(read_text_file(deep / "h"), "two");
  // move refuses because "f" is taken, so "h" is not renamed over it.
  EXPECT_FALSE(folder->move("h", "f")) << "never over anything";
  EXPECT_EQ(read_text_file(deep / "f"), "one");
  {
    // The braces end the first AppendFile before the second append opens the file again; "a\nb\n"
    // then shows that reopening appends and does not truncate.
    auto log = folder->append("log");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write("a\n"));
  }
  ASSERT_TRUE(folder->append("log")->write("b\n"));
  EXPECT_EQ(read_text_file(deep / "log"), "a\nb\n");
  EXPECT_EQ(mode_of(deep / "log"), 0600u);

  // The program's folder is its own: others' access to an existing one is taken away, and a
  // folder of another user is refused.
  ASSERT_EQ(::chmod(deep.c_str(), 0777), 0);
  // Reopening with the default Options (tighten set) takes the 0777 back to 0700.
  ASSERT_TRUE(OwnFolder::open(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  // chown to another user's id needs root, so the foreign-owner check runs only as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "a").c_str(), 65534, 65534), 0);
    auto foreign = OwnFolder::open(dir / "a");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, Refusal::Kind::foreign_owner);
    EXPECT_NE(foreign.error().text.find("belongs to user 65534"), std::string::npos) << foreign.error().text;
  }
}

// Whatever is at a name where the program writes, other than nothing or a regular file of its
// user, is refused by every way of writing: nothing is written through it or in its place, it
// stays as it was, and the refusal says what was found and what to do.
TEST(PrivateFile, OnlyARegularFileOfTheUsersOwnIsEverWritten) {
  // Each Thing says how to put one kind of object at the name, which Refusal kind every write must
  // give for it, and a phrase that the refusal text must contain.
  struct Thing {
    const char* name;
    std::function<void(const TempDir&, const std::filesystem::path&)> make;
    Refusal::Kind kind;
    const char* says;
  };
  const Thing things[] = {
      {"a link to a file",
       [](const TempDir& d, const std::filesystem::path& p) {
         // The target sits in "outside", beyond the program's folder, so a write through the link
         // would show up as a change to "theirs".
         write_text_file(d / "outside" / "target", "theirs");
         std::filesystem::create_symlink(d / "outside" / "target", p);
       },
       Refusal::Kind::link, "is a symbolic link to"},
      {"a link to nothing",
       [](const TempDir& d, const std::filesystem::path& p) { std::filesystem::create_symlink(d / "outside" / "missing", p); },
       Refusal::Kind::link, "which does not exist"},
      {"a folder", [](const TempDir&, const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       Refusal::Kind::folder, "is a folder"},
      {"a FIFO", [](const TempDir&, const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Refusal::Kind::other_kind, "is a FIFO"},
      {"another user's file",
       [](const TempDir&, const std::filesystem::path& p) {
         write_text_file(p, "theirs");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       Refusal::Kind::foreign_owner, "belongs to user 65534"},
  };
  using Write = std::function<std::expected<void, Refusal>(const OwnFolder&, const std::string&)>;
  // Each way of writing is wrapped to give an expected<void, Refusal>, so all are checked alike;
  // for append only the opening has to be refused, so its write result is dropped.
  const std::pair<const char*, Write> writes[] = {
      {"replace", [](const OwnFolder& f, const std::string& n) { return f.replace(n, "ours"); }},
      {"move away", [](const OwnFolder& f, const std::string& n) { return f.move(n, n + ".moved"); }},
      {"append",
       [](const OwnFolder& f, const std::string& n) -> std::expected<void, Refusal> {
         auto a = f.append(n);
         if (!a) return std::unexpected(a.error());
         (void)a->write("ours");
         return {};
       }},
      {"a database",
       [](const OwnFolder& f, const std::string& n) -> std::expected<void, Refusal> {
         auto db = f.database(n, true);
         if (!db) return std::unexpected(db.error());
         return {};
       }},
      {"a database's journal",
       [](const OwnFolder& f, const std::string& n) -> std::expected<void, Refusal> {
         // `n` stands in the place of the -wal file of a database named after it.
         auto db = f.database(n.substr(0, n.size() - 4), true);
         if (!db) return std::unexpected(db.error());
         return {};
       }},
  };
  for (const auto& thing : things) {
    // chown fails without root, so the foreign-owner thing is skipped otherwise.
    if (thing.kind == Refusal::Kind::foreign_owner && ::geteuid() != 0) continue;  // needs chown
    for (const auto& [write_name, write] : writes) {
      // A fresh folder for each pair, so one write's leftovers cannot change the next.
      TempDir dir;
      std::filesystem::create_directories(dir / "outside");
      auto folder = OwnFolder::open(dir / "own");
      ASSERT_TRUE(folder);
      // For the journal case the object is made at "thing-wal", and substr drops the last 4
      // characters (9 down to 5, "thing"), so the database asked for is "thing" and the object
      // stands where its -wal file would be.
      const std::string name = std::string(write_name) == "a database's journal" ? "thing-wal" : "thing";
      const auto at = dir / "own" / name;
      thing.make(dir, at);
      // symlink_status does not follow the link, so a link that is replaced or removed shows up as
      // a changed type.
      const auto before = std::filesystem::symlink_status(at).type();
      auto result = write(*folder, name);
      const std::string where = std::string(thing.name) + ", " + write_name;
      ASSERT_FALSE(result) << where;
      EXPECT_EQ(result.error().kind, thing.kind) << where;
      EXPECT_NE(result.error().text.find(at.string()), std::string::npos) << where << ": " << result.error().text;
      EXPECT_NE(result.error().text.find(thing.says), std::string::npos) << where << ": " << result.error().text;
      EXPECT_EQ(std::filesystem::symlink_status(at).type(), before) << where;
      // "missing" coming into being would mean a write followed the dangling link and created its
      // target.
      EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "missing")) << where << ": created through the link";
      if (std::filesystem::exists(dir / "outside" / "target")) {
        EXPECT_EQ(read_text_file(dir / "outside" / "target"), "theirs") << where;
      }
      if (thing.kind == Refusal::Kind::foreign_owner) {
        EXPECT_EQ(read_text_file(at), "theirs") << where;
      }
      // Only what the test made is in the folder: no file of the write's own was left behind.
      std::size_t entries = 0;
      // Entries other than "thing" are counted; in the journal case the test's own "thing-wal"
      // counts once, so 1 is expected there and 0 elsewhere, and any file a write left behind
      // raises the count.
      for (const auto& e : std::filesystem::directory_iterator(dir / "own")) entries += e.path().filename() != "thing";
      EXPECT_EQ(entries, name == "thing" ? 0u : 1u) << where;
    }
  }
}

TEST(PrivateFile, ReplacingKeepsTheOldContentUntilTheNewIsCompletelyWritten) {
  TempDir dir;
  auto folder = OwnFolder::open(dir.path());
  ASSERT_TRUE(folder);
  const auto file = dir / "config.toml";
  write_text_file(file, "old settings\n");

  // A file-size limit makes the write fail halfway, as a full disk would.
  std::expected<void, Refusal> result;
  {
    // With an 8-byte limit the 4096-byte temporary file fails after at most 8 bytes; the limit
    // ends with the braces, so the later replace runs unlimited.
    testing_support::FileSizeLimit full(8);
    result = folder->replace("config.toml", std::string(4096, 'x'));
  }

  ASSERT_FALSE(result);
  EXPECT_EQ(read_text_file(file), "old settings\n");
  // Only config.toml is left, so the temporary file from the failed attempt is gone.
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file is removed";

  // A second replace after the failed one succeeds, so the failure left nothing in its way.
  ASSERT_TRUE(folder->replace("config.toml", "new settings\n"));
  EXPECT_EQ(read_text_file(file), "new settings\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(PrivateFile, CopyNamesAreFreeForTheFileAndItsJournals) {
  TempDir dir;
  auto folder = OwnFolder::open(dir.path());
  ASSERT_TRUE(folder);
  // Neither the name nor its -wal name is taken, so the plain "<name><suffix>" comes back.
  EXPECT_EQ(folder->free_copy_name("orders.db", ".invalid", {"-wal"}), "orders.db.invalid");
  // orders.db.invalid itself is still free, but the dangling link at its -wal name counts as
  // taken, so the next name must be the timed form.
  std::filesystem::create_symlink(dir / "nowhere", dir / "orders.db.invalid-wal");  // a dangling link occupies
  const std::string second = folder->free_copy_name("orders.db", ".invalid", {"-wal"});
  EXPECT_TRUE(second.starts_with("orders.db.invalid-")) << second;
  // Taking the timed name forces the third call to find another one, a "-2" suffix or a later
  // second.
  write_text_file(dir / second, "x");
  const std::string third = folder->free_copy_name("orders.db", ".invalid", {"-wal"});
  EXPECT_NE(third, second);
  EXPECT_TRUE(third.starts_with("orders.db.invalid-")) << third;
}

TEST(PrivateFile, ReadingRefusesTextThatIsNotUtf8) {
  TempDir dir;
  write_text_file(dir / "f", "a\xff");
  // The exact error text is checked; read_file_bytes returns the same bytes without checking them.
  EXPECT_EQ(read_utf8_file(dir / "f").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_bytes(dir / "f").value(), "a\xff");
  EXPECT_FALSE(read_utf8_file(dir / "missing"));
  EXPECT_TRUE(path_exists(dir / "f"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  // A path below a regular file gives an error from the file system, which path_exists turns into
  // false.
  EXPECT_FALSE(path_exists(dir / "f" / "below-a-file"));
}

}  // namespace
}  // namespace corvex
