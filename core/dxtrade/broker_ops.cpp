// The Broker operations of the DXtrade back end: orders, position closes, lookups, the account
// switch, market-data subscriptions, the order history and short locates.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/dxtrade/account_wire.h"
#include "core/dxtrade/dxtrade_broker.h"
#include "core/dxtrade/order_body.h"
#include "core/dxtrade/rest_replies.h"
#include "core/dxtrade/rest_support.h"
#include "core/dxtrade/text_cut.h"
#include "core/dxtrade/vor_log.h"
#include "core/json/json_out.h"
#include "core/json/parse.h"
#include "core/json/record.h"
#include "core/text/peer_text.h"

namespace corvex::dxtrade {
namespace {

constexpr std::chrono::milliseconds kPreCheckTimeout{3000};

void debug_line(const std::string& line) {
  if (debug_enabled()) dx_stderr_line(line);
}

std::string symbol_list_json(std::span<const std::string> symbols) {
  std::string text;
  json::JsonOut out(text);
  out.begin_array();
  for (const auto& s : symbols) out.value(s);
  out.end_array();
  return text;
}

std::string depth_entries_json(std::span<const std::string> symbols) {
  std::string text;
  json::JsonOut out(text);
  out.begin_array();
  for (const auto& s : symbols)
    for (const char* model : {"ORDER", "COMPOSITE_REGIONAL"})
      out.begin_object().key("modelFilter").value(model).key("symbol").value(s).end_object();
  out.end_array();
  return text;
}

std::string add_remove_body(const std::string& add, const std::string& remove) {
  return "{\"symbolsToAdd\":" + add + ",\"symbolsToRemove\":" + remove + "}";
}

// A gateway in front of the platform that answers for it: 502 (the platform's answer was broken)
// and 504 (the platform did not answer in time) come after the gateway passed the request on, so
// the platform may have acted on it. Their answer is the gateway's, not the platform's.
bool gateway_lost_the_answer(const HttpError& error) {
  return error.response && (error.response->status == 502 || error.response->status == 504);
}

// A failed order, cancel or close request: one that may have reached the platform and got no
// answer (none at all, or a gateway's that it lost the platform's) is an unknown outcome (sending
// it again may trade twice), an answer the platform's refusal in its own words, anything else a
// failure.
// `request_id`: the id the request carried, which the platform's order lists name it by.
CoreError trading_request_error(const HttpError& error, std::string_view what, std::string_view base_url,
                                std::string request_id = {}) {
  if ((!error.response && error.maybe_delivered) || gateway_lost_the_answer(error)) {
    dx_stderr_line("[order] no answer to the " + std::string(what) + ": " +
                   (error.response ? "HTTP " + std::to_string(error.response->status) + " from a gateway"
                                   : error.description));
    return CoreError::outcome_unknown("The platform may have received the " + std::string(what) +
                                          " and did not answer: check the orders before sending again",
                                      std::move(request_id));
  }
  const std::string w(what);
  if (error.response && error.response->status >= 300 && error.response->status < 400) {
    // Sent elsewhere instead of taken: the platform's order path did not act on the request, and
    // it is not sent on (http_client.h).
    dx_stderr_line("[order] the " + w + " was answered with a redirect: " + text::clean_peer_text(error.description));
    const auto where = header_values(error.response->headers, "Location");
    const std::string location = where.empty() ? std::string() : where.front();
    const std::string base(base_url);
    if (location.empty() || location == "/" || location == base || location == base + "/")
      return CoreError::rejected("The platform did not take the " + w +
                                 ": it answered with its start page, so its session has ended. Connect again before "
                                 "sending it again");
    return CoreError::rejected("The platform did not take the " + w + ": it answered with a redirect (HTTP " +
                               std::to_string(error.response->status) + " to " + text::clean_peer_text(location, 80) +
                               ")");
  }
  if (!error.response) {
    // Nothing left, or nothing reached the platform: what failed, without the address (which
    // names the order) that the log line keeps.
    dx_stderr_line("[order] the " + w + " was not sent: " + text::clean_peer_text(error.description));
    return CoreError::http(text::clean_peer_text(error.reason.empty() ? error.description : error.reason));
  }
  return platform_rejection(error.failure(), what);
}

// The platform's order path answers an order, a close or a cancel it took with its JSON (an
// object): only that confirms the request. Any other answer with a success status (a page of
// HTML, nothing) is no word of the order path's; the request may have reached it all the same, so
// its outcome is unknown.
BrokerResult<std::string> confirmed(HttpResponse reply, std::string_view what, std::string request_id = {}) {
  auto parsed = json::parse_json_value(reply.body);
  if (parsed && parsed->is_object()) return std::move(reply.body);
  dx_stderr_line("[order] the answer to the " + std::string(what) + " is not the platform's (HTTP " +
                 std::to_string(reply.status) + "): " + masked_cut(reply.body, 200));
  return std::unexpected(CoreError::outcome_unknown(
      "The platform's answer to the " + std::string(what) + " is not its order answer (HTTP " +
          std::to_string(reply.status) + "): whether it took the " + std::string(what) +
          " is not known: check the orders before sending again",
      std::move(request_id)));
}

}  // namespace

DxTradeBroker::DxTradeBroker(Fields f)
    : base_url_(std::move(f.base_url)),
      csrf_token_(std::move(f.csrf_token)),
      tracking_id_(std::move(f.tracking_id)),
      default_stock_route_(std::move(f.default_stock_route)),
      client_(std::move(f.client)),
      cookies_(f.cookies ? std::move(f.cookies) : std::make_shared<CookieStore>()),
      account_(f.account ? std::move(f.account) : std::make_shared<AccountSlot>()) {}

HeaderList DxTradeBroker::api_headers() const { return json_api_headers(base_url_, csrf_token_, tracking_id_, *cookies_); }

BrokerResult<std::string> DxTradeBroker::send_for_text(HttpMethod method, const std::string& url,
                                                       std::string_view body) const {
  auto reply = client_.send(method, url, api_headers(), body);
  if (!reply) return std::unexpected(http_status_error(reply.error().failure()));
  return std::move(reply->body);
}

BrokerResult<RequestId> DxTradeBroker::new_request_id() {
  // Every order id of a connection shares its tracking id, so the drawn number alone tells them
  // apart: one already handed out is passed over for the next free one. The platform's list names
  // an order by its id, and a request whose answer was lost is settled by the order listed under
  // it: two orders under one id would let the one settle the other.
  std::lock_guard lk(issued_->m);
  if (issued_->used.all())
    return std::unexpected(CoreError::refused(
        "This connection has used every order id it can make: connect again to send more orders"));
  constexpr int kFirst = 1000;
  int n = request_number(random_uuid()) - kFirst;
  while (issued_->used.test(static_cast<std::size_t>(n))) n = (n + 1) % static_cast<int>(issued_->used.size());
  issued_->used.set(static_cast<std::size_t>(n));
  return *RequestId::of(request_id(n + kFirst, tracking_id_));
}

BrokerResult<std::string> DxTradeBroker::place_order(const OrderRequest& order, const RequestId& request) {
  const std::optional<std::string> current = account_->get();
  if (auto changed = account_change_refusal(order.account(), current)) return std::unexpected(CoreError::refused(*changed));
  // The order goes to the account it was sized on, named in its body.
  const std::string account = order.account().value_or(current.value_or(""));
  const std::string& id = request.text();
  OrderBodyInput in;
  in.account_id = account;
  if (default_stock_route_) in.route = *default_stock_route_;
  in.symbol = order.symbol();
  in.side = side_text(order.side());
  in.order_type = order_type_text(order.type());
  in.quantity = order.quantity();
  in.limit_price = order.limit_price();
  in.stop_price = order.stop_price();
  in.time_in_force = time_in_force_text(order.time_in_force());
  if (order.position_effect()) in.position_effect = *order.position_effect();
  if (order.instrument_id()) in.instrument_id = *order.instrument_id();
  in.request_id = id;
  const std::string body = order_body_json(in);
  const HeaderList headers = api_headers();
  dx_stderr_line("[order] payload: " + body);

  const std::string check_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  dx_stderr_line("[order] POST " + check_url + " (pre-check)");
  // The order follows whatever the pre-check meets, so a slow pre-check may not hold it long.
  const auto check_within = std::min(kPreCheckTimeout, client_.options().timeout);
  if (auto check = client_.send_within(check_within, HttpMethod::Post, check_url, headers, body); check)
    dx_stderr_line(pre_check_line(check->body));
  else
    dx_stderr_line("[order] pre-check failed (continuing): " + check.error().description);

  const std::string order_url = base_url_ + "/api/orders/single";
  dx_stderr_line("[order] POST " + order_url + " (order)");
  auto reply = client_.send(HttpMethod::Post, order_url, headers, body);
  if (!reply) return std::unexpected(trading_request_error(reply.error(), "order", base_url_, id));
  return confirmed(std::move(*reply), "order", id);
}

BrokerResult<std::string> DxTradeBroker::cancel_order(std::string_view account_id, std::string_view order_chain_id) {
  auto reply = client_.send(HttpMethod::Delete,
                            base_url_ + "/api/orders/cancel?accountId=" + query_value(account_id) +
                                "&orderChainId=" + query_value(order_chain_id),
                            api_headers());
  if (!reply) return std::unexpected(trading_request_error(reply.error(), "cancel", base_url_));
  return confirmed(std::move(*reply), "cancel");
}

BrokerResult<std::string> DxTradeBroker::close_position(const PositionCloseRequest& close) {
  const std::optional<std::string> current = account_->get();
  if (auto changed = account_change_refusal(close.account(), current)) return std::unexpected(CoreError::refused(*changed));
  const std::optional<std::string> account = close.account() ? close.account() : current;
  const std::string id = request_id(request_number(random_uuid()), random_uuid().text());
  auto reply = client_.send(HttpMethod::Post, base_url_ + "/api/positions/close", api_headers(),
                            close_position_body_json(account, close.position_code(), close.symbol(), id));
  if (!reply) return std::unexpected(trading_request_error(reply.error(), "close", base_url_, id));
  return confirmed(std::move(*reply), "close", id);
}

BrokerResult<std::vector<SymbolMatch>> DxTradeBroker::search_symbol(std::string_view query) {
  auto body = send_for_text(HttpMethod::Get,
                            base_url_ + "/api/suggest/multiasset?text=" + query_value(query) +
                                "&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
                            {});
  if (!body) return std::unexpected(std::move(body.error()));
  auto response = read_suggest_response(*body);
  if (!response) return std::unexpected(CoreError::io("Failed to read JSON: " + response.error()));
  return symbol_matches(std::move(*response));
}

BrokerResult<Instrument> DxTradeBroker::get_instrument(std::string_view symbol) {
  auto body = send_for_text(
      HttpMethod::Get,
      base_url_ + "/api/instruments/info?symbol=" + query_value(symbol) + "&timezoneOffset=-300&withExDividends=true",
      {});
  if (!body) return std::unexpected(std::move(body.error()));
  auto instrument = json::read_record_text_located<Instrument>(*body);
  if (!instrument) return std::unexpected(CoreError::io("Failed to read JSON: " + instrument.error()));
  return std::move(*instrument);
}

BrokerResult<void> DxTradeBroker::switch_account(std::string_view account_id) {
  std::expected<AccountSwitchReply, CoreError> reply;
  {
    std::lock_guard lock(cookies_->mutex);
    reply = post_account_switch(client_, base_url_, csrf_token_, account_id, cookies_->map);
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  // 409: the platform session is on that account already.
  if (reply->error_status && reply->status != 409)
    return std::unexpected(platform_rejection(reply->error_status->failure(), "account switch"));
  account_->set(std::string(account_id));
  return {};
}

HttpResult DxTradeBroker::put_quietly(const std::string& url, const std::string& body, std::string_view tag,
                                      std::string_view response_line, std::string_view failed_line) const {
  debug_line(std::string(tag) + " PUT " + url + " body=" + body);
  auto reply = client_.send(HttpMethod::Put, url, api_headers(), body);
  if (reply)
    debug_line(std::string(tag) + " " + std::string(response_line) + ": " + masked_cut(reply->body, 500));
  else
    debug_line(std::string(tag) + " " + std::string(failed_line) + ": " + reply.error().description);
  return reply;
}

BrokerResult<void> DxTradeBroker::subscribe_quotes(std::span<const std::string> symbols) {
  const std::string list = symbol_list_json(symbols);
  put_quietly(base_url_ + "/api/instruments/subscribeInstrumentSymbols", "{\"instruments\":" + list + "}",
              "[instruments]", "subscribe response", "subscribe failed");
  put_quietly(base_url_ + "/api/marketdata", add_remove_body(list, "[]"), "[quotes]", "marketdata subscribe response",
              "marketdata subscribe failed");
  return {};
}

namespace {

// A market-data subscription's answer. A platform that refused says why in its own words, else in
// its status and the start of its answer: the trader reads them. A request that got no answer was
// refused by nobody; the transport's account of it (with the address) is for the log, which
// put_quietly wrote.
BrokerResult<void> subscription_answer(const HttpResult& reply) {
  if (reply) return {};
  if (!reply.error().response) return std::unexpected(CoreError::outcome_unknown("the platform did not answer"));
  return std::unexpected(CoreError::rejected(refusal_words(*reply.error().failure().response)));
}

}  // namespace

BrokerResult<void> DxTradeBroker::subscribe_depth(std::span<const std::string> add,
                                                  std::span<const std::string> remove) {
  return subscription_answer(put_quietly(base_url_ + "/api/marketdepth",
                                         add_remove_body(depth_entries_json(add), depth_entries_json(remove)),
                                         "[depth]", "marketdepth subscribe response", "marketdepth subscribe failed"));
}

BrokerResult<void> DxTradeBroker::subscribe_time_and_sales(std::span<const std::string> add,
                                                           std::span<const std::string> remove) {
  return subscription_answer(put_quietly(base_url_ + "/api/timeandsale",
                                         add_remove_body(symbol_list_json(add), symbol_list_json(remove)), "[tas]",
                                         "timeandsale subscribe response", "timeandsale subscribe failed"));
}

BrokerResult<std::vector<Position>> DxTradeBroker::get_positions() {
  return std::unexpected(CoreError::unavailable("Positions are not available from a snapshot: the DXtrade stream delivers them"));
}

BrokerResult<std::vector<Order>> DxTradeBroker::get_orders() {
  return std::unexpected(CoreError::unavailable("Orders are not available from a snapshot: the DXtrade stream delivers them"));
}

BrokerResult<void> DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  const std::string url =
      base_url_ + "/api/orders/historyToOrders?from=" + std::to_string(from_ms) + "&to=" + std::to_string(to_ms);
  debug_line("[orders] POST " + url);
  auto reply = client_.send(HttpMethod::Post, url, api_headers(), std::string_view{});
  if (reply) {
    debug_line("[orders] historyToOrders request accepted");
    return {};
  }
  debug_line("[orders] historyToOrders failed: " + reply.error().description);
  // The caller takes the orders that follow on the stream for the account's whole list only when
  // the platform took the request. A platform that refused it says why in its own words; a request
  // without an answer says what failed, without the address.
  if (reply.error().response) return std::unexpected(platform_rejection(reply.error().failure(), "order history request"));
  const HttpError& failed = reply.error();
  return std::unexpected(CoreError::http("The order history request failed: " +
                                         text::clean_peer_text(failed.reason.empty() ? failed.description : failed.reason)));
}

BrokerResult<void> DxTradeBroker::locate_request(std::string_view word, std::string_view what, const std::string& url,
                                                 bool issue) {
  const std::string w(word);
  vor_log("[vor] POST " + url + " (" + w + ")");
  {
    std::lock_guard lock(cookies_->mutex);
    log_cookie_keys(cookies_->map);
  }
  auto reply = client_.send(HttpMethod::Post, url, api_headers(), std::string_view{});
  if (reply) {
    {
      std::lock_guard lock(cookies_->mutex);
      merge_set_cookies(cookies_->map, reply->headers);
    }
    if (issue)
      if (const std::size_t n = count_set_cookies(reply->headers); n > 0)
        vor_log("[vor] issue Set-Cookie received: " + std::to_string(n) + " cookies updated");
    vor_log("[vor] " + w + " response (" + std::to_string(reply->status) + "): " +
            masked_cut(reply->body, 500));
    if (auto refusal = locate_refusal(reply->body)) {
      if (issue) vor_log("[vor] issue REJECTED by server: " + *refusal);
      return std::unexpected(platform_refusal(what, *refusal));
    }
    return {};
  }
  const std::string description = reply.error().description;
  const std::string body = http_error_body(reply.error(), *cookies_);
  vor_log("[vor] " + w + " FAILED: " + description + " body=" + masked_cut(body, 500));
  // The platform's answer is its refusal, in its words; a gateway's that it lost the platform's
  // answer refuses nothing, and neither does a request that got no answer.
  if (reply.error().response && !gateway_lost_the_answer(reply.error()))
    return std::unexpected(platform_rejection(reply.error().failure(), what));
  return std::unexpected(CoreError::http("Short locate " + w + " failed: " + description));
}

BrokerResult<void> DxTradeBroker::request_short_locate(std::string_view symbol, std::int64_t quantity,
                                                       std::string_view) {
  return locate_request("issue", "short locate request",
                        base_url_ + "/api/shortlocate/issue?accountId=" + query_value(account_->get().value_or("")) +
                            "&symbol=" + query_value(symbol) + "&quantity=" + std::to_string(quantity),
                        true);
}

BrokerResult<void> DxTradeBroker::accept_short_locate(std::string_view locate_id) {
  return locate_request("accept", "short locate acceptance",
                        base_url_ + "/api/shortlocate/accept?accountId=" + query_value(account_->get().value_or("")) +
                            "&shortLocateOrderId=" + query_value(locate_id),
                        false);
}

BrokerResult<void> DxTradeBroker::decline_short_locate(std::string_view locate_id) {
  return locate_request("decline", "short locate decline",
                        base_url_ + "/api/shortlocate/decline?accountId=" + query_value(account_->get().value_or("")) +
                            "&locateId=" + query_value(locate_id),
                        false);
}

}  // namespace corvex::dxtrade
