#pragma once
// File operations for the program's personal-data files: the configuration files and the order log.
// Folders the program creates are 0700 and files 0600; a configuration file is replaced atomically
// so that a crash or a full disk in the middle of a save never leaves an empty or partial file.
// Failures are returned as the system's error text.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvex {

// Creates `dir` with every missing ancestor, each new folder with mode 0700. An existing folder is
// fine; an existing non-folder on the way is an error.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir);

// Replaces the content of `path` with `text`: a temporary file in the same folder (mode 0600) is
// written, flushed to disk and renamed over the target. A target that is a symbolic link has the
// file it points to replaced. A target the user has made read-only is refused, as a direct write
// would be.
std::expected<void, std::string> write_private_file_atomically(const std::filesystem::path& path,
                                                               std::string_view text);

// The same, except that whatever is at `path` itself is replaced: a symbolic link there is replaced
// by a regular file, and the file it pointed to is left as it is.
std::expected<void, std::string> replace_with_private_file(const std::filesystem::path& path, std::string_view text);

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

// Creates `path` as a new file with mode 0600 holding `bytes`; fails when something is already
// there.
std::expected<void, std::string> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` as an empty file with mode 0600 when nothing is there yet; an existing file is left
// as it is.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path);

// True when the file system gives metadata for the path (following links); any error gives false.
bool path_exists(const std::filesystem::path& path);

}  // namespace corvex
