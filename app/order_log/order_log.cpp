#include "app/order_log/order_log.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/config/config_file.h"
#include "app/order_log/sqlite_handle.h"
#include "core/config/private_file.h"
#include "core/diag/diag.h"
#include "core/diag/logger.h"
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
  // A commit is on the disk itself, not only handed to the system, before the writer takes more.
  if (exec_setup_step(db.get(), "PRAGMA synchronous=FULL;") != SQLITE_OK)
    return std::unexpected("Failed to set synchronous mode: " + std::string(sqlite3_errmsg(db.get())));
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

// A transaction holds whatever was queued when it began, up to these bounds: enough rows that one
// commit (one sync of the log to disk) serves thousands of updates, and little enough time that an
// update is on disk well within a fifth of a second of reaching the writer.
constexpr std::size_t kMaxRowsPerCommit = 20000;
constexpr std::chrono::milliseconds kMaxCommitDelay{50};

// Writes the rows of one transaction at a time. A failing insert drops the rest of its message with
// one line, as it always did; the rows before it, and the other messages, stay. A failure that
// takes the whole transaction with it (SQLite rolls back on some I/O and disk-full errors, and a
// trigger may ask for it) has the rows written before it written again, once.
class Writer {
 public:
  Writer(sqlite3* db, OrderLogProgress* progress) : db_(db), progress_(progress) {}

  // Writes `first` and then whatever else is queued, up to the bounds, in one transaction. False
  // when the writer is to stop afterwards (Shutdown, or every sender gone and the queue empty).
  bool write_round(OrderLogMessage::LogOrders first, rt::Receiver<OrderLogMessage>& rx) {
    held_.clear();
    replayed_ = false;
    in_txn_ = exec("BEGIN IMMEDIATE");
    const auto started = std::chrono::steady_clock::now();
    std::size_t rows = first.orders.size();
    write_message(std::move(first));
    bool go_on = true;
    while (rows < kMaxRowsPerCommit && std::chrono::steady_clock::now() - started < kMaxCommitDelay) {
      auto next = rx.try_recv();
      if (!next) {
        go_on = next.error() != rt::RecvError::Closed;
        break;
      }
      auto* batch = std::get_if<OrderLogMessage::LogOrders>(&next->value);
      if (batch == nullptr) {
        go_on = false;
        break;
      }
      rows += batch->orders.size();
      write_message(std::move(*batch));
    }
    commit();
    if (progress_ != nullptr) progress_->settled += rows;
    return go_on;
  }

 private:
  // One message of the open transaction and how many of its orders were inserted (or skipped):
  // kept until the commit, so a rolled-back transaction can be written again.
  struct Held {
    OrderLogMessage::LogOrders batch;
    std::size_t done = 0;
  };
  enum class Outcome { Ok, Failed, RolledBack };

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  void write_message(OrderLogMessage::LogOrders batch) {
    held_.push_back(Held{std::move(batch), 0});
    Held& h = held_.back();
    if (insert_up_to(h, h.batch.orders.size(), /*quiet=*/false) == Outcome::RolledBack) replay();
  }

  // Inserts the orders of `h` from h.done up to `end`; stops at the first failure with one line.
  Outcome insert_up_to(Held& h, std::size_t end, bool quiet) {
    if (!insert_ && !prepare()) return fail();
    sqlite3_stmt* stmt = insert_.get();
    for (; h.done < end; ++h.done) {
      const Order& order = h.batch.orders[h.done];
      std::string raw_json;
      try {
        raw_json = serialize_order(order);
      } catch (const std::exception& e) {
        if (!quiet) log_line("failed to serialize order " + debug_order_id(order.orderId) + ": " + e.what());
        continue;
      }
      const bool ok = bind_order(stmt, h.batch.account_id, order, raw_json) && sqlite3_step(stmt) == SQLITE_DONE;
      if (!ok) return fail();
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    return Outcome::Ok;
  }

  // The transaction is gone, and with it every row of it written so far: each held message is
  // written again up to where it had come. Only once per transaction; what fails again is lost.
  void replay() {
    in_txn_ = false;
    std::size_t rows = 0;
    for (const Held& h : held_) rows += h.done;
    if (!replayed_ && exec("BEGIN IMMEDIATE")) {
      replayed_ = in_txn_ = true;
      bool whole = true;
      for (Held& h : held_) {
        const std::size_t end = std::exchange(h.done, 0);
        if (insert_up_to(h, end, /*quiet=*/true) == Outcome::RolledBack) {
          whole = false;
          break;
        }
      }
      if (whole) return;
      in_txn_ = false;
    }
    if (rows > 0) log_line(std::to_string(rows) + " rows of a rolled-back transaction were not written");
    for (Held& h : held_) h.done = 0;  // none of them is in the file any more, and none is tried again
  }

  void commit() {
    if (!in_txn_) return;
    if (exec("COMMIT")) return;
    log_line("commit error: " + std::string(sqlite3_errmsg(db_)));
    if (!sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
    replay();
    if (in_txn_ && !exec("COMMIT")) {
      log_line("commit error: " + std::string(sqlite3_errmsg(db_)));
      if (!sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
      in_txn_ = false;
      replay();  // only reports what is lost: the one replay is spent
    }
  }

  bool prepare() {
    sqlite3_stmt* raw = nullptr;
    const bool ok = sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) == SQLITE_OK;
    insert_.reset(raw);
    return ok && insert_;
  }

  Outcome fail() {
    log_line("insert error: " + std::string(sqlite3_errmsg(db_)));
    if (insert_) {
      sqlite3_reset(insert_.get());
      sqlite3_clear_bindings(insert_.get());
    }
    return in_txn_ && sqlite3_get_autocommit(db_) ? Outcome::RolledBack : Outcome::Failed;
  }

  sqlite3* db_;
  OrderLogProgress* progress_;
  SqliteStatement insert_;  // prepared once per thread, reused for every order
  std::vector<Held> held_;
  bool in_txn_ = false;
  bool replayed_ = false;
};

// The writers of the process that may still be running, for the wait at exit. Entries of writers
// that have ended are dropped whenever the list is used.
struct RunningWriter {
  std::shared_future<void> finished;
  std::shared_ptr<OrderLogProgress> progress;
};

std::mutex& running_mutex() {
  static std::mutex m;
  return m;
}

std::vector<RunningWriter>& running_writers() {
  static std::vector<RunningWriter> writers;
  return writers;
}

void forget_finished_writers() {
  auto& writers = running_writers();
  std::erase_if(writers, [](const RunningWriter& w) {
    return w.finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

void warn_not_written(const OrderLogProgress* progress, std::chrono::milliseconds limit) {
  const std::uint64_t rows = progress != nullptr ? progress->not_written() : 0;
  target_logger("corvex2::order_log")
      ->warn("Order log writer did not finish within {} ms: {} order rows not written", limit.count(), rows);
}

}  // namespace

std::optional<std::filesystem::path> order_log_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "orders.db";
}

void run_order_logger(rt::Receiver<OrderLogMessage> rx, const std::filesystem::path& path,
                      OrderLogProgress* progress) {
  auto db = open_writer_db(path);
  if (!db) {
    { auto drop = std::move(rx); }
    log_line("thread error: " + db.error());
    return;
  }
  log_line("started, db=" + path.string());
  {
    Writer writer(db->get(), progress);
    while (auto message = rx.recv_blocking()) {
      auto* batch = std::get_if<OrderLogMessage::LogOrders>(&message->value);
      if (batch == nullptr || !writer.write_round(std::move(*batch), rx)) break;
    }
  }
  log_line("shutting down");
}

std::expected<OrderLogger, std::string> start_order_logger(std::filesystem::path path) {
  auto [tx, rx] = rt::unbounded_channel<OrderLogMessage>();
  auto progress = std::make_shared<OrderLogProgress>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  try {
    std::thread([rx = std::move(rx), path = std::move(path), done, progress]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      run_order_logger(std::move(rx), path, progress.get());
      done->set_value();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("Failed to spawn order-logger thread: " + e.code().message());
  }
  {
    std::lock_guard lock(running_mutex());
    forget_finished_writers();
    running_writers().push_back(RunningWriter{finished, progress});
  }
  return OrderLogger{OrderLogSender(std::move(tx), progress), std::move(finished), std::move(progress)};
}

std::expected<void, OrderLogMessage> OrderLogSender::send(OrderLogMessage message) {
  std::uint64_t rows = 0;
  if (const auto* batch = std::get_if<OrderLogMessage::LogOrders>(&message.value)) rows = batch->orders.size();
  // Counted before the writer can see them, so it never settles more than was handed over.
  if (progress_) progress_->handed += rows;
  auto sent = tx_.send(std::move(message));
  if (!sent && progress_) progress_->handed -= rows;
  return sent;
}

void send_orders_to_log(OrderLogSender& tx, std::string_view account_id, std::span<const Order> orders) {
  if (orders.empty()) return;
  (void)tx.send(OrderLogMessage::LogOrders{std::string(account_id), std::vector<Order>(orders.begin(), orders.end())});
}

bool shutdown_order_logger(OrderLogger& logger, std::chrono::milliseconds limit) {
  (void)logger.tx.send(OrderLogMessage::Shutdown{});
  logger.tx = OrderLogSender{};
  if (!logger.finished.valid()) return true;
  if (logger.finished.wait_for(limit) == std::future_status::ready) return true;
  warn_not_written(logger.progress.get(), limit);
  return false;
}

bool wait_for_order_loggers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<RunningWriter> writers;
  {
    std::lock_guard lock(running_mutex());
    forget_finished_writers();
    writers = running_writers();
  }
  bool all = true;
  for (const RunningWriter& w : writers) {
    if (w.finished.wait_until(deadline) == std::future_status::ready) continue;
    warn_not_written(w.progress.get(), limit);
    all = false;
  }
  return all;
}

}  // namespace corvex
