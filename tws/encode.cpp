/*
 * Builds outgoing request payloads field by field with a chained FieldWriter: the message id
 * first, usually a message version, then fields in the order the server reads them. The negotiated
 * server version decides which fields are written, since an extra or missing field would shift
 * every field after it. Requests asking for a feature the version lacks return std::unexpected
 * with a client TwsError made by too_old, before any field is written. contract_head and
 * contract_block share the common contract fields among the requests.
 */
#include "tws/encode.h"

#include "tws/wire.h"

namespace corvex::tws {

namespace {

// Outgoing message ids.
constexpr int kReqMktData = 1;
constexpr int kCancelMktData = 2;
constexpr int kPlaceOrder = 3;
constexpr int kCancelOrder = 4;
constexpr int kReqContractData = 9;
constexpr int kReqMktDepth = 10;
constexpr int kCancelMktDepth = 11;
constexpr int kReqAllOpenOrders = 16;
constexpr int kReqCurrentTime = 49;
constexpr int kReqPositions = 61;
constexpr int kReqAccountSummary = 62;
constexpr int kCancelAccountSummary = 63;
constexpr int kCancelPositions = 64;
constexpr int kStartApi = 71;
constexpr int kReqMatchingSymbols = 81;
constexpr int kReqPnl = 92;
constexpr int kCancelPnl = 93;
constexpr int kReqTickByTick = 97;
constexpr int kCancelTickByTick = 98;

// For example, version 100, "tick-by-tick data" and 137 give "TWS server version 100 does not
// support tick-by-tick data (needs 137)".
TwsError too_old(int version, std::string_view what, int needed) {
  return TwsError::client("TWS server version " + std::to_string(version) + " does not support " + std::string(what) +
                          " (needs " + std::to_string(needed) + ")");
}

// conId … multiplier: the head of every contract block.
void contract_head(FieldWriter& w, const Contract& c) {
  // Seven fields, always in this order; the strike goes through number(), the rest as text or
  // integer.
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier);
}

// The twelve-field block of the market-data and tick-by-tick requests.
void contract_block(FieldWriter& w, const Contract& c) {
  // The head's seven fields plus these five make the twelve.
  contract_head(w, c);
  w.text(c.exchange).text(c.primary_exchange).text(c.currency).text(c.local_symbol).text(c.trading_class);
}

// Only two fields: the message id and its message version.
Payload simple(int id, int msgver) { return FieldWriter().integer(id).integer(msgver).payload(); }

}  // namespace

Payload encode_start_api(int version, std::int32_t client_id) {
  FieldWriter w;
  // Message version 2, then the client id.
  w.integer(kStartApi).integer(2).integer(client_id);
  if (version >= 72) w.empty();  // optional capabilities
  return w.payload();
}

// Order settings this client does not expose go out as empty, false or 0 so that positions stay
// fixed. The version gates below each append at the end, so they must stay in ascending order.
Payload encode_place_order(int v, std::int32_t order_id, const Contract& c, const Order& o) {
  FieldWriter w;
  w.integer(kPlaceOrder);
  // The message-version field is present only below 145.
  if (v < 145) w.integer(45);  // msgver
  w.integer(order_id);
  contract_head(w, c);
  // The same five fields contract_block appends after the head.
  w.text(c.exchange).text(c.primary_exchange).text(c.currency).text(c.local_symbol).text(c.trading_class);
  w.empty().empty();  // secIdType, secId
  w.text(o.action);
  // From 101 the quantity goes out as a decimal. Below that it must survive a round trip through
  // int64: 100.0 is sent as the integer 100, while 100.5 truncates to 100, differs, and is
  // refused.
  if (v >= 101) {
    w.decimal(o.total_quantity);
  } else {
    // Whole shares only before fractional quantities existed.
    if (o.total_quantity != static_cast<double>(static_cast<std::int64_t>(o.total_quantity)))
      return std::unexpected(too_old(v, "fractional quantities", 101));
    w.integer(static_cast<std::int64_t>(o.total_quantity));
  }
  w.text(o.order_type).number(o.lmt_price).number(o.aux_price);
  w.text(o.tif).empty();  // tif, ocaGroup
  w.text(o.account);
  // From 155 openClose is sent empty; below that it is "O".
  w.text(v >= 155 ? "" : "O");  // openClose
  w.integer(0);                 // origin: customer
  w.text(o.order_ref).boolean(o.transmit).integer(o.parent_id);
  w.boolean(false).boolean(false).integer(0).integer(0);  // blockOrder, sweepToFill, displaySize, triggerMethod
  w.boolean(o.outside_rth).boolean(o.hidden);
  w.empty().integer(0);            // sharesAllocation, discretionaryAmt
  w.empty().empty();               // goodAfterTime, goodTillDate
  w.empty().empty().empty();       // faGroup, faMethod, faPercentage
  if (v < 177) w.empty();          // faProfile
  if (v >= 103) w.empty();         // modelCode
  w.integer(0).empty().integer(-1);  // shortSaleSlot, designatedLocation, exemptCode
  w.integer(0).empty().empty();    // ocaType, rule80A, settlingFirm
  w.boolean(false).empty().empty();  // allOrNone, minQty, percentOffset
  w.boolean(false).boolean(false).empty();  // eTradeOnly, firmQuoteOnly, nbboPriceCap
  w.integer(0);                              // auctionStrategy
  w.empty().empty().empty().empty().empty();  // startingPrice, stockRefPrice, delta, stockRange lower/upper
  w.boolean(false);                           // overridePercentageConstraints
  w.empty().empty();                          // volatility, volatilityType
  w.empty().empty();                          // deltaNeutralOrderType, deltaNeutralAuxPrice
  w.boolean(false).empty();                   // continuousUpdate, referencePriceType
  w.empty().empty();                          // trailStopPrice, trailingPercent
  w.empty().empty().empty();                  // scaleInitLevelSize, scaleSubsLevelSize, scalePriceIncrement
  w.empty().empty().empty();                  // scaleTable, activeStartTime, activeStopTime
  w.empty().boolean(false);                   // hedgeType, optOutSmartRouting
  w.empty().empty().boolean(false);           // clearingAccount, clearingIntent, notHeld
  w.boolean(false);                           // no delta-neutral contract
  w.empty().empty();                          // algoStrategy, algoId
  w.boolean(false).empty();                   // whatIf, orderMiscOptions
  w.boolean(false).boolean(false).boolean(false);  // solicited, randomizeSize, randomizePrice
  // From 102 a block of eight fields follows: a zero conditions count and seven empty or zero
  // adjustment fields.
  if (v >= 102) {
    w.integer(0).empty();  // conditionsCount, adjustedOrderType
    w.empty().empty().empty().empty().empty();  // trigger price … adjusted trailing amount
    w.integer(0);                               // adjustableTrailingUnit
  }
  // A server at version v receives exactly the fields of every gate at or below v.
  if (v >= 105) w.empty();          // extOperator
  if (v >= 106) w.empty().empty();  // soft-dollar tier name and value
  if (v >= 111) w.empty();          // cashQty
  if (v >= 138) w.empty().empty();  // MiFID II decision maker and algo
  if (v >= 139) w.empty().empty();  // MiFID II execution trader and algo
  if (v >= 141) w.boolean(false);   // dontUseAutoPriceForHedge
  if (v >= 145) w.boolean(false);   // isOmsContainer
  if (v >= 148) w.boolean(false);   // discretionaryUpToLimitPrice
  if (v >= 151) w.empty();          // usePriceMgmtAlgo: TWS's default
  if (v >= 158) w.empty();          // duration
  if (v >= 160) w.empty();          // postToAts
  if (v >= 162) w.boolean(false);   // autoCancelParent
  if (v >= 166) w.empty();          // advancedErrorOverride
  if (v >= 169) w.empty();          // manualOrderTime
  if (v >= 183) w.empty();          // customerAccount
  if (v >= 184) w.boolean(false);   // professionalCustomer
  if (v >= 187 && v < 190) w.empty().integer(kUnsetInt);  // the two placeholders of that window
  return w.payload();
}

// Message version 1. From 169 the manual cancel time is sent; below that a non-empty time is
// refused, while an empty one is simply left out.
Payload encode_cancel_order(int v, std::int32_t order_id, std::string_view manual_cancel_time) {
  FieldWriter w;
  w.integer(kCancelOrder).integer(1).integer(order_id);
  if (v >= 169) {
    w.text(manual_cancel_time);
  } else if (!manual_cancel_time.empty()) {
    return std::unexpected(too_old(v, "a manual cancel time", 169));
  }
  // The same 187–189 window as in place order, here with three fields.
  if (v >= 187 && v < 190) w.empty().empty().integer(kUnsetInt);
  return w.payload();
}

Payload encode_req_all_open_orders() { return simple(kReqAllOpenOrders, 1); }
Payload encode_req_positions() { return simple(kReqPositions, 1); }
Payload encode_cancel_positions() { return simple(kCancelPositions, 1); }
Payload encode_req_current_time() { return simple(kReqCurrentTime, 1); }

Payload encode_req_account_summary(std::int32_t req_id, std::string_view group, std::string_view tags) {
  return FieldWriter().integer(kReqAccountSummary).integer(1).integer(req_id).text(group).text(tags).payload();
}

Payload encode_cancel_account_summary(std::int32_t req_id) {
  return FieldWriter().integer(kCancelAccountSummary).integer(1).integer(req_id).payload();
}

// P&L, symbol-search and tick-by-tick requests carry no message-version field; the request id
// follows the message id directly.
Payload encode_req_pnl(int v, std::int32_t req_id, std::string_view account, std::string_view model_code) {
  if (v < 127) return std::unexpected(too_old(v, "P&L requests", 127));
  return FieldWriter().integer(kReqPnl).integer(req_id).text(account).text(model_code).payload();
}

Payload encode_cancel_pnl(std::int32_t req_id) {
  return FieldWriter().integer(kCancelPnl).integer(req_id).payload();
}

Payload encode_req_matching_symbols(int v, std::int32_t req_id, std::string_view pattern) {
  if (v < 108) return std::unexpected(too_old(v, "symbol searches", 108));
  return FieldWriter().integer(kReqMatchingSymbols).integer(req_id).text(pattern).payload();
}

// Message version 8; includeExpired is always false and the security id fields empty, and issuerId
// is added only from 176.
Payload encode_req_contract_data(int v, std::int32_t req_id, const Contract& c) {
  FieldWriter w;
  w.integer(kReqContractData).integer(8).integer(req_id);
  contract_head(w, c);
  w.text(c.exchange).text(c.primary_exchange).text(c.currency).text(c.local_symbol).text(c.trading_class);
  w.boolean(false).empty().empty();  // includeExpired, secIdType, secId
  if (v >= 176) w.empty();           // issuerId
  return w.payload();
}

Payload encode_req_mkt_data(int v, std::int32_t req_id, const Contract& c, std::string_view generic_ticks,
                            bool snapshot) {
  FieldWriter w;
  // Message version 11 and the twelve-field contract block. The regulatory snapshot field is
  // written only from 114 and is always false.
  w.integer(kReqMktData).integer(11).integer(req_id);
  contract_block(w, c);
  w.boolean(false);  // no delta-neutral contract
  w.text(generic_ticks).boolean(snapshot);
  if (v >= 114) w.boolean(false);  // regulatory snapshot: never (each one costs money)
  w.empty();                       // options
  return w.payload();
}

Payload encode_cancel_mkt_data(std::int32_t req_id) {
  return FieldWriter().integer(kCancelMktData).integer(2).integer(req_id).payload();
}

// Both checks run before any field is written. Depth cannot use contract_block because the primary
// exchange sits between exchange and currency and is written only from 149. A non-empty primary
// exchange below 149 is refused rather than dropped.
Payload encode_req_mkt_depth(int v, std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth) {
  if (smart_depth && v < 146) return std::unexpected(too_old(v, "smart depth", 146));
  if (!c.primary_exchange.empty() && v < 149)
    return std::unexpected(too_old(v, "a primary exchange in depth requests", 149));
  FieldWriter w;
  w.integer(kReqMktDepth).integer(5).integer(req_id);
  contract_head(w, c);
  w.text(c.exchange);
  if (v >= 149) w.text(c.primary_exchange);
  w.text(c.currency).text(c.local_symbol).text(c.trading_class);
  w.integer(rows);
  if (v >= 146) w.boolean(smart_depth);
  w.empty();  // options
  return w.payload();
}

Payload encode_cancel_mkt_depth(int v, std::int32_t req_id, bool smart_depth) {
  FieldWriter w;
  w.integer(kCancelMktDepth).integer(1).integer(req_id);
  // The smart-depth flag is sent only from 146; below that it is left out without an error.
  if (v >= 146) w.boolean(smart_depth);
  return w.payload();
}

Payload encode_req_tick_by_tick(int v, std::int32_t req_id, const Contract& c, std::string_view tick_type,
                                std::int32_t number_of_ticks, bool ignore_size) {
  // Refused below 137. From 137 to 139 only a request with zero ticks and ignore_size false is
  // accepted, since those two fields are written only from 140.
  if (v < 137) return std::unexpected(too_old(v, "tick-by-tick data", 137));
  if (v < 140 && (number_of_ticks != 0 || ignore_size))
    return std::unexpected(too_old(v, "historical ticks or ignoring sizes in tick-by-tick data", 140));
  FieldWriter w;
  w.integer(kReqTickByTick).integer(req_id);
  contract_block(w, c);
  w.text(tick_type);
  if (v >= 140) w.integer(number_of_ticks).boolean(ignore_size);
  return w.payload();
}

Payload encode_cancel_tick_by_tick(std::int32_t req_id) {
  return FieldWriter().integer(kCancelTickByTick).integer(req_id).payload();
}

}  // namespace corvex::tws
