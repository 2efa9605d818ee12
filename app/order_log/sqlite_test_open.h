#pragma once
// Tests and benchmarks look into an order log, or lock it, from a connection of their own, opened
// by its path as another program would (through the same checks the program's own opens pass).
#include <filesystem>
#include <string>

#include "app/order_log/sqlite_handle.h"

namespace corvex {

inline SqliteDb open_sqlite_for_test(const std::filesystem::path& path, int flags, std::string& error) {
  auto folder = OwnFolder::open(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
                                {.create = false, .tighten = false});
  if (!folder) {
    error = folder.error().text;
    return nullptr;
  }
  auto file = folder->database(path.filename().string(), (flags & SQLITE_OPEN_CREATE) != 0);
  if (!file || !*file) {
    error = file ? path.string() + ": no such file" : file.error().text;
    return nullptr;
  }
  return open_sqlite(**file, flags, error);
}

}  // namespace corvex
