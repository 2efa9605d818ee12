#pragma once
// Owning handles for the SQLite C API, shared by the order-log writer and its query.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

namespace corvex {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Opens the file with `flags` and sets the busy timeout every connection to the order log uses
// (5 s: the writer of one connection and a reader, or two writers during a reconnect, wait for
// each other rather than fail at once). On failure the text is SQLite's message.
inline SqliteDb open_sqlite(const std::filesystem::path& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

}  // namespace corvex
