// The order-log writer thread against real SQLite files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "app/order_log/order_log.h"
#include "app/order_log/order_log_test_support.h"
#include "core/model/records_json.h"
#include "testing/log_capture.h"

namespace corvex {
namespace {

using namespace testing_support;

class OrderLogWriter : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_ / "log" / "orders.db"; }
  TempDir dir_;
};

TEST_F(OrderLogWriter, WritesOneRowPerOrderWithEveryColumn) {
  Order full = make_order("o-1", 3);
  full.orderChainId = "chain-1";
  full.finalStatus = true;
  full.averagePrice = 187.5;
  full.filledQuantity = 40;
  full.tif = "DAY";
  full.timeInForce = "GTC";
  full.issueTime = "2024-01-02T14:00:00Z";
  full.transactionTime = "2024-01-02T14:00:01.5Z";
  full.account = "own-account-field";
  Order not_final = make_order("o-2", 1);
  not_final.finalStatus = false;
  const Order bare = make_order("o-3", std::nullopt, std::nullopt);

  CapturedStderr err;
  log_batches(db(), {{"ACC-1", {full, not_final}}, {"", {bare}}});
  EXPECT_EQ(err.text(), "[order-logger] started, db=" + db().string() + "\n[order-logger] shutting down\n");

  auto conn = open_for_test(db());
  auto rows = rows_of(conn.get(),
                      "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                      "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                      "transaction_time, typeof(account_id) FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ACC-1", "o-1", "chain-1", "3", "AAPL", "BUY", "LIMIT", "WORKING", "1",
                                               "100.0", "187.25", "187.5", "40.0", "DAY", "2024-01-02T14:00:00Z",
                                               "2024-01-02T14:00:01.5Z", "text"}));
  EXPECT_EQ(rows[1][8], "0");
  EXPECT_EQ(rows[2][0], "") << "an empty account id is stored as empty text";
  EXPECT_EQ(rows[2][16], "text");
  EXPECT_EQ(rows[2][3], "NULL");
  EXPECT_EQ(rows[2][7], "NULL");
  EXPECT_EQ(rows[2][8], "NULL");

  auto raw = rows_of(conn.get(), "SELECT raw_json, logged_at FROM orders ORDER BY id");
  EXPECT_EQ(raw[0][0], serialize_order(full));
  EXPECT_EQ(raw[2][0], serialize_order(bare));
  EXPECT_EQ(raw[0][1].size(), 19u) << raw[0][1];  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(rows_of(conn.get(), "PRAGMA journal_mode")[0][0], "wal");

  EXPECT_EQ(mode_of(db().parent_path()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);
}

TEST_F(OrderLogWriter, SameOrderVersionReplacesItsRowWhileMissingIdsNeverDo) {
  log_batches(db(), {{"A", {make_order("o-1", 1, "WORKING"), make_order("o-1", 2, "WORKING")}},
                     {"A", {make_order("o-1", 1, "FILLED")}},
                     {"A", {make_order("o-2", std::nullopt), make_order("o-2", std::nullopt)}},
                     {"A", {make_order(std::nullopt, 5), make_order(std::nullopt, 5)}}});
  auto conn = open_for_test(db());
  EXPECT_EQ(rows_of(conn.get(), "SELECT id, order_id, version, status FROM orders WHERE order_id = 'o-1' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"2", "o-1", "2", "WORKING"}, {"3", "o-1", "1", "FILLED"}}));
  EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders WHERE order_id = 'o-2'")[0][0], "2");
  EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders WHERE order_id IS NULL")[0][0], "2");
}

// No row replaces a row it knows less than: an order shown with an unknown outcome (it keeps its
// version) is a row of its own beside its version's row, a return of that version is recorded
// after it, and the same state written again only takes the place of the order's latest row. Each
// case reads back the order's whole history, oldest first, as (status, version column).
TEST_F(OrderLogWriter, NoRowReplacesARowItKnowsLessThan) {
  using History = std::vector<std::vector<std::string>>;
  auto unknown = [](std::int64_t v) { return make_order("o-1", v, std::string(kOutcomeUnknown)); };
  auto state = [](std::int64_t v, const char* status) { return make_order("o-1", v, status); };
  const struct {
    const char* name;
    std::vector<Order> writes;  // one batch each, in this order
    History history;
  } cases[] = {
      {"shown unknown, then named again",
       {state(1, "WORKING"), unknown(1), state(1, "WORKING")},
       {{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}, {"WORKING", "NULL"}}},
      {"named again twice: the second restates the first",
       {state(1, "WORKING"), unknown(1), state(1, "WORKING"), state(1, "WORKING")},
       {{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}, {"WORKING", "NULL"}}},
      {"shown unknown twice: one row",
       {state(1, "WORKING"), unknown(1), unknown(1)},
       {{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}}},
      {"unknown, then filled in a new version",
       {state(1, "WORKING"), unknown(1), state(2, "FILLED")},
       {{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}, {"FILLED", "2"}}},
      {"unknown, back, unknown again, filled",
       {state(1, "WORKING"), unknown(1), state(1, "WORKING"), unknown(1), state(2, "FILLED")},
       {{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}, {"WORKING", "NULL"}, {"OUTCOME UNKNOWN", "NULL"}, {"FILLED", "2"}}},
      {"the same version restated: one row, the later write",
       {state(1, "WORKING"), state(1, "WORKING")},
       {{"WORKING", "1"}}},
      {"a version's newer state replaces it while it is the latest",
       {state(1, "WORKING"), state(1, "PARTIALLY_FILLED")},
       {{"PARTIALLY_FILLED", "1"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(db().parent_path());
    std::vector<std::pair<std::string, std::vector<Order>>> batches;
    for (const auto& w : c.writes) batches.push_back({"A", {w}});
    log_batches(db(), batches);
    auto conn = open_for_test(db());
    EXPECT_EQ(rows_of(conn.get(), "SELECT status, version FROM orders WHERE order_id = 'o-1' ORDER BY id"), c.history)
        << c.name;
    // Each row holds the whole order as it was written, version included.
    for (const auto& raw : rows_of(conn.get(), "SELECT raw_json FROM orders ORDER BY id"))
      EXPECT_NE(raw[0].find(R"("version":)"), std::string::npos) << c.name << ": " << raw[0];
  }
  // All in one batch: rows written earlier in the same transaction count.
  std::filesystem::remove_all(db().parent_path());
  log_batches(db(), {{"A", {state(1, "WORKING"), unknown(1), state(1, "WORKING")}}});
  auto conn = open_for_test(db());
  EXPECT_EQ(rows_of(conn.get(), "SELECT status, version FROM orders ORDER BY id"),
            (History{{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}, {"WORKING", "NULL"}}));
}

// A row the database refuses (here a trigger; in life a constraint) is lost alone: the rows
// before and after it, in its batch and in others, are written, and the loss is counted and said.
// A refusal that takes the whole transaction with it must not take the rows before it.
TEST_F(OrderLogWriter, ARefusedRowIsLostAloneAndCounted) {
  for (const char* action : {"ABORT", "ROLLBACK"}) {
    SCOPED_TRACE(action);
    std::filesystem::remove_all(db().parent_path());
    log_batches(db(), {});  // creates the file and its table
    {
      auto conn = open_for_test(db());
      exec(conn.get(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                                   "BEGIN SELECT RAISE(") + action + ", 'refused by trigger'); END;");
    }
    const auto lost_before = order_log_rows_lost();
    CapturedStderr err;
    auto logger = start_order_logger(db());
    ASSERT_TRUE(logger);
    send_orders_to_log(logger->tx, "A", std::vector<Order>{make_order("1", 1), make_order("2", 1), make_order("bad", 1),
                                                          make_order("4", 1), make_order("5", 1)});
    send_orders_to_log(logger->tx, "A", std::vector<Order>{make_order("6", 1)});
    auto progress = logger->progress;
    ASSERT_TRUE(shutdown_order_logger(*logger, std::chrono::seconds(10)));
    EXPECT_EQ(err.text(), "[order-logger] started, db=" + db().string() +
                              "\n[order-logger] insert error: refused by trigger\n[order-logger] " +
                              std::to_string(lost_before + 1) + " order rows lost\n[order-logger] shutting down\n");
    auto conn = open_for_test(db());
    EXPECT_EQ(rows_of(conn.get(), "SELECT order_id FROM orders ORDER BY order_id"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"4"}, {"5"}, {"6"}}));
    EXPECT_EQ(progress->lost.load(), 1u);
    EXPECT_EQ(progress->settled.load(), 5u);
    EXPECT_EQ(order_log_rows_lost(), lost_before + 1);
  }
}

// A restatement the database refuses takes nothing away: the row it would have taken the place of
// (an order's row of its own, shown with an unknown outcome) stays, and only the restatement is
// lost and counted.
TEST_F(OrderLogWriter, ARefusedRestatementTakesNoRowAway) {
  const Order unknown = make_order("o-1", 1, std::string(kOutcomeUnknown));
  log_batches(db(), {{"A", {make_order("o-1", 1)}}, {"A", {unknown}}});
  {
    auto conn = open_for_test(db());
    exec(conn.get(), "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.status = 'OUTCOME UNKNOWN' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  }
  const auto lost_before = order_log_rows_lost();
  CapturedStderr err;
  log_batches(db(), {{"A", {unknown}}});
  auto conn = open_for_test(db());
  EXPECT_EQ(rows_of(conn.get(), "SELECT status, version FROM orders WHERE order_id = 'o-1' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"WORKING", "1"}, {"OUTCOME UNKNOWN", "NULL"}}))
      << err.text();
  EXPECT_EQ(order_log_rows_lost(), lost_before + 1);
}

// A row costs the writer the same however many rows its order already has: a burst that moves a
// few orders through many versions is written as fast as one that moves many orders once each.
TEST_F(OrderLogWriter, ARowCostsTheSameHoweverManyRowsItsOrderHas) {
  constexpr int kRows = 10000;
  // The time from handing the rows over to the last of them written, in the order given.
  auto write = [&](const char* name, int orders) {
    std::filesystem::remove_all(db().parent_path());
    log_batches(db(), {});
    std::vector<Order> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(make_order(std::string(name) + std::to_string(i % orders), 1 + i / orders));
    auto logger = start_order_logger(db());
    EXPECT_TRUE(logger);
    if (!logger) return std::chrono::steady_clock::duration::max();
    const auto start = std::chrono::steady_clock::now();
    send_orders_to_log(logger->tx, "A", rows);
    while (logger->progress->settled.load() < kRows) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(shutdown_order_logger(*logger, std::chrono::seconds(30)));
    auto conn = open_for_test(db());
    EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders")[0][0], std::to_string(kRows)) << name;
    return took;
  };
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const auto spread = write("spread-", kRows);      // every order once
  const auto few = write("few-", 10);               // ten orders, a thousand versions each
  EXPECT_LT(few, spread * 3 + std::chrono::milliseconds(200))
      << "ten orders of a thousand versions took " << ms(few) << " ms, ten thousand orders " << ms(spread) << " ms";
}

TEST_F(OrderLogWriter, EndsWhenEverySenderIsGoneAfterWritingTheQueue) {
  CapturedStderr err;
  auto logger = start_order_logger(db());
  ASSERT_TRUE(logger);
  auto second_sender = logger->tx;
  for (int i = 0; i < 50; ++i) send_orders_to_log(second_sender, "A", std::vector<Order>{make_order(std::to_string(i), 1)});
  logger->tx = OrderLogSender{};
  second_sender = OrderLogSender{};
  ASSERT_EQ(logger->finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(err.text().ends_with("[order-logger] shutting down\n"));
  auto conn = open_for_test(db());
  EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders")[0][0], "50");
}

// A reconnect starts the new connection's writer while the old one may still be flushing: the two
// share the file for a moment, and neither may lose a row to the other's lock.
TEST_F(OrderLogWriter, TwoWritersOnOneFileLoseNothing) {
  CapturedStderr err;
  auto first = start_order_logger(db());
  auto second = start_order_logger(db());
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 300; ++i) {
    send_orders_to_log(first->tx, "A", std::vector<Order>{make_order("a" + std::to_string(i), 1)});
    send_orders_to_log(second->tx, "B", std::vector<Order>{make_order("b" + std::to_string(i), 1)});
  }
  EXPECT_TRUE(shutdown_order_logger(*first, std::chrono::seconds(30)));
  EXPECT_TRUE(shutdown_order_logger(*second, std::chrono::seconds(30)));
  const std::string lines = err.text();
  EXPECT_EQ(lines.find("error"), std::string::npos) << lines;
  auto conn = open_for_test(db());
  EXPECT_EQ(rows_of(conn.get(), "SELECT count(*) FROM orders")[0][0], "600");
}

// A writer that cannot finish within the bound (here: another connection keeps the file locked)
// is reported with the number of rows it has not written; it goes on and writes them once it can.
TEST_F(OrderLogWriter, AWaitThatRunsOutNamesTheRowsNotWritten) {
  log_batches(db(), {});
  auto holder = open_for_test(db());
  exec(holder.get(), "BEGIN IMMEDIATE");
  CapturedStderr err;
  testing::LogCapture log("corvex2::order_log");
  auto logger = start_order_logger(db());
  ASSERT_TRUE(logger);
  auto progress = logger->progress;
  auto finished = logger->finished;
  send_orders_to_log(logger->tx, "A", std::vector<Order>{make_order("1", 1), make_order("2", 1)});
  send_orders_to_log(logger->tx, "A", std::vector<Order>{make_order("3", 1)});
  EXPECT_FALSE(shutdown_order_logger(*logger, std::chrono::milliseconds(300)));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warning Order log writer did not finish within 300 ms: 3 order rows not written"}));
  exec(holder.get(), "COMMIT");
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(progress->not_written(), 0u);
  EXPECT_EQ(rows_of(holder.get(), "SELECT count(*) FROM orders")[0][0], "3");
}

// At exit the program also waits for writers it no longer holds: one of an earlier connection,
// told to stop but still writing.
TEST_F(OrderLogWriter, TheWaitAtExitCoversWritersAlreadyLetGo) {
  log_batches(db(), {});
  auto holder = open_for_test(db());
  exec(holder.get(), "BEGIN IMMEDIATE");
  CapturedStderr err;
  {
    auto logger = start_order_logger(db());
    ASSERT_TRUE(logger);
    for (int i = 0; i < 100; ++i) send_orders_to_log(logger->tx, "A", std::vector<Order>{make_order(std::to_string(i), 1)});
    (void)logger->tx.send(OrderLogMessage::Shutdown{});
  }
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(holder.get(), "COMMIT");
  });
  EXPECT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
  release.join();
  EXPECT_EQ(rows_of(holder.get(), "SELECT count(*) FROM orders")[0][0], "100");
}

TEST_F(OrderLogWriter, RunsOnAThreadNamedOrderLogger) {
  CapturedStderr err;
  auto logger = start_order_logger(db());
  ASSERT_TRUE(logger);
  bool found = false;
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      found = found || name == "order-logger";
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(shutdown_order_logger(*logger));
}

TEST(SendOrdersToLog, EmptyListSendsNothingAndOtherwiseACopy) {
  auto [raw_tx, rx] = rt::unbounded_channel<OrderLogMessage>();
  OrderLogSender tx(std::move(raw_tx));
  send_orders_to_log(tx, "A", {});
  EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Timeout);

  std::vector<Order> orders = {make_order("1", 1), make_order("2", 1)};
  send_orders_to_log(tx, "ACC", orders);
  orders[0].status = "changed after sending";
  auto message = rx.try_recv();
  ASSERT_TRUE(message);
  const auto& batch = std::get<OrderLogMessage::LogOrders>(message->value);
  EXPECT_EQ(batch.account_id, "ACC");
  ASSERT_EQ(batch.orders.size(), 2u);
  EXPECT_EQ(batch.orders[0].status, "WORKING");

  { auto gone = std::move(rx); }
  send_orders_to_log(tx, "ACC", orders);  // the writer has ended: ignored
}

}  // namespace
}  // namespace corvex
