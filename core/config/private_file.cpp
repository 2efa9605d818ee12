#include "core/config/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "core/text/utf8.h"

namespace corvex {

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end; more than `limit` bytes (a file still growing while it is read) is an error.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::unexpected("larger than " + std::to_string(limit) + " bytes");
  }
  return text;
}

}  // namespace

std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(system_text(ENOTDIR));
    }
    return std::unexpected(system_text(err));
  }
  return {};
}

namespace {

// Writes `text` to a temporary file next to `target` and renames it over `target`.
std::expected<void, std::string> write_and_rename(const std::filesystem::path& target, std::string_view text) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(temp.data()));  // mode 0600
  if (fd.get() < 0) return last_error();
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(err));
  };
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::expected<void, std::string> write_private_file_atomically(const std::filesystem::path& path,
                                                               std::string_view text) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  // A rename would replace even a file the user made read-only; keep the protection a direct write
  // has.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0) return last_error();
  return write_and_rename(target, text);
}

std::expected<void, std::string> replace_with_private_file(const std::filesystem::path& path, std::string_view text) {
  struct stat st {};
  // As above for a read-only regular file; a link's own permissions mean nothing.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) != 0)
    return last_error();
  return write_and_rename(path, text);
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  return read_all(fd.get(), std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Looked at before it is opened: opening a FIFO for reading waits for a writer, and opening some
  // devices does something.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  auto refuse = [&](const struct stat& s) -> std::optional<std::string> {
    if (!S_ISREG(s.st_mode)) return std::string("not a regular file");
    if (static_cast<std::uintmax_t>(s.st_size) > limit)
      return "larger than " + std::to_string(limit) + " bytes (" + std::to_string(s.st_size) + " bytes)";
    return std::nullopt;
  };
  if (auto reason = refuse(st)) return std::unexpected(*reason);
  // Whatever was swapped in between the look and the open is looked at again, and never waited on.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return last_error();
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (auto reason = refuse(st)) return std::unexpected(*reason);
  return read_all(fd.get(), limit);
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (text && !text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(system_text(err));
  }
  return {};
}

std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0 && errno != EEXIST) return last_error();
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace corvex
