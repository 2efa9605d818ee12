#pragma once
// The order log: every list of orders the trading side sees is written to "orders.db" in the
// configuration folder, one row per order and version, with the whole order as JSON text.
//
// One writer thread ("order-logger") per broker connection owns the database connection; producers
// only copy their list onto an unbounded channel and never wait for the disk. Its lines on standard
// error all begin with "[order-logger]".
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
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

using OrderLogSender = rt::Sender<OrderLogMessage>;

// A started writer: the sending end for the producers, and `finished`, ready once the thread has
// closed the database and ended (for a bounded wait at exit).
struct OrderLogger {
  OrderLogSender tx;
  std::shared_future<void> finished;
};

// app_config_dir() / "orders.db", or nothing when the configuration folder cannot be determined.
std::optional<std::filesystem::path> order_log_path();

// Starts a writer thread for the file. Nothing waits for the thread; it ends on Shutdown, or once
// every sender is gone and the queue is drained. Fails with
// "Failed to spawn order-logger thread: {}".
std::expected<OrderLogger, std::string> start_order_logger(std::filesystem::path path);

// Queues a copy of the account id and the list; an empty list sends nothing. A writer that has
// ended is ignored silently.
void send_orders_to_log(OrderLogSender& tx, std::string_view account_id, std::span<const Order> orders);

// Sends Shutdown, then waits at most `limit` for the writer to finish what was queued before it.
// True when the writer has ended. The application calls it on exit so queued order updates are
// not lost when the window closes.
bool shutdown_order_logger(OrderLogger& logger, std::chrono::milliseconds limit = std::chrono::seconds(2));

// The writer thread's body: sets up the database (folder 0700, file 0600, write-ahead logging, the
// `orders` table), then writes each batch until told to stop.
void run_order_logger(rt::Receiver<OrderLogMessage> rx, const std::filesystem::path& path);

}  // namespace corvex
