#include "core/dxtrade/dispatcher.h"

#include <optional>
#include <utility>

#include "core/diag/debug_format.h"
#include "core/diag/diag.h"
#include "core/dxtrade/account_wire.h"
#include "core/dxtrade/locate_convert.h"
#include "core/dxtrade/locate_wire.h"
#include "core/dxtrade/market_wire.h"
#include "core/dxtrade/order_wire.h"
#include "core/dxtrade/position_wire.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

// One message on its way through the dispatcher. Readers only look at the body, so a message
// that fails can be handed on exactly as it arrived.
struct Incoming {
  std::string type;
  std::string account;
  nlohmann::json body;

  WsMessage unhandled() { return WsMessage::Unhandled{std::move(type), std::move(body)}; }

  // `what` names the body in the failure line: "ORDERS body", or the bare type for the two
  // settings messages whose lines have always read that way.
  WsMessage failed(std::string_view what, const std::string& error) {
    if (debug_enabled()) dx_stderr_line("[ws] Failed to parse " + std::string(what) + ": " + error);
    return unhandled();
  }
  WsMessage failed(const std::string& error) { return failed(type + " body", error); }

  void log_raw_body() const {
    if (debug_enabled()) dx_stderr_line("[ws] " + type + " raw body: " + json::dump_value(body));
  }
};

WsMessage on_accounts(Incoming& in) {
  auto r = json::read_record<AccountsBody>(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::Accounts{std::move(*r)};
}

WsMessage on_account_switched(Incoming& in) {
  // Only a string under the body's own accountId counts; the envelope's accountId is not used.
  std::string id;
  if (in.body.is_object()) {
    auto it = in.body.find("accountId");
    if (it != in.body.end() && it->is_string()) id = it->get<std::string>();
  }
  if (debug_enabled()) dx_stderr_line("[ws] ACCOUNT_SWITCHED to " + id);
  return WsMessage::AccountSwitched{std::move(id)};
}

WsMessage on_account_metrics(Incoming& in) {
  auto r = read_account_metrics_body(in.body);
  if (!r) return in.failed(r.error());
  if (!*r) return in.unhandled();  // a body without figures is not an error, just nothing to apply
  return WsMessage::AccountMetrics{std::move(**r), std::move(in.account)};
}

WsMessage on_orders(Incoming& in) {
  in.log_raw_body();
  auto r = read_dxtrade_orders(in.body);
  if (!r) return in.failed(r.error());
  for (auto& order : *r) complete_dxtrade_order(order, in.account);
  return WsMessage::Orders{std::move(in.account), std::move(*r)};
}

WsMessage on_positions(Incoming& in) {
  in.log_raw_body();
  auto r = read_dxtrade_positions(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::Positions{std::move(in.account), std::move(*r)};
}

WsMessage on_quote(Incoming& in) {
  auto r = json::read_record_list<QuoteWire>(in.body);
  if (!r) return in.failed(r.error());
  WsMessage::Quotes m;
  m.quotes.reserve(r->size());
  for (auto& w : *r) {
    if (!w.symbol) continue;  // nothing to attach the figures to
    m.quotes.push_back(PriceQuote{std::move(*w.symbol), w.bid, w.ask, w.markPrice, w.date, std::nullopt});
  }
  return m;
}

WsMessage on_trade(Incoming& in) {
  auto r = json::read_record_list<TradeWire>(in.body);
  if (!r) return in.failed(r.error());
  WsMessage::Trades m;
  m.quotes.reserve(r->size());
  for (auto& w : *r) {
    if (!w.symbol) continue;
    m.quotes.push_back(PriceQuote{std::move(*w.symbol), std::nullopt, std::nullopt, w.last, w.time, w.volume});
  }
  return m;
}

WsMessage on_summary(Incoming& in) {
  // Read in full so a malformed body is reported, but a summary never changes a price.
  auto r = json::read_record_list<SummaryWire>(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::Summaries{};
}

WsMessage on_locate_destinations(Incoming& in) {
  auto r = json::read_record<ShortLocateDestinationsBody>(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::ShortLocateDestinations{std::move(r->destinationCodes)};
}

WsMessage on_locate_orders(Incoming& in) {
  in.log_raw_body();
  auto r = json::read_record_list<ShortLocateOrderWire>(in.body);
  if (!r) return in.failed(r.error());
  WsMessage::ShortLocateOrders m;
  m.requests.reserve(r->size());
  for (auto& w : *r) m.requests.push_back(locate_request_from_order(std::move(w)));
  return m;
}

WsMessage on_locate_update(Incoming& in) {
  in.log_raw_body();
  auto r = json::read_record<ShortLocateUpdateBody>(in.body);
  if (!r) return in.failed(r.error());
  auto request = locate_request_from_update(std::move(*r));
  if (!request) {
    if (debug_enabled()) dx_stderr_line("[ws] Failed to convert " + in.type + " body to ShortLocateRequest");
    return in.unhandled();
  }
  return WsMessage::ShortLocateUpdate{std::move(*request)};
}

WsMessage on_instruments(Incoming& in) {
  auto r = read_dxtrade_instruments(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::Instruments{std::move(*r)};
}

WsMessage on_default_routes(Incoming& in) {
  auto r = json::read_record<DefaultRoutesBody>(in.body);
  if (!r) return in.failed(in.type, r.error());
  if (debug_enabled()) dx_stderr_line("[ws] DEFAULT_ROUTES: " + diag::map(r->defaultRoutes));
  return WsMessage::DefaultRoutes{std::move(r->defaultRoutes)};
}

WsMessage on_user_settings(Incoming& in) {
  auto r = json::read_record<UserSettingsBody>(in.body);
  if (!r) return in.failed(in.type, r.error());
  if (debug_enabled()) dx_stderr_line("[ws] USER_SETTINGS: " + std::to_string(r->settings.size()) + " keys");
  return WsMessage::UserSettings{std::move(r->settings)};
}

WsMessage on_ladder(Incoming& in) {
  auto r = json::read_record_list<LadderBookWire>(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::Ladder{std::move(*r)};
}

WsMessage on_time_and_sale(Incoming& in) {
  auto r = json::read_record_list<TimeAndSaleSymbolWire>(in.body);
  if (!r) return in.failed(r.error());
  return WsMessage::TimeAndSale{std::move(*r)};
}

WsMessage on_message(Incoming& in) {
  if (!in.body.is_array()) return in.unhandled();
  auto rejections = read_order_rejections(in.body);
  if (rejections.empty()) return in.unhandled();
  return WsMessage::OrderRejections{std::move(rejections)};
}

struct TypeEntry {
  std::string_view type;
  WsMessage (*handle)(Incoming&);
};

// Matched byte for byte, case-sensitively: "orders" or "ORDERS " are unknown types.
constexpr TypeEntry kTypes[] = {
    {"ACCOUNTS", on_accounts},
    {"ACCOUNT_SWITCHED", on_account_switched},
    {"ACCOUNT_METRICS", on_account_metrics},
    {"ORDERS", on_orders},
    {"POSITIONS", on_positions},
    {"QUOTE", on_quote},
    {"TRADE", on_trade},
    {"SUMMARY", on_summary},
    {"SHORT_LOCATE_DESTINATIONS", on_locate_destinations},
    {"SHORT_LOCATE_ORDER", on_locate_orders},
    {"SHORT_LOCATE_UPDATE", on_locate_update},
    {"SHORT_LOCATE_QUOTE", on_locate_update},
    {"SHORT_LOCATE_STATUS", on_locate_update},
    {"SHORT_LOCATE_REQUEST", on_locate_update},
    {"INSTRUMENTS", on_instruments},
    {"RARE_DEFAULT_BROKERAGE_ROUTING", on_default_routes},
    {"USER_SETTINGS", on_user_settings},
    {"LADDER", on_ladder},
    {"TIME_AND_SALE", on_time_and_sale},
    {"MESSAGE", on_message},
};

// A text found under `key` of `v`, or the empty text when `v` is no object, the key is missing
// or its value is not a string.
std::string text_at(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

json::ReadResult<WsEnvelope> read_ws_envelope(std::string_view text) {
  return json::read_record_text<WsEnvelope>(text, json::kDefaultMaxDepth);
}

WsMessage dispatch_ws_message(WsEnvelope envelope) {
  Incoming in{std::move(envelope.type), json_value_to_string(envelope.accountId), std::move(envelope.body)};
  for (const auto& entry : kTypes)
    if (entry.type == in.type) return entry.handle(in);
  return in.unhandled();
}

std::vector<BrokerEvent::OrderRejection> read_order_rejections(const nlohmann::json& body) {
  std::vector<BrokerEvent::OrderRejection> out;
  if (!body.is_array()) return out;
  for (const auto& element : body) {
    if (text_at(element, "messageCategory") != "TRADE_LOG") continue;
    auto params = element.find("parametersTO");  // one key, not a path
    if (params == element.end()) continue;
    if (text_at(*params, "orderStatus") != "REJECTED") continue;
    std::string reason = text_at(*params, "rejectReason");
    if (reason.empty()) continue;
    std::string symbol = text_at(*params, "symbol");
    std::string code = text_at(*params, "orderKey");
    if (code.empty()) {
      // Only a string orderKey counts; a numeric one falls through to orderCode.
      auto key = params->find("orderKey");
      if (key == params->end() || !key->is_string()) code = text_at(*params, "orderCode");
    }
    // Always written: a rejected order is something the trader must be able to trace.
    dx_stderr_line("[ws] ORDER REJECTED: symbol=" + symbol + " reason=" + reason);
    out.push_back(BrokerEvent::OrderRejection{std::move(code), std::move(symbol), std::move(reason)});
  }
  return out;
}

}  // namespace corvex::dxtrade
