/*
 * Keeps the program's private files on POSIX. Folders are made with mode 0700 and files with mode
 * 0600, and nothing is written through a link or into anything but a regular file owned by this
 * user. OwnFolder::open takes a folder descriptor once, and every later call works relative to it
 * with *at calls, so a folder swapped after the open is not followed by name. look and judge
 * decide what may be touched and word each refusal, and replace, create, move, append and database
 * build on them. The free read functions guard against FIFOs, devices and oversized files.
 */
#include "core/config/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "core/text/utf8.h"

namespace corvex {

namespace {

// generic_category gives the portable errno wording; for example, ENOTDIR becomes "Not a
// directory", as the save error expects.
std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// errno is read when this is called, so the call must come right after the failing system call.
std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

// Closes a descriptor on every path out of a function.
struct ScopedFd {
  explicit ScopedFd(int f) : fd(f) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int fd;
};

// write may take only part of the text. The loop sends the rest and retries on EINTR. On failure
// it returns false with errno still set for the caller.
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
  // The limit is checked after each chunk, so up to one buffer past the limit is read before the
  // error. read_file_bytes passes the size_t maximum to mean no limit.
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

// Walks the path one component at a time so that each missing level is made with mode 0700. An
// existing entry is accepted only when stat shows a folder. An existing file gives ENOTDIR, which
// is how a file named blocker turns blocker/sub into "Not a directory".
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // The root and empty components are skipped; only real names are passed to mkdir.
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

// Called only after links, folders and regular files are ruled out, so the last line covers every
// other kind.
std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

Refusal refusal(Refusal::Kind kind, std::string text) { return Refusal{kind, std::move(text)}; }

// The path is prefixed so that each system error names the file it came from.
Refusal system_refusal(const std::filesystem::path& path, int err) {
  return refusal(Refusal::Kind::system_error, path.string() + ": " + system_text(err));
}

// The words for what is at `path` when it is not something the program may write: a link, a
// folder, another kind of file, another user's file. Nothing for a regular file of the user.
std::optional<Refusal> judge(const std::filesystem::path& path, const struct stat& st) {
  // A link is seen as a link only when the caller looked without following links. Its target is
  // read only for the message, and "?" stands in when the target cannot be read.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(path, ec);
    std::error_code missing;
    const bool dangling = !std::filesystem::exists(path, missing);
    return refusal(Refusal::Kind::link,
                   path.string() + " is a symbolic link to " + (ec ? std::string("?") : target.string()) +
                       (dangling ? ", which does not exist" : "") +
                       ": the program writes only a file of its own there and never through a link. Put the file "
                       "itself in its place, or remove the link.");
  }
  if (S_ISDIR(st.st_mode)) {
    return refusal(Refusal::Kind::folder, path.string() +
                                              " is a folder: the program keeps a file of its own there. Move the "
                                              "folder away (or rename it).");
  }
  if (!S_ISREG(st.st_mode)) {
    return refusal(Refusal::Kind::other_kind, path.string() + " is " + kind_of(st.st_mode) +
                                                  ": the program keeps a regular file of its own there. Remove it.");
  }
  // The owner is compared with the effective user, whose permissions the program writes with.
  if (st.st_uid != ::geteuid()) {
    return refusal(Refusal::Kind::foreign_owner,
                   path.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to this program's user " +
                       std::to_string(::geteuid()) +
                       ": the program writes only files of its own. Make it this user's (chown) or remove it.");
  }
  return std::nullopt;
}

// A name made for the temporary file of a replace: hidden, beside the target, unguessable enough
// that it is never met by accident.
std::string temporary_name(std::string_view name, unsigned attempt) {
  // The counter makes two names made in the same clock tick differ, and the attempt number makes
  // each retry in replace differ. Only the low 48 bits are kept and printed as 12 hex digits,
  // giving ".config.toml." plus those digits for config.toml.
  static std::atomic<std::uint64_t> counter{0};
  const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::uint64_t n = t ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{attempt} << 48) ^
                          static_cast<std::uint64_t>(::getpid());
  char buf[24];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFull));
  return "." + std::string(name) + "." + buf;
}

// Accepts a single path component only: no slash, no NUL, and neither "." nor "..". This keeps
// every *at call inside the opened folder.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

OwnFolder::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

std::expected<OwnFolder, Refusal> OwnFolder::open(const std::filesystem::path& dir_in, Options options) {
  // An empty path means the working folder.
  const std::filesystem::path dir = dir_in.empty() ? std::filesystem::path(".") : dir_in;
  if (options.create) {
    // The system's own words: the callers say which folder could not be made.
    if (auto made = create_private_directories(dir); !made)
      return std::unexpected(refusal(Refusal::Kind::system_error, made.error()));
  }
  // O_DIRECTORY makes the open fail with ENOTDIR when a non-folder is there, which becomes the
  // other_kind refusal below. The descriptor stays open for as long as the OwnFolder lives.
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) {
    const int err = errno;
    if (err == ENOTDIR)
      return std::unexpected(refusal(Refusal::Kind::other_kind, dir.string() + " is not a folder: the program keeps its "
                                                                               "files in a folder of its own there. "
                                                                               "Move it away."));
    return std::unexpected(system_refusal(dir, err));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(system_refusal(dir, errno));
  // Ownership is checked on the opened descriptor rather than the name, so it is the same folder
  // that every later call uses.
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(refusal(Refusal::Kind::foreign_owner,
                                   dir.string() + " belongs to user " + std::to_string(st.st_uid) +
                                       ", not to this program's user " + std::to_string(::geteuid()) +
                                       ": the program writes only in a folder of its own. Make it this user's "
                                       "(chown) or remove it."));
  }
  // Nobody else may put anything (a link, say) into the program's own folder.
  if (options.tighten && (st.st_mode & 0077) != 0) (void)::fchmod(fd.fd, st.st_mode & 0700);
  // exchange moves the descriptor out of the ScopedFd so that its destructor does not close it.
  OwnFolder folder(dir, std::exchange(fd.fd, -1));
  return folder;
}

// Returns an empty optional when the name does not exist, a refusal for anything judge rejects,
// and otherwise the file's device and inode identity with its size.
std::expected<std::optional<OwnFileFacts>, Refusal> OwnFolder::look(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(refusal(Refusal::Kind::system_error, "not a file name: " + std::string(name)));
  struct stat st {};
  if (::fstatat(fd_->fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing file is not an error: it is something the program may create.
    if (errno == ENOENT) return std::optional<OwnFileFacts>{};
    return std::unexpected(system_refusal(*this / name, errno));
  }
  if (auto refused = judge(*this / name, st)) return std::unexpected(std::move(*refused));
  return OwnFileFacts{FileId{st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size)};
}

bool OwnFolder::occupied(std::string_view name) const {
  struct stat st {};
  return ::fstatat(fd_->fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, Refusal> OwnFolder::refuse_unless_own(std::string_view name) const {
  auto found = look(name);
  if (!found) return std::unexpected(std::move(found.error()));
  return {};
}

// Writes a hidden temporary file beside the target, syncs and closes it, then renames it over the
// target, so a reader sees either the old file or the complete new one. The target is looked at
// first, so a link, folder or foreign file there is refused before anything is written.
std::expected<void, Refusal> OwnFolder::replace(std::string_view name, std::string_view text) const {
  auto found = look(name);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string target(name);
  // A rename would replace even a file the user made read-only; keep the protection a direct write
  // has.
  if (*found && ::faccessat(fd_->fd, target.c_str(), W_OK, AT_EACCESS) != 0)
    return std::unexpected(system_refusal(*this / name, errno));
  std::string temp;
  ScopedFd out(-1);
  // O_EXCL together with O_NOFOLLOW means an existing name, even a link, is never opened. On
  // EEXIST a fresh name is tried, up to 102 names in all.
  for (unsigned attempt = 0; out.fd < 0; ++attempt) {
    temp = temporary_name(name, attempt);
    out.fd = ::openat(fd_->fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0 && (errno != EEXIST || attempt > 100)) return std::unexpected(system_refusal(*this / name, errno));
  }
  // Every failure after the temporary file exists removes it, so a failed replace leaves the old
  // target as it was.
  auto fail = [&](int err) {
    ::unlinkat(fd_->fd, temp.c_str(), 0);
    return std::unexpected(system_refusal(*this / name, err));
  };
  // The data is synced before the rename, so the target name never points at data held only in
  // memory.
  if (!write_all(out.fd, text) || ::fsync(out.fd) != 0) return fail(errno);
  // The descriptor leaves the ScopedFd before close, so a failed close is seen and the destructor
  // does not close it again.
  const int closing = std::exchange(out.fd, -1);
  if (::close(closing) != 0) return fail(errno);
  if (::renameat(fd_->fd, temp.c_str(), fd_->fd, target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  (void)::fsync(fd_->fd);
  return {};
}

// Unlike replace, there is no look first. O_EXCL makes any existing name fail with EEXIST, and a
// partly written file is removed.
std::expected<void, Refusal> OwnFolder::create(std::string_view name, std::string_view bytes) const {
  if (!plain_name(name)) return std::unexpected(refusal(Refusal::Kind::system_error, "not a file name: " + std::string(name)));
  const std::string file(name);
  ScopedFd out(::openat(fd_->fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(system_refusal(*this / name, errno));
  if (!write_all(out.fd, bytes) || ::fsync(out.fd) != 0) {
    const int err = errno;
    ::unlinkat(fd_->fd, file.c_str(), 0);
    return std::unexpected(system_refusal(*this / name, err));
  }
  (void)::fsync(fd_->fd);
  return {};
}

// The source must pass look, and the destination must not exist. RENAME_NOREPLACE makes that check
// atomic. Where it is unsupported (EINVAL or ENOSYS), the destination is checked first and a plain
// rename follows, and an occupied destination is reported as EEXIST.
std::expected<void, Refusal> OwnFolder::move(std::string_view name, std::string_view to) const {
  if (auto own = refuse_unless_own(name); !own) return own;
  if (!plain_name(to)) return std::unexpected(refusal(Refusal::Kind::system_error, "not a file name: " + std::string(to)));
  const std::string from_text(name);
  const std::string to_text(to);
  if (::renameat2(fd_->fd, from_text.c_str(), fd_->fd, to_text.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    // A file system without the no-replace rename: the name is looked at first instead.
    if ((err != EINVAL && err != ENOSYS) || occupied(to))
      return std::unexpected(system_refusal(*this / name, err == EINVAL || err == ENOSYS ? EEXIST : err));
    if (::renameat(fd_->fd, from_text.c_str(), fd_->fd, to_text.c_str()) != 0)
      return std::unexpected(system_refusal(*this / name, errno));
  }
  (void)::fsync(fd_->fd);
  return {};
}

// Unlinks only while the name still has the same device and inode as id, so a file replaced since
// then is left alone. false covers both a refusal and a mismatch.
bool OwnFolder::remove_if_same(std::string_view name, FileId id) const {
  auto found = look(name);
  if (!found || !*found || (*found)->id != id) return false;
  return ::unlinkat(fd_->fd, std::string(name).c_str(), 0) == 0;
}

// Opens for appending and creates the file with mode 0600 when it is missing. The opened file is
// judged through fstat, so the checks apply to what was actually opened.
std::expected<AppendFile, Refusal> OwnFolder::append(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(refusal(Refusal::Kind::system_error, "not a file name: " + std::string(name)));
  const std::string file(name);
  // Never waits: a FIFO there without a reader fails at once rather than blocking the writer.
  ScopedFd out(::openat(fd_->fd, file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  // After a failed open, look is asked why, so a link or folder gets its worded refusal instead of
  // a bare errno.
  if (out.fd < 0) {
    const int err = errno;
    if (auto found = look(name); !found) return std::unexpected(std::move(found.error()));
    return std::unexpected(system_refusal(*this / name, err));
  }
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return std::unexpected(system_refusal(*this / name, errno));
  if (auto refused = judge(*this / name, st)) return std::unexpected(std::move(*refused));
  // A file left behind by an older version or created by hand may be readable by others.
  if ((st.st_mode & 0077) != 0) (void)::fchmod(out.fd, st.st_mode & 0700);
  return AppendFile(std::exchange(out.fd, -1));
}

// Each companion name and the database itself must pass look. A missing database gives an empty
// optional when create is false; otherwise an empty file is made. The result carries the identity
// seen after that.
std::expected<std::optional<OwnDatabase>, Refusal> OwnFolder::database(std::string_view name, bool create) const {
  // SQLite makes and opens these beside the database by its name; each must be nothing or the
  // user's own file before it is given the chance.
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    auto found = look(std::string(name) + std::string(suffix));
    if (!found) return std::unexpected(std::move(found.error()));
  }
  auto found = look(name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    if (!create) return std::optional<OwnDatabase>{};
    const std::string file(name);
    ScopedFd made(::openat(fd_->fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // EEXIST is tolerated here: the file may have appeared in between, and the second look judges
    // whatever is there.
    if (made.fd < 0 && errno != EEXIST) return std::unexpected(system_refusal(*this / name, errno));
    found = look(name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(system_refusal(*this / name, ENOENT));
  }
  return std::optional<OwnDatabase>(OwnDatabase(*this / name, (*found)->id));
}

// Returns name plus suffix when neither it nor any of its "with" companions is taken. Otherwise it
// appends a UTC timestamp, then "-2", "-3" and so on, until all the names are free. The result is
// only checked, not reserved.
std::string OwnFolder::free_copy_name(std::string_view name, std::string_view suffix,
                                      std::initializer_list<std::string_view> with) const {
  auto free = [&](const std::string& candidate) {
    if (occupied(candidate)) return false;
    for (std::string_view w : with)
      if (occupied(candidate + std::string(w))) return false;
    return true;
  };
  const std::string first = std::string(name) + std::string(suffix);
  if (free(first)) return first;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string candidate = first + "-" + stamp;
  for (int n = 2; !free(candidate); ++n) candidate = first + "-" + stamp + "-" + std::to_string(n);
  return candidate;
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The current descriptor is closed before the other's is taken. The self-check keeps a self-move
// from closing the descriptor it keeps.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

// On failure this returns errno's text; any bytes already written stay in the file.
std::expected<void, std::string> AppendFile::write(std::string_view text) {
  if (!write_all(fd_, text)) return last_error();
  return {};
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return last_error();
  // Has no size limit and no file-kind check, unlike read_regular_file.
  return read_all(fd.fd, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // Looked at before it is opened: opening a FIFO for reading waits for a writer, and opening some
  // devices does something.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  // The same test runs before and after the open. A non-regular file, or one larger than limit, is
  // refused with its size in the message.
  auto refuse = [&](const struct stat& s) -> std::optional<std::string> {
    if (!S_ISREG(s.st_mode)) return std::string("not a regular file");
    if (static_cast<std::uintmax_t>(s.st_size) > limit)
      return "larger than " + std::to_string(limit) + " bytes (" + std::to_string(s.st_size) + " bytes)";
    return std::nullopt;
  };
  if (auto reason = refuse(st)) return std::unexpected(*reason);
  // Whatever was swapped in between the look and the open is looked at again, and never waited on.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) return last_error();
  // The second check, on the descriptor, catches a file swapped in after the stat. O_NONBLOCK kept
  // such a FIFO from blocking the open.
  if (::fstat(fd.fd, &st) != 0) return last_error();
  if (auto reason = refuse(st)) return std::unexpected(*reason);
  return read_all(fd.fd, limit);
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  // Validity is checked on the whole text after it is read, so a bad byte anywhere gives this one
  // message, which the loader reports as "Failed to read".
  if (text && !text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  // stat follows links, so a dangling link counts as absent. Any other stat failure, such as a
  // denied permission, also returns false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace corvex
