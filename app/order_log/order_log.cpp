#include "app/order_log/order_log.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/config/config_file.h"
#include "app/order_log/sqlite_handle.h"
#include "core/config/private_file.h"
#include "core/diag/diag.h"
#include "core/model/records_json.h"

namespace corvex {

namespace {

constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    logged_at TEXT NOT NULL DEFAULT (datetime('now')),
    account_id TEXT,
    order_id TEXT,
    order_chain_id TEXT,
    version INTEGER,
    instrument TEXT,
    side TEXT,
    order_type TEXT,
    status TEXT,
    final_status INTEGER,
    quantity REAL,
    limit_price REAL,
    average_price REAL,
    filled_quantity REAL,
    tif TEXT,
    issue_time TEXT,
    transaction_time TEXT,
    raw_json TEXT,
    UNIQUE(order_id, version)
);)";

// Writing an order version that is already there replaces its row (new id, new logged_at).
constexpr const char* kInsert = R"(INSERT OR REPLACE INTO orders (
        account_id, order_id, order_chain_id, version, instrument, side, order_type,
        status, final_status, quantity, limit_price, average_price, filled_quantity,
        tif, issue_time, transaction_time, raw_json
    ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))";

void log_line(std::string_view text) { write_stderr_line("[order-logger] " + std::string(text)); }

// The order id as a debugging aid shows it: None, or Some("id").
std::string debug_order_id(const std::optional<std::string>& id) {
  if (!id) return "None";
  std::string out = "Some(\"";
  for (char c : *id) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// A reconnect starts the new writer while the old one may still hold the file. Switching the
// journal mode gives up at once when another connection holds a lock (SQLite's busy handler is
// not consulted there), and a writer that fails its setup loses every order of its connection:
// a setup step that finds the file busy is tried again for a bounded time.
int exec_setup_step(sqlite3* db, const char* sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<SqliteDb, std::string> open_writer_db(const std::filesystem::path& path) {
  if (auto dir = path.parent_path(); !dir.empty()) {
    if (auto made = create_private_directories(dir); !made)
      return std::unexpected("Failed to create DB directory: " + made.error());
  }
  // SQLite gives its -wal and -shm files the mode of the database file, so creating that one 0600
  // keeps all three private. A failure here shows up as SQLite's own open error just below.
  (void)create_private_file(path);
  std::string error;
  SqliteDb db = open_sqlite(path,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                SQLITE_OPEN_EXRESCODE,
                            error);
  if (!db) return std::unexpected("Failed to open orders DB: " + error);
  if (exec_setup_step(db.get(), "PRAGMA journal_mode=WAL;") != SQLITE_OK)
    return std::unexpected("Failed to set WAL mode: " + std::string(sqlite3_errmsg(db.get())));
  if (exec_setup_step(db.get(), kCreateTable) != SQLITE_OK)
    return std::unexpected("Failed to create orders table: " + std::string(sqlite3_errmsg(db.get())));
  return db;
}

bool bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (!value) return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  return sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool bind_int(sqlite3_stmt* stmt, int index, std::optional<std::int64_t> value) {
  if (!value) return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  return sqlite3_bind_int64(stmt, index, *value) == SQLITE_OK;
}

bool bind_real(sqlite3_stmt* stmt, int index, std::optional<double> value) {
  if (!value) return sqlite3_bind_null(stmt, index) == SQLITE_OK;
  return sqlite3_bind_double(stmt, index, *value) == SQLITE_OK;
}

bool bind_order(sqlite3_stmt* stmt, const std::string& account_id, const Order& o, const std::string& raw_json) {
  std::optional<std::int64_t> final_status;
  if (o.finalStatus) final_status = *o.finalStatus ? 1 : 0;
  return bind_text(stmt, 1, account_id) && bind_text(stmt, 2, o.orderId) && bind_text(stmt, 3, o.orderChainId) &&
         bind_int(stmt, 4, o.version) && bind_text(stmt, 5, o.instrument) && bind_text(stmt, 6, o.side) &&
         bind_text(stmt, 7, o.type) && bind_text(stmt, 8, o.status) && bind_int(stmt, 9, final_status) &&
         bind_real(stmt, 10, o.quantity) && bind_real(stmt, 11, o.limitPrice) &&
         bind_real(stmt, 12, o.averagePrice) && bind_real(stmt, 13, o.filledQuantity) &&
         bind_text(stmt, 14, o.tif) && bind_text(stmt, 15, o.issueTime) && bind_text(stmt, 16, o.transactionTime) &&
         bind_text(stmt, 17, raw_json);
}

class BatchWriter {
 public:
  explicit BatchWriter(sqlite3* db) : db_(db) {}

  // Every insert commits on its own, so the rows before a failure stay; the rest of the batch is
  // dropped with one line.
  void write(const OrderLogMessage::LogOrders& batch) {
    if (!insert_ && !prepare()) return fail();
    sqlite3_stmt* stmt = insert_.get();
    for (const Order& order : batch.orders) {
      std::string raw_json;
      try {
        raw_json = serialize_order(order);
      } catch (const std::exception& e) {
        log_line("failed to serialize order " + debug_order_id(order.orderId) + ": " + e.what());
        continue;
      }
      const bool ok = bind_order(stmt, batch.account_id, order, raw_json) && sqlite3_step(stmt) == SQLITE_DONE;
      if (!ok) return fail();
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }

 private:
  bool prepare() {
    sqlite3_stmt* raw = nullptr;
    const bool ok = sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) == SQLITE_OK;
    insert_.reset(raw);
    return ok && insert_;
  }
  void fail() {
    log_line("insert error: " + std::string(sqlite3_errmsg(db_)));
    if (insert_) {
      sqlite3_reset(insert_.get());
      sqlite3_clear_bindings(insert_.get());
    }
  }

  sqlite3* db_;
  SqliteStatement insert_;  // prepared once per thread, reused for every order
};

}  // namespace

std::optional<std::filesystem::path> order_log_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "orders.db";
}

void run_order_logger(rt::Receiver<OrderLogMessage> rx, const std::filesystem::path& path) {
  auto db = open_writer_db(path);
  if (!db) {
    { auto drop = std::move(rx); }
    log_line("thread error: " + db.error());
    return;
  }
  log_line("started, db=" + path.string());
  {
    BatchWriter writer(db->get());
    while (auto message = rx.recv_blocking()) {
      if (std::holds_alternative<OrderLogMessage::Shutdown>(message->value)) break;
      writer.write(std::get<OrderLogMessage::LogOrders>(message->value));
    }
  }
  log_line("shutting down");
}

std::expected<OrderLogger, std::string> start_order_logger(std::filesystem::path path) {
  auto [tx, rx] = rt::unbounded_channel<OrderLogMessage>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  try {
    std::thread([rx = std::move(rx), path = std::move(path), done]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      run_order_logger(std::move(rx), path);
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("Failed to spawn order-logger thread: " + e.code().message());
  }
  return OrderLogger{std::move(tx), std::move(finished)};
}

void send_orders_to_log(OrderLogSender& tx, std::string_view account_id, std::span<const Order> orders) {
  if (orders.empty()) return;
  (void)tx.send(OrderLogMessage::LogOrders{std::string(account_id), std::vector<Order>(orders.begin(), orders.end())});
}

bool shutdown_order_logger(OrderLogger& logger, std::chrono::milliseconds limit) {
  (void)logger.tx.send(OrderLogMessage::Shutdown{});
  if (!logger.finished.valid()) return true;
  return logger.finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace corvex
