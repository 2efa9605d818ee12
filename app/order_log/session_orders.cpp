#include "app/order_log/session_orders.h"

#include "app/order_log/order_log.h"
#include "app/order_log/sqlite_handle.h"
#include "core/config/private_file.h"
#include "core/model/records_json.h"
#include "core/text/utf8.h"

namespace corvex {

namespace {

// logged_at holds whole seconds, so rows written within one second are ordered by id: the later
// write comes first.
constexpr const char* kTodaysOrders =
    "SELECT raw_json FROM orders WHERE date(logged_at) = date('now') ORDER BY logged_at DESC, id DESC";

}  // namespace

std::expected<std::vector<Order>, std::string> load_session_orders() {
  auto path = order_log_path();
  if (!path) return std::unexpected(std::string("Could not determine DB path"));
  return load_session_orders_at(*path);
}

std::expected<std::vector<Order>, std::string> load_session_orders_at(const std::filesystem::path& path) {
  if (!path_exists(path)) return std::vector<Order>{};
  // Even a reading connection makes the -shm file of a log in write-ahead mode: the file and its
  // journal files are looked at as the writer looks at them, and nothing is made through a link.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto folder = OwnFolder::open(dir, {.create = false, .tighten = false});
  if (!folder) return std::unexpected("Failed to open orders DB: " + folder.error().text);
  auto file = folder->database(path.filename().string(), /*create=*/false);
  if (!file) return std::unexpected("Failed to open orders DB: " + file.error().text);
  if (!*file) return std::vector<Order>{};
  std::string error;
  SqliteDb db = open_sqlite(**file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, error);
  if (!db) return std::unexpected("Failed to open orders DB: " + error);

  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), kTodaysOrders, -1, &raw, nullptr);
  SqliteStatement stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected("Query failed: " + std::string(sqlite3_errmsg(db.get())));

  std::vector<Order> orders;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    // A partial list would look complete to the user; report the failure instead.
    if (step != SQLITE_ROW) return std::unexpected("Query failed: " + std::string(sqlite3_errmsg(db.get())));
    if (sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT) continue;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const std::string_view json(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
    if (!text::is_valid_utf8(json)) continue;
    auto order = read_order_json(json);
    if (!order) continue;
    orders.push_back(std::move(*order));
  }
  return orders;
}

}  // namespace corvex
