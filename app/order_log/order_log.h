#pragma once
// The order log: every list of orders the trading side sees is written to "orders.db" in the
// configuration folder, one row per order and version, with the whole order as JSON text.
//
// One writer thread ("order-logger") per broker connection owns the database connection; producers
// only copy their list onto the writer's channel and never wait for the disk. The writer takes
// everything queued (up to a bound in rows and time) into one transaction, so it keeps far ahead of
// any broker and a handed-over row is on disk within a fraction of a second. When the file cannot
// be written the rows wait in memory, up to a bound, and are tried again until they are written;
// the trader is told of the error and of every row lost. Its lines on standard error all begin
// with "[order-logger]".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/records.h"
#include "runtime/channel.h"

namespace corvex {

struct OrderLogMessage {
  struct LogOrders {
    std::string account_id;  // the account as the producer names it, stored for every row
    std::vector<Order> orders;
  };
  // Tells the writer to stop once everything sent before it is written.
  struct Shutdown {};

  OrderLogMessage(LogOrders m) : value(std::move(m)) {}  // NOLINT: implicit on purpose
  OrderLogMessage(Shutdown m) : value(m) {}              // NOLINT
  std::variant<LogOrders, Shutdown> value;
};

// How far one writer has come: rows handed to it, rows it has written (committed), and rows lost
// (refused at the door because the writer already holds as many as it may, or refused by the
// database itself). Shared by the writer, its senders and whoever waits for it.
struct OrderLogProgress {
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> settled{0};
  std::atomic<std::uint64_t> lost{0};
  // Rows lost by the process before this writer started: told already by the writers that had them.
  std::uint64_t lost_before_start = 0;

  std::uint64_t not_written() const {
    const std::uint64_t done = settled.load() + lost.load();
    const std::uint64_t sent = handed.load();
    return sent > done ? sent - done : 0;
  }
};

// What the trader is told about a writer, each time it changes: whether rows are being written,
// the error that keeps them from the file, how many wait in memory, and how many were lost.
struct OrderLogStatus {
  bool ok = true;
  std::string error;  // empty while ok
  std::uint64_t waiting = 0;
  std::uint64_t lost = 0;  // by every writer of the process so far
  // The last log file of the process kept aside because it could not be used: which file, why, and
  // the name it is kept under; empty when none was.
  std::string kept;
  bool operator==(const OrderLogStatus&) const = default;
};

struct OrderLogOptions {
  // Rows a writer holds at most (in its channel and its own memory) while it cannot write; what
  // comes beyond is counted as lost at once. A row takes about a kilobyte while it waits, so this
  // is about 120 MB: six seconds of a 20,000 updates/s burst against a locked file.
  std::uint64_t max_waiting_rows = 120000;
  // A failure that lasts this long is an error the trader is told of; shorter ones (another
  // connection writing for a moment) are waited out quietly.
  std::chrono::milliseconds error_after{1000};
  // Pauses between attempts while the file cannot be written: the first, doubled up to the last.
  std::chrono::milliseconds first_retry{50};
  std::chrono::milliseconds longest_retry{1000};
  // Called on the writer's thread whenever the status changes (never for every row).
  std::function<void(const OrderLogStatus&)> on_status;
};

// The producers' end of a writer's channel. Counts the rows it hands over, so that a wait for the
// writer can say how many were not written, and refuses (counting them lost) rows beyond the
// writer's bound.
class OrderLogSender {
 public:
  OrderLogSender() = default;  // a detached sender: every send fails
  OrderLogSender(rt::Sender<OrderLogMessage> tx,  // NOLINT: implicit on purpose
                 std::shared_ptr<OrderLogProgress> progress = nullptr, std::uint64_t max_waiting_rows = 0)
      : tx_(std::move(tx)), progress_(std::move(progress)), max_waiting_rows_(max_waiting_rows) {}

  // Never blocks. Gives the message back when the writer has ended.
  std::expected<void, OrderLogMessage> send(OrderLogMessage message);

 private:
  rt::Sender<OrderLogMessage> tx_;
  std::shared_ptr<OrderLogProgress> progress_;
  std::uint64_t max_waiting_rows_ = 0;  // 0: no bound
};

// A started writer: the sending end for the producers, `finished`, ready once the thread has
// closed the database and ended, and its progress.
struct OrderLogger {
  OrderLogSender tx;
  std::shared_future<void> finished;
  std::shared_ptr<OrderLogProgress> progress;
};

// How long a connection change or the exit waits for a writer to write what was queued.
inline constexpr std::chrono::milliseconds kOrderLogDrainLimit{5000};

// Order rows lost by every writer of this process so far (the `lost` of OrderLogStatus).
std::uint64_t order_log_rows_lost();
// The last unusable log file of this process kept aside (the `kept` of OrderLogStatus); empty when
// none was.
std::string order_log_kept_aside();

// app_config_dir() / "orders.db", or nothing when the configuration folder cannot be determined.
std::optional<std::filesystem::path> order_log_path();

// Starts a writer thread for the file. Nothing waits for the thread; it ends on Shutdown, or once
// every sender is gone, after it has written everything queued: a file it cannot write (locked,
// read-only, a full disk, deleted or replaced) is opened again and the rows tried again until
// they are written. Fails with "Failed to spawn order-logger thread: {}".
std::expected<OrderLogger, std::string> start_order_logger(std::filesystem::path path, OrderLogOptions options = {});

// Queues a copy of the account id and the list; an empty list sends nothing. A writer that has
// ended is ignored silently.
void send_orders_to_log(OrderLogSender& tx, std::string_view account_id, std::span<const Order> orders);

// Sends Shutdown, lets go of the sending end, then waits at most `limit` for the writer to write
// what was queued before it and close the file. True when the writer has ended; otherwise one
// warning names how many rows were not written yet. A connection change calls it before the next
// connection starts, the exit before the process ends.
bool shutdown_order_logger(OrderLogger& logger, std::chrono::milliseconds limit = kOrderLogDrainLimit);

// Waits at most `limit` for every writer of the process that is still running (those already told
// to stop, or whose senders are all gone) to end; one warning per writer that did not, naming its
// rows not written. True when none is left. The exit calls it, so that a writer of an earlier
// connection that is still writing is not cut off.
// `said_limit`, when given, is the bound the warning names (a caller that spent part of its bound
// before passes what is left as `limit`).
bool wait_for_order_loggers(std::chrono::milliseconds limit = kOrderLogDrainLimit,
                           std::optional<std::chrono::milliseconds> said_limit = std::nullopt);

// The writer thread's body: sets up the database (folder 0700, file 0600, write-ahead logging, the
// `orders` table), then writes what arrives until told to stop. `progress`, when given, is told of
// every row written or lost.
void run_order_logger(rt::Receiver<OrderLogMessage> rx, const std::filesystem::path& path,
                      OrderLogProgress* progress = nullptr, const OrderLogOptions& options = {});

}  // namespace corvex
