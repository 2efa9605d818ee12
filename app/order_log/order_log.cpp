#include "app/order_log/order_log.h"

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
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

// Every row written looks up its order's latest row (see Writer::place): through this index that
// costs the same however many rows the order has, where the table's own index by (order_id,
// version) would have every row of the order sorted by id for each row written.
constexpr const char* kCreateLatestIndex = "CREATE INDEX IF NOT EXISTS orders_latest ON orders (order_id, id);";

// Writing an order version that is already there replaces its row (new id, new logged_at), unless
// the row is to stand on its own (see Placement below).
constexpr const char* kInsert = R"(INSERT OR REPLACE INTO orders (
        account_id, order_id, order_chain_id, version, instrument, side, order_type,
        status, final_status, quantity, limit_price, average_price, filled_quantity,
        tif, issue_time, transaction_time, raw_json
    ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))";

// The order's latest row, the row that stands for one of its versions, and a row taken away to be
// written again.
constexpr const char* kLatestRow =
    "SELECT id, raw_json, version IS NULL FROM orders WHERE order_id = ?1 ORDER BY id DESC LIMIT 1";
constexpr const char* kVersionRow = "SELECT id FROM orders WHERE order_id = ?1 AND version = ?2";
constexpr const char* kDeleteRow = "DELETE FROM orders WHERE id = ?1";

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

// The writer waits only briefly for a lock: the rows go on waiting in memory and the attempt is
// made again, so that the thread keeps taking in what the producers hand over.
constexpr int kWriterBusyTimeoutMs = 100;

// Why the file could not be set up: SQLite's code (SQLITE_CANTOPEN when SQLite never got that far)
// and the text of the writer's error line. `unusable`: the file is the user's own and there, but it
// is no order log (not a database, a damaged one, one whose `orders` table is another's); it is
// kept under another name and a new log started.
struct OpenFailure {
  int rc = SQLITE_CANTOPEN;
  std::string text;
  bool unusable = false;
};

bool unusable_file(int rc) { return (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT; }

std::expected<SqliteDb, OpenFailure> open_writer_db(const OwnFolder& folder, const std::string& name) {
  // The file and its journal files must be nothing or the user's own regular files: a link, a
  // folder or another user's file in their place is refused, and stays as it is. A missing file is
  // created 0600, and SQLite gives its -wal and -shm files the mode of the database file.
  auto file = folder.database(name, /*create=*/true);
  if (!file) return std::unexpected(OpenFailure{SQLITE_CANTOPEN, "Failed to open orders DB: " + file.error().text});
  std::string error;
  SqliteDb db = open_sqlite(**file,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                SQLITE_OPEN_EXRESCODE,
                            error);
  if (!db) return std::unexpected(OpenFailure{SQLITE_CANTOPEN, "Failed to open orders DB: " + error});
  sqlite3_busy_timeout(db.get(), kWriterBusyTimeoutMs);
  auto failure = [&db](const char* what) {
    const int rc = sqlite3_extended_errcode(db.get());
    return OpenFailure{rc, std::string(what) + sqlite3_errmsg(db.get()), unusable_file(rc)};
  };
  auto step = [&](const char* sql, const char* what) -> std::optional<OpenFailure> {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
    return failure(what);
  };
  if (auto failed = step("PRAGMA journal_mode=WAL;", "Failed to set WAL mode: ")) return std::unexpected(*failed);
  // A commit is on the disk itself, not only handed to the system, before the writer takes more.
  if (auto failed = step("PRAGMA synchronous=FULL;", "Failed to set synchronous mode: "))
    return std::unexpected(*failed);
  if (auto failed = step(kCreateTable, "Failed to create orders table: ")) return std::unexpected(*failed);
  // A database whose `orders` table is not the log's (another program's file of that name) takes
  // no row: it is no order log.
  sqlite3_stmt* probe = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), kInsert, -1, &probe, nullptr);
  SqliteStatement probed(probe);
  if (rc != SQLITE_OK) {
    OpenFailure failed = failure("Failed to prepare the insert: ");
    failed.unusable = failed.unusable || (failed.rc & 0xff) == SQLITE_ERROR;
    return std::unexpected(failed);
  }
  if (auto failed = step(kCreateLatestIndex, "Failed to create the orders index: ")) return std::unexpected(*failed);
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

// An order's row replaces a logged row only when it restates it. A row never replaces one it knows
// less than, nor one that history has moved past:
// - the same order as its latest row, written again, restates that row and takes its place (a new
//   id and logged_at); a version written again while its row is the order's latest, or while the
//   broker's versions followed it, takes its version's place, as it always has;
// - an order shown with an unknown outcome keeps its version, yet that is no version of the
//   broker's: its row stands on its own and never takes the place of the version's row before it;
// - a version written again after its order was shown with an unknown outcome is a return,
//   recorded as a row of its own after that one, so that the history reads as it happened.
// A row of its own is written with no version in its column (the UNIQUE pair never matches it);
// its whole order, version included, is in raw_json as always.
enum class Placement { restates, own_row };

bool bind_order(sqlite3_stmt* stmt, const std::string& account_id, const Order& o, const std::string& raw_json,
                Placement placement) {
  std::optional<std::int64_t> final_status;
  if (o.finalStatus) final_status = *o.finalStatus ? 1 : 0;
  const std::optional<std::int64_t> version = placement == Placement::own_row ? std::nullopt : o.version;
  return bind_text(stmt, 1, account_id) && bind_text(stmt, 2, o.orderId) && bind_text(stmt, 3, o.orderChainId) &&
         bind_int(stmt, 4, version) && bind_text(stmt, 5, o.instrument) && bind_text(stmt, 6, o.side) &&
         bind_text(stmt, 7, o.type) && bind_text(stmt, 8, o.status) && bind_int(stmt, 9, final_status) &&
         bind_real(stmt, 10, o.quantity) && bind_real(stmt, 11, o.limitPrice) &&
         bind_real(stmt, 12, o.averagePrice) && bind_real(stmt, 13, o.filledQuantity) &&
         bind_text(stmt, 14, o.tif) && bind_text(stmt, 15, o.issueTime) && bind_text(stmt, 16, o.transactionTime) &&
         bind_text(stmt, 17, raw_json);
}

// Rows lost by every writer of the process: what the trader is shown, whichever connection lost
// them.
std::atomic<std::uint64_t>& lost_total() {
  static std::atomic<std::uint64_t> total{0};
  return total;
}

// A transaction holds at most this many rows: one commit (one sync of the log to disk) serves
// thousands of updates, and a transaction never grows without limit.
constexpr std::size_t kMaxRowsPerCommit = 20000;
// While rows wait for a file that cannot be written, the trader's count of them is brought up to
// date at most this often.
constexpr std::chrono::milliseconds kWaitingReportEvery{500};

// One row waiting to be written: the account of its batch and the order.
struct Row {
  std::shared_ptr<const std::string> account;
  Order order;
};

// Which file is at the path now (the name itself: a link put in its place is another file). A file
// deleted or replaced under the writer would swallow every row written to it afterwards.
std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The first bytes of every SQLite database file, whatever else has changed in it.
constexpr std::string_view kDatabaseHeader{"SQLite format 3\0", 16};

// Whether the file at the path still begins as a database does; nothing when it cannot be looked
// at (gone, a link, not a regular file: its id says so). A file the writer has open that no longer
// does was written over in place (a file copied onto it, or emptied): it keeps its id, and SQLite,
// which reads the log through its own -wal file, would go on writing and lay its pages over it.
std::optional<bool> begins_as_database(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<bool> out;
  struct stat st {};
  char head[kDatabaseHeader.size()];
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n >= 0) out = static_cast<std::size_t>(n) == sizeof head && std::string_view(head, sizeof head) == kDatabaseHeader;
  }
  ::close(fd);
  return out;
}

// The latest word of a log file kept aside because it could not be used, for the trader: it stays
// on screen, as the count of lost rows does, whichever connection comes next.
std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::string& kept_notice() {
  static std::string text;
  return text;
}
std::string kept_notice_now() {
  std::lock_guard lock(kept_mutex());
  return kept_notice();
}

// Failures that belong to one row (the database refuses that row and would refuse it every time)
// as opposed to the file or the disk, which may recover.
bool refused_row(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

bool lock_failure(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// The place that refuses writing, in words: SQLite's texts ("unable to open database file",
// "attempt to write a readonly database") name neither the file nor the cause. The folder comes
// first (SQLite creates its -wal and -shm files there), then the file and those two; a folder not
// made yet is judged by the nearest one above it that exists. Nothing when all of them may be written.
std::optional<std::string> not_writable(const std::filesystem::path& path) {
  auto refused = [](const std::filesystem::path& p, const char* kind) -> std::optional<std::string> {
    if (::access(p.c_str(), W_OK) == 0) return std::nullopt;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == EROFS) return std::string(kind) + p.string() + " is on a read-only file system";
    return std::string(kind) + p.string() + " is not writable (" + std::strerror(err) + ")";
  };
  std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  while (!std::filesystem::exists(dir, ec) && dir.has_relative_path()) dir = dir.parent_path();
  if (auto why = refused(dir, "the folder ")) return why;
  for (const char* suffix : {"", "-wal", "-shm"})
    if (auto why = refused(path.string() + suffix, "the file ")) return why;
  return std::nullopt;
}

// SQLite's text of a failure, with what the writer can tell of its cause and place.
std::string explain_failure(const std::filesystem::path& path, int rc, const std::string& text) {
  if (lock_failure(rc)) return text;
  if ((rc & 0xff) == SQLITE_NOTADB) return text + "; " + path.string() + " is not an SQLite database";
  if ((rc & 0xff) == SQLITE_CORRUPT) return text + "; " + path.string() + " is damaged";
  if (auto why = not_writable(path)) return text + "; " + *why;
  return text;
}

// The writer thread's state: the rows taken in and not yet written, the connection (opened again
// whenever the file failed), and what the trader was last told.
class Writer {
 public:
  Writer(std::filesystem::path path, OrderLogProgress* progress, const OrderLogOptions& options)
      : path_(std::move(path)), progress_(progress), options_(options), retry_(options.first_retry) {
    // Losses before this writer were told by the writers that had them.
    reported_.lost = progress != nullptr ? progress->lost_before_start : lost_total().load();
    reported_.kept = kept_notice_now();
  }
  ~Writer() { close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void run(rt::Receiver<OrderLogMessage>& rx) {
    // The file is opened at once, so that a folder or a file that cannot be used is reported
    // before the first order arrives.
    if (!open()) note_failure(last_open_.rc, last_open_.text, "thread error: ");
    for (;;) {
      take_queued(rx);
      report();
      if (rows_.empty()) {
        if (stopping_ || channel_closed_) break;
        auto message = rx.recv_blocking();
        if (!message) {
          channel_closed_ = true;
        } else {
          take(std::move(*message));
        }
        continue;
      }
      if (!open()) {
        note_failure(last_open_.rc, last_open_.text, "thread error: ");
        pause(rx);
        continue;
      }
      if (!write_round()) pause(rx);
    }
    report();
  }

 private:
  // ---- taking in ----------------------------------------------------------------------------

  void take(OrderLogMessage message) {
    auto* batch = std::get_if<OrderLogMessage::LogOrders>(&message.value);
    if (batch == nullptr) {
      stopping_ = true;  // what was queued before (and is still queued) is written first
      return;
    }
    if (batch->orders.empty()) return;
    auto account = std::make_shared<const std::string>(std::move(batch->account_id));
    for (Order& order : batch->orders) rows_.push_back(Row{account, std::move(order)});
  }

  void take_queued(rt::Receiver<OrderLogMessage>& rx) {
    std::vector<OrderLogMessage> queued;
    for (;;) {
      queued.clear();
      auto got = rx.try_recv_all(queued, 1024);
      for (auto& m : queued) take(std::move(m));
      if (!got) {
        if (got.error() == rt::RecvError::Closed) channel_closed_ = true;
        return;
      }
      if (*got == 0) return;
    }
  }

  // Waits before the next attempt, taking in what arrives meanwhile (the producers never wait).
  void pause(rt::Receiver<OrderLogMessage>& rx) {
    const auto until = std::chrono::steady_clock::now() + retry_;
    retry_ = std::min(retry_ * 2, options_.longest_retry);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      report();
      if (channel_closed_) {
        std::this_thread::sleep_until(until);
        return;
      }
      auto message = rx.recv_for(std::min<std::chrono::steady_clock::duration>(until - now, kWaitingReportEvery));
      if (message) {
        take(std::move(*message));
      } else if (message.error() == rt::RecvError::Closed) {
        channel_closed_ = true;
      }
    }
  }

  // ---- the file -----------------------------------------------------------------------------

  // True when a connection to the file at the path is open (opening it when needed).
  bool open() {
    if (db_) {
      if (file_id(path_) != opened_) {
        log_line("the file was removed or replaced; opening " + path_.string() + " again");
        let_go_of_moved_file();
      } else if (written_over()) {
        log_line(path_.string() + " was written over while it was open; opening it again");
        close();
      } else {
        return true;
      }
    }
    std::filesystem::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    auto folder = OwnFolder::open(dir, {.create = true, .tighten = dir != "."});
    if (!folder) {
      last_open_ = OpenFailure{SQLITE_CANTOPEN, "Failed to create DB directory: " + folder.error().text};
      return false;
    }
    const std::string name = path_.filename().string();
    auto db = open_writer_db(*folder, name);
    if (!db && db.error().unusable) {
      if (!keep_aside(*folder, name, db.error().text)) return false;
      db = open_writer_db(*folder, name);
    }
    if (!db) {
      last_open_ = db.error();
      return false;
    }
    db_ = std::move(*db);
    opened_ = file_id(path_);
    note_companions();
    if (!started_) log_line("started, db=" + path_.string());
    started_ = true;
    return true;
  }

  // The file at the path is the user's own but no order log: it is kept, with its journal files,
  // under a name of its own ("orders.db.invalid", later ones with the time), never deleted, and a
  // new log is started in its place. The trader is told which file was kept.
  bool keep_aside(const OwnFolder& folder, const std::string& name, const std::string& why) {
    const std::string kept = folder.free_copy_name(name, ".invalid", {"-wal", "-shm", "-journal"});
    if (auto moved = folder.move(name, kept); !moved) {
      last_open_ = OpenFailure{SQLITE_CANTOPEN, why + "; " + path_.string() + " could not be kept as " +
                                                    (folder / kept).string() + ": " + moved.error().text};
      return false;
    }
    // Its journal files belong to it, never to the new log.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      auto companion = folder.look(name + suffix);
      if (companion && *companion) (void)folder.move(name + suffix, kept + suffix);
    }
    const std::string notice = path_.string() + " could not be used (" + why + "); it is kept as " +
                               (folder / kept).string() + " and a new order log was started";
    log_line(notice);
    {
      std::lock_guard lock(kept_mutex());
      kept_notice() = notice;
    }
    return true;
  }

  // The -wal and -shm files of the open connection, as they are named now.
  void note_companions() {
    wal_ = file_id(path_.string() + "-wal");
    shm_ = file_id(path_.string() + "-shm");
  }

  // The file the connection has open is no longer the one the path names. SQLite then neither
  // checkpoints nor removes its -wal file on closing, and that log, still named after the path,
  // would be read as the log of whatever file is there now: pages of the old file laid over the
  // new one, which is then damaged. So the log is emptied into the old file first (the rows in it
  // are written again anyway) and, when its files at the path are still this connection's own,
  // they are removed.
  void let_go_of_moved_file() {
    (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
    close();
    std::filesystem::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    auto folder = OwnFolder::open(dir, {.create = false, .tighten = false});
    if (!folder) return;  // the folder went with the file: nothing of it is left to lend
    const std::string name = path_.filename().string();
    if (wal_) (void)folder->remove_if_same(name + "-wal", *wal_);
    if (shm_) (void)folder->remove_if_same(name + "-shm", *shm_);
  }

  // The open file, still at the path, no longer begins as a database.
  bool written_over() const { return db_ && file_id(path_) == opened_ && begins_as_database(path_) == false; }

  // Every way the connection is closed passes here. A file written over in place since it was
  // opened is the user's now: SQLite must not checkpoint its -wal file into it on closing, and the
  // -wal and -shm files, this connection's own, go (the log they belong to is gone with what was
  // written over it). What is in the file then is kept aside by the next open, as any file that
  // is no log is; an emptied one becomes a new log.
  void close() {
    const bool over = written_over();
    if (over) (void)sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    insert_.reset();
    latest_row_.reset();
    version_row_.reset();
    delete_row_.reset();
    db_.reset();
    if (!over) return;
    std::filesystem::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    auto folder = OwnFolder::open(dir, {.create = false, .tighten = false});
    if (!folder) return;
    const std::string name = path_.filename().string();
    if (wal_) (void)folder->remove_if_same(name + "-wal", *wal_);
    if (shm_) (void)folder->remove_if_same(name + "-shm", *shm_);
  }

  bool exec(const char* sql) { return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  void roll_back() {
    if (db_ && !sqlite3_get_autocommit(db_.get())) (void)exec("ROLLBACK");
  }

  // ---- writing ------------------------------------------------------------------------------

  // One transaction of up to kMaxRowsPerCommit rows from the front. Rows leave memory only once
  // their commit is in the file the path names. False when the file failed (wait, then again).
  bool write_round() {
    if (!exec("BEGIN IMMEDIATE")) return file_failed();
    if (!insert_ || !latest_row_ || !version_row_ || !delete_row_) {
      if (!prepare(insert_, kInsert) || !prepare(latest_row_, kLatestRow) || !prepare(version_row_, kVersionRow) ||
          !prepare(delete_row_, kDeleteRow))
        return file_failed();
    }
    const std::size_t n = std::min(rows_.size(), kMaxRowsPerCommit);
    std::size_t refused = 0;
    sqlite3_stmt* stmt = insert_.get();
    for (std::size_t i = 0; i < n; ++i) {
      Row& row = rows_[i];
      if (row.account == nullptr) continue;  // refused earlier in this transaction
      std::optional<std::string> raw_json;
      std::string serialize_error;
      try {
        raw_json = serialize_order(row.order);
      } catch (const std::exception& e) {
        serialize_error = e.what();
      }
      if (!raw_json) {
        log_line("failed to serialize order " + debug_order_id(row.order.orderId) + ": " + serialize_error);
        row.account = nullptr;
        ++refused;
        continue;
      }
      auto placement = place(row.order, *raw_json);
      if (!placement) return file_failed();
      bool ok = bind_order(stmt, *row.account, row.order, *raw_json, placement->placement);
      int rc = SQLITE_OK;
      if (ok) {
        rc = sqlite3_step(stmt);
        ok = rc == SQLITE_DONE;
        if (!ok) rc = sqlite3_extended_errcode(db_.get());
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      // The row it restates goes only once the restatement is in: a refused one takes nothing away.
      if (ok && placement->replaces && !take_away(*placement->replaces)) return file_failed();
      if (ok) continue;
      if (!refused_row(rc)) return file_failed();
      // The database refuses this row and would refuse it every time: it is lost, counted and
      // said once; the rest of the transaction goes on.
      log_line("insert error: " + std::string(sqlite3_errmsg(db_.get())));
      row.account = nullptr;
      ++refused;
      if (sqlite3_get_autocommit(db_.get())) {
        // The refusal took the transaction with it: the rows before it are written again.
        drop_refused();
        return true;
      }
    }
    if (!exec("COMMIT")) return file_failed();
    // A file removed or replaced after the rows went in has taken them away with it: they are
    // written again, into the file the path names now.
    if (file_id(path_) != opened_) {
      drop_refused();
      return true;
    }
    note_companions();
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
    count_lost(refused);
    if (progress_ != nullptr) progress_->settled += n - refused;
    recovered();
    return true;
  }

  bool prepare(SqliteStatement& stmt, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    stmt.reset(raw);
    return rc == SQLITE_OK && stmt;
  }

  // Whether the order's row takes a version's place or stands on its own (see Placement), and the
  // row of its own it restates, to be taken away once it is written; nothing when the file failed.
  // Rows written earlier in the same transaction count.
  struct Place {
    Placement placement;
    std::optional<std::int64_t> replaces;
  };
  std::optional<Place> place(const Order& o, const std::string& raw_json) {
    // Without an id or a version there is no pair: the row never replaces anything, and every
    // write of such an order adds a row.
    if (!o.orderId || !o.version) return Place{Placement::restates, std::nullopt};
    struct Found {
      std::int64_t id = 0;
      std::string raw_json;
      bool own_row = false;  // stands on its own (no version in its column)
    };
    // One row's id, raw_json and whether it stands on its own (as far as the query gives them);
    // an absent row, or nothing when the file failed.
    auto query = [](sqlite3_stmt* stmt, auto&&... binds) -> std::optional<std::optional<Found>> {
      int i = 0;
      bool ok = true;
      ((ok = ok && bind_one(stmt, ++i, binds)), ...);
      std::optional<std::optional<Found>> out;
      const int rc = ok ? sqlite3_step(stmt) : SQLITE_MISUSE;
      if (rc == SQLITE_ROW) {
        Found f;
        f.id = sqlite3_column_int64(stmt, 0);
        if (sqlite3_column_count(stmt) > 2) {
          if (sqlite3_column_type(stmt, 1) == SQLITE_TEXT)
            f.raw_json.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
          f.own_row = sqlite3_column_int(stmt, 2) != 0;
        }
        out = std::optional<Found>(std::move(f));
      } else if (rc == SQLITE_DONE) {
        out = std::optional<Found>();
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return out;
    };
    auto latest = query(latest_row_.get(), *o.orderId);
    if (!latest) return std::nullopt;
    if (*latest && (*latest)->raw_json == raw_json) {
      // Restated: it takes the place of the order's latest row, its version's or its own.
      if (!(*latest)->own_row) return Place{Placement::restates, std::nullopt};
      return Place{Placement::own_row, (*latest)->id};
    }
    if (o.status == kOutcomeUnknown) return Place{Placement::own_row, std::nullopt};
    if (!*latest || !(*latest)->own_row) return Place{Placement::restates, std::nullopt};
    // The order's latest row stands on its own (it was shown with an unknown outcome): a version
    // logged before that comes back as a row of its own.
    auto version_row = query(version_row_.get(), *o.orderId, *o.version);
    if (!version_row) return std::nullopt;
    return Place{*version_row ? Placement::own_row : Placement::restates, std::nullopt};
  }

  // Takes the row `id` away; false when the file failed.
  bool take_away(std::int64_t id) {
    const bool ok = sqlite3_bind_int64(delete_row_.get(), 1, id) == SQLITE_OK && sqlite3_step(delete_row_.get()) == SQLITE_DONE;
    sqlite3_reset(delete_row_.get());
    sqlite3_clear_bindings(delete_row_.get());
    return ok;
  }

  static bool bind_one(sqlite3_stmt* stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  static bool bind_one(sqlite3_stmt* stmt, int index, std::int64_t value) {
    return sqlite3_bind_int64(stmt, index, value) == SQLITE_OK;
  }

  void drop_refused() {
    const auto before = rows_.size();
    std::erase_if(rows_, [](const Row& r) { return r.account == nullptr; });
    count_lost(before - rows_.size());
  }

  // The file or the disk failed: the transaction is given up, the rows stay, and the connection
  // is opened afresh for the next attempt unless another connection merely holds a lock. A file
  // found damaged, or no database at all, only now (it opened, and a write met the damage) would
  // refuse every row the same way: it is kept aside as one found so at opening is, and the rows go
  // to a new log.
  bool file_failed() {
    const int rc = sqlite3_extended_errcode(db_.get());
    const std::string message = sqlite3_errmsg(db_.get());
    roll_back();
    drop_refused();
    note_failure(rc, message, "insert error: ");
    if (!lock_failure(rc)) close();
    if (unusable_file(rc)) set_aside(explain_failure(path_, rc, message));
    return false;
  }

  void set_aside(const std::string& why) {
    std::filesystem::path dir = path_.parent_path();
    if (dir.empty()) dir = ".";
    auto folder = OwnFolder::open(dir, {.create = false, .tighten = false});
    if (!folder) return;  // the next open says why
    const std::string name = path_.filename().string();
    auto found = folder->look(name);
    if (found && *found && (*found)->id == opened_) (void)keep_aside(*folder, name, why);
  }

  void note_failure(int rc, const std::string& sqlite_text, const char* kind) {
    if (!failing_since_) failing_since_ = std::chrono::steady_clock::now();
    const std::string message = explain_failure(path_, rc, sqlite_text);
    // A lock held by another connection for a moment is waited out without a word.
    if (message != logged_error_ && (!lock_failure(rc) || failing_long())) {
      log_line(kind + message);
      logged_error_ = message;
    }
    error_ = message;
  }

  void recovered() {
    retry_ = options_.first_retry;
    if (!failing_since_) return;
    if (!logged_error_.empty()) log_line("writing again");
    failing_since_.reset();
    logged_error_.clear();
    error_.clear();
  }

  bool failing_long() const {
    return failing_since_ && std::chrono::steady_clock::now() - *failing_since_ >= options_.error_after;
  }

  void count_lost(std::uint64_t rows) {
    if (rows == 0) return;
    lost_total() += rows;
    if (progress_ != nullptr) progress_->lost += rows;
  }

  // ---- what the trader is told --------------------------------------------------------------

  void report() {
    OrderLogStatus now;
    now.ok = !failing_long();
    now.error = now.ok ? std::string() : error_;
    now.lost = lost_total().load();
    now.kept = kept_notice_now();
    now.waiting = now.ok ? 0 : (progress_ != nullptr ? progress_->not_written() : rows_.size());
    if (now == reported_) return;
    const auto t = std::chrono::steady_clock::now();
    // The count of waiting rows alone moves all the time while the file fails; it is sent now and
    // then, everything else at once.
    const bool only_waiting =
        now.ok == reported_.ok && now.error == reported_.error && now.lost == reported_.lost && now.kept == reported_.kept;
    if (only_waiting && t - reported_at_ < kWaitingReportEvery) return;
    if (now.lost != reported_.lost)
      log_line(std::to_string(now.lost) + " order rows lost");
    reported_ = now;
    reported_at_ = t;
    if (options_.on_status) {
      try {
        options_.on_status(now);
      } catch (...) {
        // telling the trader must never stop the writing
      }
    }
  }

  const std::filesystem::path path_;
  OrderLogProgress* progress_;
  const OrderLogOptions& options_;
  SqliteDb db_;
  SqliteStatement insert_;  // prepared once per connection, reused for every order
  SqliteStatement latest_row_;
  SqliteStatement version_row_;
  SqliteStatement delete_row_;
  std::optional<FileId> opened_;
  std::optional<FileId> wal_;
  std::optional<FileId> shm_;
  std::deque<Row> rows_;
  bool started_ = false;
  bool stopping_ = false;
  bool channel_closed_ = false;
  std::chrono::milliseconds retry_;
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  std::string error_;         // the present failure
  std::string logged_error_;  // the failure last written to standard error
  OpenFailure last_open_;
  OrderLogStatus reported_;
  std::chrono::steady_clock::time_point reported_at_{};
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

std::uint64_t order_log_rows_lost() { return lost_total().load(); }

std::string order_log_kept_aside() { return kept_notice_now(); }

std::optional<std::filesystem::path> order_log_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "orders.db";
}

void run_order_logger(rt::Receiver<OrderLogMessage> rx, const std::filesystem::path& path,
                      OrderLogProgress* progress, const OrderLogOptions& options) {
  {
    Writer writer(path, progress, options);
    writer.run(rx);
  }
  log_line("shutting down");
}

std::expected<OrderLogger, std::string> start_order_logger(std::filesystem::path path, OrderLogOptions options) {
  auto [tx, rx] = rt::unbounded_channel<OrderLogMessage>();
  auto progress = std::make_shared<OrderLogProgress>();
  progress->lost_before_start = lost_total().load();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  try {
    std::thread([rx = std::move(rx), path = std::move(path), done, progress, options]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      run_order_logger(std::move(rx), path, progress.get(), options);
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
  const std::uint64_t bound = options.max_waiting_rows;
  return OrderLogger{OrderLogSender(std::move(tx), progress, bound), std::move(finished), std::move(progress)};
}

std::expected<void, OrderLogMessage> OrderLogSender::send(OrderLogMessage message) {
  auto* batch = std::get_if<OrderLogMessage::LogOrders>(&message.value);
  std::uint64_t rows = batch != nullptr ? batch->orders.size() : 0;
  std::uint64_t refused = 0;
  if (progress_ && max_waiting_rows_ > 0 && rows > 0) {
    // A writer that cannot write holds only so many rows: the rest are lost, and counted.
    const std::uint64_t waiting = progress_->not_written();
    const std::uint64_t room = waiting < max_waiting_rows_ ? max_waiting_rows_ - waiting : 0;
    if (rows > room) {
      refused = rows - room;
      batch->orders.resize(room);
      rows = room;
    }
  }
  // Counted before the writer can see them, so it never settles more than was handed over.
  if (progress_) {
    progress_->handed += rows + refused;
    progress_->lost += refused;
  }
  lost_total() += refused;
  if (batch != nullptr && rows == 0 && refused > 0) return {};
  auto sent = tx_.send(std::move(message));
  if (!sent && progress_) {
    progress_->handed -= rows + refused;
    progress_->lost -= refused;
  }
  if (!sent) lost_total() -= refused;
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

bool wait_for_order_loggers(std::chrono::milliseconds limit, std::optional<std::chrono::milliseconds> said_limit) {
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
    warn_not_written(w.progress.get(), said_limit.value_or(limit));
    all = false;
  }
  return all;
}

}  // namespace corvex
