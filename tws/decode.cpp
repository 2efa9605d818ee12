/*
 * Turns one TWS message payload into a typed Incoming value, picking the fields to read by message
 * id and server version. decode_message reads the id, and decode_known hands the FieldReader to a
 * reader for that message kind, which takes fields in wire order and skips the ones it does not
 * keep. Request ids pass through req_id, which records each one in `seen`. If the reader fails at
 * any point, the result is an Undecodable that carries the message id and any request id already
 * read, so the connection can still find the request it belongs to. An id with no reader gives an
 * empty optional, not an error.
 */
#include "tws/decode.h"

#include <limits>

#include "tws/wire.h"

namespace corvex::tws {

namespace {

// Sizes and counts in a message can never exceed the fields that are left; a larger count is a
// broken (or hostile) message, not a reason to allocate.
std::size_t count(FieldReader& r, std::size_t fields_each) {
  // A zero count always passes. Otherwise n times fields_each must fit in what is left: with
  // fields_each 8 and 20 fields remaining, n=2 needs 16 and passes, but n=3 needs 24 and fails,
  // returning 0 so the caller's skips and loops read nothing.
  auto n = r.integer();
  if (n < 0 || (n > 0 && static_cast<std::uint64_t>(n) * fields_each > r.remaining())) {
    r.fail("a count of " + std::to_string(n) + " does not fit the message");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::int32_t id32(FieldReader& r) {
  // An out-of-range value fails the reader and yields 0. The message is then reported as
  // Undecodable, so the 0 is never delivered.
  auto v = r.integer();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    r.fail("an id of " + std::to_string(v) + " is outside the 32-bit range");
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::int64_t req_id(FieldReader& r, std::optional<std::int64_t>& seen) {
  auto v = r.integer();
  // The id is recorded only when its own field parsed. A failure further on still leaves it in
  // `seen`, so the message can be routed to its request.
  if (r.ok()) seen = v;
  return v;
}

// The non-empty pieces of a separated list.
std::vector<std::string> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` lets the loop handle the piece after the last separator. For "a,,b" it yields "a" and
  // "b". For "a," it yields only "a", and for "" it yields nothing.
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_hours(std::string_view text) { return split_nonempty(text, ';'); }
std::vector<std::string> split_accounts(std::string_view text) { return split_nonempty(text, ','); }

TwsError error_message(FieldReader& r, int v) {
  TwsError e;
  r.skip();  // msgver
  e.id = r.integer();
  e.code = static_cast<int>(r.integer());
  e.message = unescape_unicode(r.view());
  // The advanced JSON field is only present from server version 166.
  if (v >= 166) e.advanced_json = unescape_unicode(r.view());
  return e;
}

OrderStatus order_status(FieldReader& r, int v) {
  OrderStatus s;
  // Before server version 131 a message version comes first. mkt_cap_price is read only from 131
  // on, and stays empty below that.
  if (v < 131) r.skip();  // msgver
  s.order_id = id32(r);
  s.status = r.str();
  s.filled = r.decimal().value_or(0.0);
  s.remaining = r.decimal().value_or(0.0);
  s.avg_fill_price = r.number().value_or(0.0);
  s.perm_id = r.integer();
  s.parent_id = r.integer();
  s.last_fill_price = r.number().value_or(0.0);
  s.client_id = r.integer();
  s.why_held = r.str();
  if (v >= 131) s.mkt_cap_price = r.number();
  return s;
}

// Walks the order record up to its status, over every optional group, since the status sits behind
// all of them.
OpenOrder open_order(FieldReader& r, int v) {
  OpenOrder o;
  if (v < 145) r.skip();  // msgver
  o.order_id = id32(r);
  auto& c = o.contract;
  c.con_id = r.integer();
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date_or_contract_month = r.str();
  c.strike = r.number().value_or(0.0);
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  c.trading_class = r.str();
  auto& ord = o.order;
  ord.action = r.str();
  ord.total_quantity = r.decimal().value_or(0.0);
  ord.order_type = r.str();
  ord.lmt_price = r.number();
  ord.aux_price = r.number();
  ord.tif = r.str();
  r.skip();  // ocaGroup
  ord.account = r.str();
  r.skip(2);  // openClose, origin
  ord.order_ref = r.str();
  o.client_id = r.integer();
  o.perm_id = r.integer();
  ord.outside_rth = r.boolean();
  ord.hidden = r.boolean();
  r.skip(6);  // discretionaryAmt, goodAfterTime, sharesAllocation, faGroup, faMethod, faPercentage
  if (v < 177) r.skip();   // faProfile
  if (v >= 103) r.skip();  // modelCode
  // goodTillDate … nbboPriceCap
  r.skip(22);
  ord.parent_id = r.integer();
  r.skip(3);  // triggerMethod, volatility, volatilityType
  // A non-empty delta-neutral order type means eight delta-neutral fields follow
  // deltaNeutralAuxPrice. The emptiness test must come before the skip that passes over the aux
  // price.
  bool delta_neutral = !r.view().empty();
  r.skip();  // deltaNeutralAuxPrice
  if (delta_neutral) r.skip(8);
  // continuousUpdate, referencePriceType, trailStopPrice, trailingPercent, basisPoints,
  // basisPointsType, comboLegsDescrip
  r.skip(7);
  // Each group starts with its count, and count() checks it against the remaining fields first. An
  // oversized count fails the reader and skips nothing.
  r.skip(8 * count(r, 8));  // combo legs
  r.skip(count(r, 1));      // order combo leg prices
  r.skip(2 * count(r, 2));  // smart combo routing params
  r.skip(2);                // scaleInitLevelSize, scaleSubsLevelSize
  // A positive scale price increment means seven more scale fields follow. A missing or zero
  // increment means they are absent.
  if (auto step = r.number(); step && *step > 0) r.skip(7);
  // A hedge type is followed by its hedge parameter only when the type is non-empty.
  if (!r.view().empty()) r.skip();  // hedgeType, then hedgeParam
  r.skip(4);                        // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  if (r.boolean()) r.skip(3);       // delta-neutral contract
  // An empty strategy name is the whole field. A non-empty one is followed by a count of
  // name/value pairs.
  if (!r.view().empty()) r.skip(2 * count(r, 2));  // algo strategy and its parameters
  r.skip(2);                                       // solicited, whatIf
  // The status is reached only if every skip above matched the layout. A miscount shifts it onto
  // another field or fails the reader.
  o.status = r.str();
  return o;
}

Execution execution(FieldReader& r, int v) {
  Execution e;
  // Older servers send a message version first and include the request id only from message
  // version 7. Otherwise req_id is -1. From 136 on the request id comes first.
  if (v < 136) {
    auto msgver = r.integer();
    e.req_id = msgver >= 7 ? r.integer() : -1;
  } else {
    e.req_id = r.integer();
  }
  e.order_id = id32(r);
  r.skip();  // conId
  e.symbol = r.str();
  r.skip(9);  // secType … tradingClass
  e.exec_id = r.str();
  r.skip(3);  // time, acctNumber, exchange
  e.side = r.str();
  e.shares = r.decimal().value_or(0.0);
  e.price = r.number().value_or(0.0);
  return e;
}

CommissionReport commission_report(FieldReader& r) {
  CommissionReport c;
  r.skip();  // msgver
  c.exec_id = r.str();
  c.commission = r.number();
  c.currency = r.str();
  return c;
}

PositionData position_data(FieldReader& r) {
  PositionData p;
  auto msgver = r.integer();
  p.account = r.str();
  auto& c = p.contract;
  c.con_id = r.integer();
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date_or_contract_month = r.str();
  c.strike = r.number().value_or(0.0);
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  if (msgver >= 2) c.trading_class = r.str();
  // A missing or unreadable position becomes NaN, so it is not mistaken for a flat position of
  // zero.
  p.position = r.decimal().value_or(std::numeric_limits<double>::quiet_NaN());
  if (msgver >= 3) p.avg_cost = r.number().value_or(0.0);
  return p;
}

ContractDetails contract_details(FieldReader& r, int v, std::optional<std::int64_t>& seen) {
  ContractDetails d;
  // Below server version 164 a message version leads, and the request id is present only from
  // message version 3; without it req_id is -1. This request id goes into `seen` only when it is
  // actually read.
  if (v < 164) {
    auto msgver = r.integer();
    d.req_id = msgver >= 3 ? req_id(r, seen) : -1;
  } else {
    d.req_id = req_id(r, seen);
  }
  auto& c = d.contract;
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date_or_contract_month = r.str();
  if (v >= 182) r.skip();  // lastTradeDate
  c.strike = r.number().value_or(0.0);
  c.right = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  d.market_name = r.str();
  c.trading_class = r.str();
  c.con_id = r.integer();
  d.min_tick = r.number().value_or(0.0);
  // mdSizeMultiplier is present only for server versions 110 up to, but not including, 164.
  if (v >= 110 && v < 164) r.skip();  // mdSizeMultiplier
  c.multiplier = r.str();
  d.order_types = r.str();
  d.valid_exchanges = r.str();
  r.skip(2);  // priceMagnifier, underConId
  d.long_name = unescape_unicode(r.view());
  c.primary_exchange = r.str();
  d.contract_month = r.str();
  d.industry = r.str();
  d.category = r.str();
  d.subcategory = r.str();
  d.time_zone_id = r.str();
  // The trading hours are split on ';' and empty pieces are dropped.
  d.trading_hours = split_hours(r.view());
  d.liquid_hours = r.str();
  return d;
}

SymbolSamples symbol_samples(FieldReader& r, int v, std::optional<std::int64_t>& seen) {
  SymbolSamples s;
  s.req_id = req_id(r, seen);
  // Each entry has at least this many fields, even with no derivative types, so `fixed` bounds the
  // count. With v=176 and n=10, 80 fields must remain.
  const std::size_t fixed = v >= 176 ? 8 : 6;  // fields of an entry without derivative types
  auto n = count(r, fixed);
  // The loop also stops once the reader has failed, so a broken entry does not cause reads to
  // continue past the failure.
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    ContractDescription d;
    d.contract.con_id = r.integer();
    d.contract.symbol = r.str();
    d.contract.sec_type = r.str();
    d.contract.primary_exchange = r.str();
    d.contract.currency = r.str();
    auto derivatives = count(r, 1);
    for (std::size_t k = 0; k < derivatives; ++k) d.derivative_sec_types.push_back(r.str());
    if (v >= 176) {
      d.contract.description = unescape_unicode(r.view());
      r.skip();  // issuerId
    }
    s.descriptions.push_back(std::move(d));
  }
  return s;
}

TickByTick tick_by_tick(FieldReader& r, std::optional<std::int64_t>& seen) {
  TickByTick t;
  t.req_id = req_id(r, seen);
  t.tick_type = static_cast<int>(r.integer());
  t.time = r.integer();
  // Types 1 and 2 carry a trade (price, size, attributes, exchange, conditions), type 3 carries
  // bid and ask, and type 4 carries a midpoint. Any other type reads nothing beyond the time.
  switch (t.tick_type) {
    case 1:
    case 2:
      t.price = r.number();
      t.size = r.decimal();
      t.attr_mask = r.integer();
      t.exchange = r.str();
      t.special_conditions = r.str();
      break;
    case 3:
      t.bid_price = r.number();
      t.ask_price = r.number();
      t.bid_size = r.decimal();
      t.ask_size = r.decimal();
      t.attr_mask = r.integer();
      break;
    case 4: t.mid_point = r.number(); break;
    default: break;
  }
  return t;
}

DepthUpdate depth(FieldReader& r, int v, bool level2, std::optional<std::int64_t>& seen) {
  DepthUpdate d;
  d.level2 = level2;
  r.skip();  // msgver
  d.req_id = req_id(r, seen);
  d.position = id32(r);
  // Only level-2 updates include a market maker. Only level-2 updates from server version 146 on
  // include the smart-depth flag.
  if (level2) d.market_maker = r.str();
  d.operation = static_cast<int>(r.integer());
  d.side = static_cast<int>(r.integer());
  d.price = r.number().value_or(0.0);
  d.size = r.decimal();
  if (level2 && v >= 146) d.is_smart_depth = r.boolean();
  return d;
}

// Version, request id and tick type: the head of every market-data tick.
template <class T>
T tick_head(FieldReader& r, std::optional<std::int64_t>& seen) {
  T t;
  // Skips the version field.
  r.skip();
  t.req_id = req_id(r, seen);
  t.tick_type = static_cast<int>(r.integer());
  return t;
}

// An unknown id reads nothing and returns nullopt. The reader stays ok, so decode_message returns
// an empty optional rather than an error.
std::optional<Incoming> decode_known(int id, FieldReader& r, int v, std::optional<std::int64_t>& seen) {
  switch (id) {
    case in::kTickPrice: {
      auto t = tick_head<TickPrice>(r, seen);
      t.price = r.number();
      t.size = r.decimal();
      t.attr_mask = r.integer();
      return t;
    }
    case in::kTickSize: {
      auto t = tick_head<TickSize>(r, seen);
      t.size = r.decimal();
      return t;
    }
    case in::kTickGeneric: {
      auto t = tick_head<TickGeneric>(r, seen);
      t.value = r.number();
      return t;
    }
    case in::kTickString: {
      auto t = tick_head<TickString>(r, seen);
      t.value = r.str();
      return t;
    }
    case in::kTickSnapshotEnd: {
      r.skip();
      return TickSnapshotEnd{req_id(r, seen)};
    }
    case in::kOrderStatus: return order_status(r, v);
    case in::kErrMsg: return error_message(r, v);
    case in::kOpenOrder: return open_order(r, v);
    case in::kNextValidId: {
      r.skip();
      return NextValidId{id32(r)};
    }
    case in::kContractData: return contract_details(r, v, seen);
    case in::kContractDataEnd: {
      r.skip();
      return ContractDetailsEnd{req_id(r, seen)};
    }
    case in::kExecutionData: return execution(r, v);
    case in::kMarketDepth: return depth(r, v, false, seen);
    case in::kMarketDepthL2: return depth(r, v, true, seen);
    case in::kManagedAccts: {
      r.skip();
      return ManagedAccounts{split_accounts(r.view())};
    }
    case in::kOpenOrderEnd: return OpenOrderEnd{};
    case in::kCommissionReport: return commission_report(r);
    case in::kPositionData: return position_data(r);
    case in::kPositionEnd: return PositionEnd{};
    case in::kAccountSummary: {
      AccountSummaryRow a;
      r.skip();
      a.req_id = req_id(r, seen);
      a.account = r.str();
      a.tag = r.str();
      a.value = r.str();
      a.currency = r.str();
      return a;
    }
    case in::kAccountSummaryEnd: {
      r.skip();
      return AccountSummaryEnd{req_id(r, seen)};
    }
    case in::kSymbolSamples: return symbol_samples(r, v, seen);
    case in::kPnl: {
      PnlUpdate p;
      p.req_id = req_id(r, seen);
      p.daily_pnl = r.number();
      // Unrealized PnL comes only from server version 129, and realized PnL only from 135. Below
      // those they stay empty.
      if (v >= 129) p.unrealized_pnl = r.number();
      if (v >= 135) p.realized_pnl = r.number();
      return p;
    }
    case in::kTickByTick: return tick_by_tick(r, seen);
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<std::optional<Incoming>, Undecodable> decode_message(std::string_view payload, int server_version) {
  FieldReader r(payload);
  auto id_text = r.view();
  auto id = parse_int(id_text);
  // A non-numeric id, or one outside 0 to 100000, gives id 0 with no request id, because no
  // message kind can be chosen.
  if (!id || *id < 0 || *id > 100000)
    return std::unexpected(Undecodable{0, std::nullopt, "the message id is not a number"});
  const int msg_id = static_cast<int>(*id);
  std::optional<std::int64_t> seen;
  auto message = decode_known(msg_id, r, server_version, seen);
  // Any failure inside the readers ends up here. The partly built message is discarded, and the
  // message id, any request id recorded in `seen`, and the reader's error text are returned
  // instead.
  if (!r.ok()) return std::unexpected(Undecodable{msg_id, seen, r.error()});
  return message;
}

}  // namespace corvex::tws
