// Today's orders read back from real order-log files.
#include <gtest/gtest.h>

#include <fstream>

#include "app/order_log/order_log_test_support.h"
#include "app/order_log/session_orders.h"

namespace corvex {
namespace {

using namespace testing_support;

// Each order as "id/vN", with "-" for an absent id or version, so an order read from "{}" shows as
// "-/v-".
std::vector<std::string> ids_of(const std::vector<Order>& orders) {
  std::vector<std::string> ids;
  for (const auto& o : orders) ids.push_back(o.orderId.value_or("-") + "/v" + (o.version ? std::to_string(*o.version) : "-"));
  return ids;
}

// HOME and the XDG folders point into the temporary folder so order_log_path() resolves there;
// db() is where the tests expect it to land.
class SessionOrders : public ::testing::Test {
 protected:
  SessionOrders() {
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_DATA_HOME", (dir_ / "data").string());
  }
  std::filesystem::path db() const { return dir_ / "config" / "corvex2" / "orders.db"; }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SessionOrders, NoLogYetGivesAnEmptyListAndCreatesNothing) {
  auto orders = load_session_orders();
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_TRUE(orders->empty());
  // Not even the config folder appears, so a read alone creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));

  // With both unset, the error comes before any file is looked at.
  env_.unset("HOME").unset("XDG_CONFIG_HOME");
  EXPECT_EQ(load_session_orders().error(), "Could not determine DB path");
}

TEST_F(SessionOrders, TodaysReadableRowsNewestFirst) {
  // Versions of one order written within the same second, orders of two accounts, and an order
  // whose version 1 is written again last.
  log_batches(db(), {{"A", {make_order("o-1", 1), make_order("o-1", 2), make_order("o-1", 3)}},
                     {"B", {make_order("o-2", 1)}},
                     {"A", {make_order("o-3", 1)}},
                     {"A", {make_order("o-1", 1, "FILLED")}}});
  {
    // A separate connection adds one row from yesterday, one from two seconds ago, and rows whose
    // raw_json is NULL, a number, a blob, invalid UTF-8 or text that is not one acceptable order;
    // only "early" is expected back.
    auto conn = open_for_test(db());
    exec(conn.get(),
         "INSERT INTO orders (logged_at, order_id, raw_json) VALUES (datetime('now', '-1 day'), 'old', "
         "'{\"orderId\":\"old\"}');"
         "INSERT INTO orders (logged_at, order_id, raw_json) VALUES (datetime('now', '-2 seconds'), 'early', "
         "'{\"orderId\":\"early\",\"version\":9}');"
         "INSERT INTO orders (order_id, raw_json) VALUES ('null', NULL);"
         "INSERT INTO orders (order_id, raw_json) VALUES ('text', 'not json');"
         "INSERT INTO orders (order_id, raw_json) VALUES ('trailing', '{} x');"
         "INSERT INTO orders (order_id, raw_json) VALUES ('number', 42);"
         "INSERT INTO orders (order_id, raw_json) VALUES ('blob', X'7B7D');"
         "INSERT INTO orders (order_id, raw_json) VALUES ('utf8', CAST(X'7B226F726465724964223A22FF227D' AS TEXT));"
         "INSERT INTO orders (order_id, raw_json) VALUES ('status-number', '{\"status\":5}');"
         "INSERT INTO orders (order_id, raw_json) VALUES ('twice', '{\"status\":\"a\",\"status\":\"b\"}');");
  }
  // The newest row of all: an empty object is an order with every field absent.
  {
    // One second ahead of everything else, so logged_at alone puts it first.
    auto conn = open_for_test(db());
    exec(conn.get(), "INSERT INTO orders (logged_at, order_id, raw_json) VALUES (datetime('now', '+1 second'), 'e', '{}');");
  }

  auto orders = load_session_orders();
  ASSERT_TRUE(orders) << orders.error();
  // The logged rows share one second, so id DESC orders them by write. Only one o-1/v1 is
  // expected, the FILLED rewrite, in the place of the latest write.
  EXPECT_EQ(ids_of(*orders),
            (std::vector<std::string>{"-/v-", "o-1/v1", "o-3/v1", "o-2/v1", "o-1/v3", "o-1/v2", "early/v9"}));
  EXPECT_EQ(orders->front(), Order{});
  EXPECT_EQ((*orders)[1].status, "FILLED");
  // Both entry points give the same list for the same file.
  EXPECT_EQ(load_session_orders_at(db()), orders);
}

TEST_F(SessionOrders, UnreadableLogsAreErrorsNotEmptyLists) {
  // The file opens as a database, but with no orders table the failure only shows at prepare, as
  // "Query failed".
  std::filesystem::create_directories(db().parent_path());
  {
    std::string error;
    auto conn = open_sqlite_for_test(db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    exec(conn.get(), "CREATE TABLE other (x);");
  }
  EXPECT_EQ(load_session_orders().error(), "Query failed: no such table: orders");

  // A folder in place of the file may fail at open or at query; either way it must be an error,
  // not an empty list.
  std::filesystem::remove(db());
  std::filesystem::create_directory(db());
  auto folder = load_session_orders();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Failed to open orders DB: ") || folder.error().starts_with("Query failed: "))
      << folder.error();
}

TEST_F(SessionOrders, DamageFoundWhileSteppingIsReported) {
  // Enough rows to fill many pages, then garbage over the pages in the middle of the file.
  std::vector<Order> many;
  // 400 rows with a 300-character reason each make well over 120 KB of JSON, spanning many pages.
  for (int i = 0; i < 400; ++i) {
    Order o = make_order("o-" + std::to_string(i), 1);
    o.rejectReason = std::string(300, 'r');
    many.push_back(std::move(o));
  }
  log_batches(db(), {{"A", many}});
  const auto size = std::filesystem::file_size(db());
  ASSERT_GT(size, 64u * 1024);
  {
    std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
    // 16 KB of one repeated byte from the middle of the file, so some pages read fine before
    // stepping hits the damaged ones.
    f.seekp(static_cast<std::streamoff>(size / 2));
    const std::string garbage(16 * 1024, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto orders = load_session_orders();
  // The message is built only when the load succeeded, so orders->size() is safe there.
  ASSERT_FALSE(orders) << "read " << orders->size() << " of 400 orders without a word";
  EXPECT_TRUE(orders.error().starts_with("Query failed: ")) << orders.error();
}

}  // namespace
}  // namespace corvex
