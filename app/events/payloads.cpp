/*
 * Turns the event payloads into compact JSON text. Each hand-written serializer fills one string
 * through write_text, which reserves an estimated capacity, hands a JsonOut writing into that
 * string to a lambda that emits keys in a fixed order, and returns the finished text. Payloads
 * that declare json_fields go through the generic record writer instead. The key order written
 * here is what the golden strings in the tests pin down, so reordering keys changes the text the
 * pages receive.
 */
#include "app/events/payloads.h"

#include "core/model/records_json.h"

namespace corvex {

namespace {

// The reserve is only a capacity guess that spares regrowth, and longer output still grows the
// string. body must close every array and object it opens, or the returned text is not valid JSON.
template <class F>
std::string write_text(std::size_t reserve, F&& body) {
  std::string text;
  text.reserve(reserve);
  json::JsonOut out(text);
  body(out);
  return text;
}

}  // namespace

// Each level becomes an object, and its exchanges become two-element arrays in the level's own
// order. A level at 10.01 with Q 100 and N 200 gives "exchanges":[["Q",100],["N",200]], and an
// empty list gives [].
void write_aggregated_level(json::JsonOut& out, const std::vector<AggregatedLevel>& levels) {
  out.begin_array();
  for (const auto& level : levels) {
    out.begin_object();
    out.key("price").value(level.price);
    out.key("total_size").value(level.total_size);
    out.key("exchanges").begin_array();
    for (const auto& [exchange, size] : level.exchanges) out.begin_array().value(exchange).value(size).end_array();
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

// Goes by the record's declared fields, so a batch element has the same shape as a single
// "trade-update" payload.
void write_trade_update(json::JsonOut& out, const TradeUpdatePayload& trade) { json::write_record(out, trade); }

std::string serialize_trading_state(const AppState& state) {
  // 1024 bytes is only a starting size, and a state with many orders outgrows it.
  return write_text(1024, [&](json::JsonOut& out) {
    out.begin_object().key("state");
    write_app_state(out, state);
    out.end_object();
  });
}

// Absent prices and non-finite doubles are written as null, so an empty book gives
// "spread":null,"best_bid":null,"best_ask":null. Integral doubles keep a fraction: a cum100 of 3
// is written 3.0, while upticks of 2 stays 2.
std::string serialize_depth_update(const DepthUpdatePayload& p) {
  // With 10 bids and 5 asks the estimate is 128 + 64 × 15 = 1088 bytes.
  return write_text(128 + 64 * (p.bids.size() + p.asks.size()), [&](json::JsonOut& out) {
    out.begin_object();
    out.key("bids");
    write_aggregated_level(out, p.bids);
    out.key("asks");
    write_aggregated_level(out, p.asks);
    out.key("spread").value(p.spread);
    out.key("best_bid").value(p.best_bid);
    out.key("best_ask").value(p.best_ask);
    out.key("update_count").value(p.update_count);
    out.key("pressure").value(p.pressure);
    out.key("pressure_z").value(p.pressure_z);
    out.key("cum100").value(p.cum100);
    out.key("cum20").value(p.cum20);
    out.key("cum5").value(p.cum5);
    out.key("upticks").value(p.upticks);
    out.key("downticks").value(p.downticks);
    out.key("total_volume").value(p.total_volume);
    out.key("vwap").value(p.vwap);
    out.end_object();
  });
}

std::string serialize_trades_batch(const std::vector<TradeUpdatePayload>& trades) {
  // An empty batch gives "[]".
  return write_text(16 + 80 * trades.size(), [&](json::JsonOut& out) {
    out.begin_array();
    for (const auto& t : trades) write_trade_update(out, t);
    out.end_array();
  });
}

// Unlike the other serializers, this one returns the event name along with the text.
EventText serialize_trade_update(const TradeUpdatePayload& trade) {
  return {"trade-update", json::to_json_text(trade)};
}

std::string serialize_broker_connection(const BrokerConnectionPayload& p) {
  return write_text(96, [&](json::JsonOut& out) {
    out.begin_object();
    out.key("connected").value(p.connected);
    out.key("account").value(p.account);
    out.key("status").value(p.status);
    // lost and kept appear only when set, and order_log only when present. error is always written
    // inside order_log, as null when absent.
    if (p.lost) out.key("lost").value(true);
    if (p.order_log) {
      out.key("order_log").begin_object();
      out.key("ok").value(p.order_log->ok);
      out.key("error").value(p.order_log->error);
      out.key("waiting").value(p.order_log->waiting);
      out.key("lost").value(p.order_log->lost);
      if (p.order_log->kept) out.key("kept").value(*p.order_log->kept);
      out.end_object();
    }
    out.end_object();
  });
}

std::string serialize_l2_connection_status(const L2ConnectionStatusPayload& p) {
  return write_text(96, [&](json::JsonOut& out) {
    out.begin_object();
    out.key("connected").value(p.connected);
    out.key("symbol").value(p.symbol);
    out.key("protocol").value(p.protocol);
    // level is the only key left out when absent, while symbol and protocol become null.
    // {false,"XYZ",none,none} gives {"connected":false,"symbol":"XYZ","protocol":null}.
    if (p.level) out.key("level").value(*p.level);
    out.end_object();
  });
}

// These follow the json_fields tuples of their types, so their keys come out in tuple order.
std::string serialize_luld_connection_status(const LuldConnectionStatusPayload& p) { return json::to_json_text(p); }
std::string serialize_luld_update(const LuldUpdatePayload& p) { return json::to_json_text(p); }
std::string serialize_company_info(const CompanyInfoData& p) { return json::to_json_text(p); }

// Each destination is written as a JSON string in the given order, so {"ETB","HTB"} gives
// ["ETB","HTB"].
std::string serialize_short_locate_destinations(const std::vector<std::string>& destinations) {
  return write_text(16 + 16 * destinations.size(), [&](json::JsonOut& out) {
    out.begin_array();
    for (const auto& d : destinations) out.value(d);
    out.end_array();
  });
}

}  // namespace corvex
