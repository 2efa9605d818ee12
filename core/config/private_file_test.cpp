// Private files: created folders are 0700, files 0600, and a replaced file is never left empty or
// partial.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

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

TEST(PrivateFile, FoldersAndFilesAreCreatedPrivate) {
  TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_private_directories(deep));
  for (const auto& p : {dir / "a", dir / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_TRUE(create_private_directories(deep)) << "an existing folder is fine";

  ASSERT_TRUE(write_private_file_atomically(deep / "f", "one"));
  EXPECT_EQ(mode_of(deep / "f"), 0600u);
  ASSERT_TRUE(create_private_file(deep / "g"));
  EXPECT_EQ(mode_of(deep / "g"), 0600u);
  ASSERT_TRUE(create_private_file(deep / "f")) << "an existing file is left alone";
  EXPECT_EQ(read_text_file(deep / "f"), "one");
  EXPECT_FALSE(write_new_private_file(deep / "f", "two")) << "never overwrites";
  EXPECT_EQ(read_text_file(deep / "f"), "one");
}

TEST(PrivateFile, ReplacingKeepsTheOldContentUntilTheNewIsCompletelyWritten) {
  TempDir dir;
  const auto file = dir / "config.toml";
  write_text_file(file, "old settings\n");

  // A file-size limit makes the write fail halfway, as a full disk would.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_private_file_atomically(file, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(result);
  EXPECT_EQ(read_text_file(file), "old settings\n");
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file is removed";

  ASSERT_TRUE(write_private_file_atomically(file, "new settings\n"));
  EXPECT_EQ(read_text_file(file), "new settings\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(PrivateFile, ALinkedFileIsReplacedWhereItLives) {
  TempDir dir;
  write_text_file(dir / "dotfiles" / "config.toml", "old");
  std::filesystem::create_symlink(dir / "dotfiles" / "config.toml", dir / "config.toml");
  ASSERT_TRUE(write_private_file_atomically(dir / "config.toml", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml"));
  EXPECT_EQ(read_text_file(dir / "dotfiles" / "config.toml"), "new");
}

TEST(PrivateFile, ReadingRefusesTextThatIsNotUtf8) {
  TempDir dir;
  write_text_file(dir / "f", "a\xff");
  EXPECT_EQ(read_utf8_file(dir / "f").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_bytes(dir / "f").value(), "a\xff");
  EXPECT_FALSE(read_utf8_file(dir / "missing"));
  EXPECT_TRUE(path_exists(dir / "f"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_FALSE(path_exists(dir / "f" / "below-a-file"));
}

}  // namespace
}  // namespace corvex
