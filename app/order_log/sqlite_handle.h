#pragma once
// Owning handles for the SQLite C API, shared by the order-log writer and its query.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/config/private_file.h"

namespace corvex {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// The busy timeout every connection to the order log uses (5 s: the writer of one connection and a
// reader, or two writers during a reconnect, wait for each other rather than fail at once).
inline constexpr int kSqliteBusyTimeoutMs = 5000;

// Opens the database the program's folder has checked (a regular file of the user's, its journal
// files too; see private_file.h) with `flags`, and SQLite refusing a link in its place as well,
// then sets the busy timeout. The only way the program opens SQLite: no path of any other kind
// reaches it. On failure the text is SQLite's message.
inline SqliteDb open_sqlite(const OwnDatabase& file, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.path().c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs);
  return db;
}

}  // namespace corvex
