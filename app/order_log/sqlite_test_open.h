#pragma once
// Tests and benchmarks look into an order log, or lock it, from a connection of their own, opened
// by its path as another program would.
#include <filesystem>
#include <string>

#include "app/order_log/sqlite_handle.h"

namespace corvex {

inline SqliteDb open_sqlite_for_test(const std::filesystem::path& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs);
  return db;
}

}  // namespace corvex
