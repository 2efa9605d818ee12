#pragma once
// The program's personal-data files: the configuration files, the QUIC servers' known_servers,
// the order log and its journal files, the copies kept of a user's file, the diagnostic log.
//
// Every file the program creates or replaces is written through an OwnFolder, and only there: a
// folder of the program's own (its folders are 0700, its files 0600), opened once, in which a
// name is written only when nothing is there or a regular file of the program's user is. A
// symbolic link (to a file or to nothing), a folder, a FIFO, a device or another user's file at the
// name is never followed, opened for writing, replaced or removed: the write is refused with a text
// that says what was found and what to do about it, and whatever is there stays as it was.
// Replacing is atomic (a temporary file in the same folder, synced, renamed over the old one), so a
// crash or a full disk in the middle of a save never leaves an empty or partial file.
//
// Reading goes through the functions at the end; failures are the system's error text.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

// Creates `dir` with every missing ancestor, each new folder with mode 0700. An existing folder is
// fine; an existing non-folder on the way is an error.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// Which file is at a name: a file replaced or removed under the program changes it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A regular file of the program's user, as found at a name.
struct OwnFileFacts {
  FileId id;
  std::uint64_t size = 0;
};

// What a write found at a name where it writes nothing. `text` says what was found, where, and
// what the user can do about it.
struct Refusal {
  enum class Kind { link, folder, other_kind, foreign_owner, system_error };
  Kind kind = Kind::system_error;
  std::string text;
};

class OwnFolder;

// A database file and its journal files ("-wal", "-shm", "-journal") found to be regular files of
// the program's user (or, the journal files, not there): the only thing SQLite is given to open for
// the program (see app/order_log/sqlite_handle.h), with links refused by SQLite itself as well.
class OwnDatabase {
 public:
  const std::filesystem::path& path() const { return path_; }
  FileId id() const { return id_; }

 private:
  friend class OwnFolder;
  OwnDatabase(std::filesystem::path path, FileId id) : path_(std::move(path)), id_(id) {}
  std::filesystem::path path_;
  FileId id_;
};

// A file opened for appending; closed when it goes.
class AppendFile {
 public:
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();
  // Writes all of `text` at the end of the file.
  std::expected<void, std::string> write(std::string_view text);

 private:
  friend class OwnFolder;
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class OwnFolder {
 public:
  struct Options {
    bool create = true;   // make the folder (and missing folders above it, 0700) when it is missing
    bool tighten = true;  // take the group's and others' access away from it (it is the program's own)
  };

  // Opens the folder. Refused: a path that is not a folder (a link to one is followed: the user's
  // folders may be linked), a folder of another user, one that cannot be made (the text is then the
  // system's alone) or opened.
  static std::expected<OwnFolder, Refusal> open(const std::filesystem::path& dir, Options options);
  static std::expected<OwnFolder, Refusal> open(const std::filesystem::path& dir) { return open(dir, Options{}); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

  // What is at `name`: nothing, or a regular file of the program's user (its facts). Anything else
  // is refused with its words.
  std::expected<std::optional<OwnFileFacts>, Refusal> look(std::string_view name) const;
  // Something, even a dangling link, is at `name`.
  bool occupied(std::string_view name) const;

  // Replaces what is at `name` (nothing, or a regular file of the user) with `text`, atomically,
  // mode 0600.
  std::expected<void, Refusal> replace(std::string_view name, std::string_view text) const;
  // Creates `name` as a new file holding `bytes` (mode 0600); fails when anything is there.
  std::expected<void, Refusal> create(std::string_view name, std::string_view bytes) const;
  // Moves the user's regular file at `name` to `to`, where nothing may be.
  std::expected<void, Refusal> move(std::string_view name, std::string_view to) const;
  // Opens `name` to append to it, creating it (0600) when missing.
  std::expected<AppendFile, Refusal> append(std::string_view name) const;
  // Removes the user's regular file at `name` only while it is still the file `id` (a file put in
  // its place since is left alone); true when it was removed.
  bool remove_if_same(std::string_view name, FileId id) const;
  // The database `name`, its journal files checked; created (empty, 0600) when missing and
  // `create` is set, else nothing when missing.
  std::expected<std::optional<OwnDatabase>, Refusal> database(std::string_view name, bool create) const;

  // "<name><suffix>" while nothing is at that name; otherwise the name with the time the copy is
  // made, "<name><suffix>-20240102T140500Z", and "-2", "-3" ... after it when the same second
  // already has one. For each suffix in `with` (a database's journal files), that name must be free
  // too.
  std::string free_copy_name(std::string_view name, std::string_view suffix,
                             std::initializer_list<std::string_view> with = {}) const;

 private:
  OwnFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(std::make_shared<Fd>(fd)) {}
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
  };
  std::expected<void, Refusal> refuse_unless_own(std::string_view name) const;

  std::filesystem::path path_;
  std::shared_ptr<Fd> fd_;  // the folder as it was opened: every write is made in it
};

// Reads the whole file as bytes.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// The most a configuration file may hold.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// Reads a file only when it is a regular file (a link to one is followed) of at most `limit` bytes.
// Anything else (a FIFO, a device, a folder, a larger file) is refused at once with the reason,
// without waiting for a writer or reading beyond the limit.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit = kMaxConfigFileBytes);
// read_regular_file, and text that is not valid UTF-8 is an error.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// True when the file system gives metadata for the path (following links); any error gives false.
bool path_exists(const std::filesystem::path& path);

}  // namespace corvex
