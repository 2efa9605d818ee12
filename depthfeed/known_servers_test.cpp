// The known_servers file: what a line means, what a hand edit may look like, and that the program's
// own writes keep everything it does not change.
#include "depthfeed/known_servers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/config/test_dirs.h"

namespace corvex {
namespace {

using testing_support::mode_of;
using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::write_text_file;

// Two distinct well-formed fingerprints in the file's own form (32 upper-case hex pairs joined by
// ':'), so each case can tell which one a line was read as.
const std::string kFp = "3F:2A:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:01:23:45:67:89:AB:CD:EF:10:32:54:76:98:BA";
const std::string kOther = "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01";

// The 64 bare hex digits a user may paste; normalize_fingerprint must give back the colon form.
std::string bare(std::string fp) {
  std::erase(fp, ':');
  return fp;
}

// Goes through unsigned char so tolower gets a valid argument; used to show that case matters
// neither for fingerprints nor for host names.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// All four spellings of kFp must read as kFp itself; a wrong length (dropping "3F:" leaves 31
// pairs, adding ":00" makes 33), a label in front, non-hex digits or an empty text must read as
// nothing.
TEST(KnownServers, FingerprintsAreReadInTheFormsUsersPasteThem) {
  const struct {
    std::string text;
    std::optional<std::string> read;
  } cases[] = {
      {kFp, kFp},
      {lower(kFp), kFp},
      {bare(kFp), kFp},
      {lower(bare(kFp)), kFp},
      {kFp.substr(3), std::nullopt},          // 31 bytes
      {kFp + ":00", std::nullopt},            // 33 bytes
      {"SHA256:" + kFp, std::nullopt},        // a label is not part of it
      {std::string(64, 'g'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT, so the trace names the input in any failure.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_fingerprint(c.text), c.read);
  }
}

TEST(KnownServers, LinesNameAServerByHostAndPort) {
  // Comments, an empty line, mixed spaces and a tab, a CRLF ending, an IPv6 host full of colons
  // and several malformed lines: find must split on whitespace, not on ':', and tell a line that
  // names a server without a usable fingerprint (unreadable) from one that names none.
  const std::string text =
      "# servers met\n"
      "\n"
      "L2.Example.com 4433 " + lower(bare(kFp)) + "\n"
      "l2.example.com   4434\t" + kOther + "\r\n"
      "::1 4433 " + kFp + "\n"
      "broken.example 4433\n"
      "odd.example 4433 " + kFp + " extra\n"
      "notaport.example x " + kFp + "\n"
      "twice.example 1 " + kFp + "\n"
      "twice.example 1 " + kOther + "\n";
  const auto servers = KnownServers::parse(text);
  // A port that is not a number names no server, so notaport.example is not even unreadable;
  // twice.example's two lines give both fingerprints in file order.
  const struct {
    std::string host;
    std::uint16_t port;
    std::vector<std::string> fingerprints;
    bool unreadable;
  } cases[] = {
      {"l2.example.com", 4433, {kFp}, false},  // names compare without regard to case
      {"L2.EXAMPLE.COM", 4433, {kFp}, false},
      {"l2.example.com", 4434, {kOther}, false},  // any spacing, a carriage return at the end
      {"l2.example.com", 443, {}, false},         // another port is another server
      {"::1", 4433, {kFp}, false},
      {"broken.example", 4433, {}, true},  // names the server but holds no fingerprint
      {"odd.example", 4433, {}, true},
      {"notaport.example", 0, {}, false},
      {"twice.example", 1, {kFp, kOther}, false},
      {"unknown.example", 4433, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    const auto entry = servers.find(c.host, c.port);
    EXPECT_EQ(entry.fingerprints, c.fingerprints);
    EXPECT_EQ(entry.unreadable, c.unreadable);
  }
  // Reading and writing back changes nothing but the line ends it adds.
  EXPECT_EQ(servers.text(), text);
}

TEST(KnownServers, SettingAServerLeavesOneLineForItAndEveryOtherLineAsItWas) {
  // twice.example has two lines with keep.example between them; set must leave one line where the
  // first stood, drop the second, and append a new server after everything, even after the line
  // that is no server line.
  const std::string text = "# mine\ntwice.example 1 " + kFp + "\nkeep.example 2 " + kFp + "\ntwice.example 1 " +
                           kOther + "\nnot a server line\n";
  auto servers = KnownServers::parse(text);
  // The host in another case must match the stored lower-case name instead of adding a second
  // line.
  servers.set("TWICE.example", 1, kOther);
  servers.set("new.example", 3, kFp);
  EXPECT_EQ(servers.text(), "# mine\ntwice.example 1 " + kOther + "\nkeep.example 2 " + kFp +
                                "\nnot a server line\nnew.example 3 " + kFp + "\n");
  EXPECT_EQ(servers.find("twice.example", 1).fingerprints, std::vector<std::string>{kOther});
}

TEST(KnownServers, TheFileIsPrivateAndKeepsWhatTheUserWrote) {
  TempDir dir;
  // Neither folder exists yet: loading gives an empty list rather than an error, and the first
  // record creates the folders.
  const auto file = dir / "config" / "corvex2" / "known_servers";
  auto empty = load_known_servers(file);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->find("a.example", 1).fingerprints.empty());

  // Without a decide callback the line is written whatever the file holds.
  ASSERT_TRUE(record_known_server(file, "a.example", 4433, kFp));
  EXPECT_EQ(read_text_file(file), "a.example 4433 " + kFp + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // A hand edit: a comment and a pasted fingerprint; the next write keeps both.
  write_text_file(file, "# work servers\nb.example 1 " + lower(bare(kOther)) + "\na.example 4433 " + kFp + "\n");
  // The comment and b.example's pasted lower-case bare fingerprint must survive byte for byte;
  // only a.example's line changes.
  ASSERT_TRUE(record_known_server(file, "a.example", 4433, kOther));
  EXPECT_EQ(read_text_file(file), "# work servers\nb.example 1 " + lower(bare(kOther)) + "\na.example 4433 " + kOther + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  auto loaded = load_known_servers(file);
  ASSERT_TRUE(loaded);
  // The file keeps the pasted form, but find returns it in the normalized form, equal to kOther.
  EXPECT_EQ(loaded->find("b.example", 1).fingerprints, std::vector<std::string>{kOther});
}

TEST(KnownServers, AFileThatCannotBeReadIsAnErrorNamingItAndIsNotOverwritten) {
  TempDir dir;
  // Each case builds a bad file and expects load and record to fail with the same message, the
  // path followed by the reason; the checks after the loop show that a failed record never wrote.
  const struct {
    const char* what;
    std::function<std::filesystem::path()> make;
    std::string reason;
  } cases[] = {
      {"a folder in its place",
       [&] {
         std::filesystem::create_directories(dir / "folder" / "known_servers");
         return dir / "folder" / "known_servers";
       },
       "cannot be read: it is not a file"},
      {"far too large",
       [&] {
         // Every byte would read as a comment line, so the refusal rests on the size alone.
         write_text_file(dir / "large" / "known_servers", std::string(2 * 1024 * 1024, '#'));
         return dir / "large" / "known_servers";
       },
       "cannot be read: it is too large"},
      // Whoever may write the file may add a server of theirs to it.
      {"writable by everyone",
       [&] {
         write_text_file(dir / "open" / "known_servers", "a.example 1 " + kOther + "\n");
         // 0666 lets group and others write and 0620 (below) only the group; both trip the same
         // check.
         std::filesystem::permissions(dir / "open" / "known_servers", std::filesystem::perms(0666));
         return dir / "open" / "known_servers";
       },
       "is not trusted: group or other users may write to it. Make it private: chmod 600 " +
           (dir / "open" / "known_servers").string()},
      {"writable by the group",
       [&] {
         write_text_file(dir / "group" / "known_servers", "a.example 1 " + kOther + "\n");
         std::filesystem::permissions(dir / "group" / "known_servers", std::filesystem::perms(0620));
         return dir / "group" / "known_servers";
       },
       "is not trusted: group or other users may write to it. Make it private: chmod 600 " +
           (dir / "group" / "known_servers").string()},
      {"a link to a file of the right kind",
       [&] {
         write_text_file(dir / "target", "a.example 1 " + kOther + "\n");
         // The target is private and well-formed, so the link alone is what gets refused.
         std::filesystem::permissions(dir / "target", std::filesystem::perms(0600));
         std::filesystem::create_directories(dir / "link");
         std::filesystem::create_symlink(dir / "target", dir / "link" / "known_servers");
         return dir / "link" / "known_servers";
       },
       "is not trusted: it is a symbolic link. Put the file itself in its place (or delete the link)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = c.make();
    auto loaded = load_known_servers(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), file.string() + " " + c.reason) << loaded.error();
    auto recorded = record_known_server(file, "a.example", 1, kFp);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), loaded.error());
  }
  // The large file keeps its size, the others their content, and the link is still a link rather
  // than a file written in its place.
  EXPECT_EQ(std::filesystem::file_size(dir / "large" / "known_servers"), 2u * 1024 * 1024);
  for (const char* kept : {"open/known_servers", "group/known_servers", "target"})
    EXPECT_EQ(read_text_file(dir / kept), "a.example 1 " + kOther + "\n") << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link" / "known_servers"));

  // Owned by another user (only root can make such a file for the test).
  if (::geteuid() == 0) {
    // chown to another user needs root; the message must name both the file's owner and the
    // effective user.
    const auto file = dir / "foreign" / "known_servers";
    write_text_file(file, "a.example 1 " + kOther + "\n");
    std::filesystem::permissions(file, std::filesystem::perms(0600));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto loaded = load_known_servers(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), file.string() + " is not trusted: it belongs to user 65534, not to this program's "
                                              "user 0. Delete it or make it this user's (chown).");
  }
}

}  // namespace
}  // namespace corvex
