/*
 * Checks serialized payloads byte for byte against golden strings, and checks that text from peers
 * is escaped into valid JSON. One table of cases covers both the hand-written and the field-driven
 * serializers, with absent optionals, omitted keys and non-finite numbers among them.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/events/payloads.h"

namespace corvex {
namespace {

// Stands for a non-finite value, which must come out as null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PayloadText, GoldenStrings) {
  // All defaults plus a NaN pressure. Optionals and the NaN become null, doubles become 0.0,
  // counts become 0, and both sides become [].
  DepthUpdatePayload empty;
  empty.pressure = kNaN;
  DepthUpdatePayload bids_only;
  // One bid level with Q listed before N, which checks that the exchange order survives into the
  // text.
  bids_only.bids = {AggregatedLevel{10.01, 300, {{"Q", 100}, {"N", 200}}}};
  bids_only.best_bid = 10.01;
  bids_only.update_count = 7;
  bids_only.pressure = 1.5;
  bids_only.pressure_z = -0.25;
  bids_only.cum100 = 3;
  bids_only.upticks = 2;
  bids_only.total_volume = 1200;
  bids_only.vwap = 10.005;

  // text is computed when the table is built; golden is the exact string expected.
  struct Case {
    std::string text;
    const char* golden;
  };
  // Each broker case shows one rule. With lost false and no notice, neither key appears. A notice
  // without kept leaves kept out but still writes error, as null.
  for (const auto& c : {
           Case{serialize_depth_update(empty),
                R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
                R"("pressure":null,"pressure_z":null,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,"downticks":0,)"
                R"("total_volume":0.0,"vwap":0.0})"},
           Case{serialize_depth_update(bids_only),
                R"({"bids":[{"price":10.01,"total_size":300,"exchanges":[["Q",100],["N",200]]}],"asks":[],)"
                R"("spread":null,"best_bid":10.01,"best_ask":null,"update_count":7,"pressure":1.5,"pressure_z":-0.25,)"
                R"("cum100":3.0,"cum20":0.0,"cum5":0.0,"upticks":2,"downticks":0,"total_volume":1200.0,)"
                R"("vwap":10.005})"},
           Case{serialize_trade_update({"09:30:00.123", 10.5, 100, "NSDQ"}).payload,
                R"({"time":"09:30:00.123","price":10.5,"size":100.0,"exchange":"NSDQ"})"},
           Case{serialize_trades_batch({{"a", 1, 2, "X"}, {"b", 3.25, 0.5, ""}}),
                R"([{"time":"a","price":1.0,"size":2.0,"exchange":"X"},)"
                R"({"time":"b","price":3.25,"size":0.5,"exchange":""}])"},
           Case{serialize_trades_batch({}), "[]"},
           Case{serialize_broker_connection({true, "A1", "dxTrade: Connected"}),
                R"({"connected":true,"account":"A1","status":"dxTrade: Connected"})"},
           Case{serialize_broker_connection({false, std::nullopt, "Disconnected"}),
                R"({"connected":false,"account":null,"status":"Disconnected"})"},
           Case{serialize_broker_connection({false, std::nullopt, "Disconnected", true,
                                             OrderLogNotice{false, "database is locked", 12, 3, std::nullopt}}),
                R"({"connected":false,"account":null,"status":"Disconnected","lost":true,)"
                R"("order_log":{"ok":false,"error":"database is locked","waiting":12,"lost":3}})"},
           Case{serialize_broker_connection({true, "A1", "IBKR: Connected", false, OrderLogNotice{true, std::nullopt, 0, 7, std::nullopt}}),
                R"({"connected":true,"account":"A1","status":"IBKR: Connected",)"
                R"("order_log":{"ok":true,"error":null,"waiting":0,"lost":7}})"},
           Case{serialize_broker_connection({true, "A1", "IBKR: Connected", false,
                                             OrderLogNotice{true, std::nullopt, 0, 0, "orders.db kept as orders.db.invalid"}}),
                R"({"connected":true,"account":"A1","status":"IBKR: Connected",)"
                R"("order_log":{"ok":true,"error":null,"waiting":0,"lost":0,"kept":"orders.db kept as orders.db.invalid"}})"},
           Case{serialize_l2_connection_status({false, "XYZ", std::nullopt, std::nullopt}),
                R"({"connected":false,"symbol":"XYZ","protocol":null})"},
           Case{serialize_l2_connection_status({true, "XYZ", "quic", "l2"}),
                R"({"connected":true,"symbol":"XYZ","protocol":"quic","level":"l2"})"},
           Case{serialize_luld_connection_status({true}), R"({"connected":true})"},
           Case{serialize_luld_update({"XYZ", 11.5, 9.5, std::nullopt}),
                R"({"symbol":"XYZ","limit_up":11.5,"limit_down":9.5,"indicator":null})"},
           Case{serialize_company_info({"Acme \"A\" Corp", "Tools", "Stock"}),
                R"({"long_name":"Acme \"A\" Corp","industry":"Tools","category":"Stock"})"},
           Case{serialize_short_locate_destinations({"ETB", "HTB"}), R"(["ETB","HTB"])"},
           Case{serialize_trading_state(AppState{}),
                R"({"state":{"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
                R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]}})"},
       }) {
    // This is an exact comparison, so any change of key order, spacing, number format or escaping
    // fails here.
    EXPECT_EQ(c.text, c.golden);
  }
  // trade-update is the only serializer that also hands back its event name.
  EXPECT_EQ(serialize_trade_update({"t", 1, 1, "X"}).name, "trade-update");
}

TEST(PayloadText, TextsAreEscapedNeverSpliced) {
  // Symbols and company names come from peers: quotes, control characters and broken UTF-8 must
  // leave valid JSON behind.
  std::string nasty = "A\"</script>\n\x01\xff";
  EXPECT_EQ(serialize_company_info({nasty, "", ""}),
            "{\"long_name\":\"A\\\"</script>\\n\\u0001\xEF\xBF\xBD\",\"industry\":\"\",\"category\":\"\"}");
}

}  // namespace
}  // namespace corvex
