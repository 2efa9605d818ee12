// Login, the first seconds of the stream, the account switch and the hand-over to the session
// thread.
#include <algorithm>
#include <thread>
#include <variant>

#include "core/diag/debug_format.h"
#include "core/dxtrade/connect.h"
#include "core/dxtrade/dxtrade_broker.h"
#include "core/dxtrade/rest_replies.h"
#include "core/dxtrade/rest_support.h"
#include "core/dxtrade/text_cut.h"
#include "core/dxtrade/vor_log.h"
#include "core/json/json_out.h"
#include "core/json/parse.h"

namespace corvex::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string connector_url(std::string_view ws_base) {
  return std::string(ws_base) +
         "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
         "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
         "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new"
         "&guest-mode=false";
}

std::string counts(const AppState& s) {
  return std::to_string(s.short_locate_destinations.size()) + " destinations, " +
         std::to_string(s.short_locate_requests.size()) + " requests";
}

// Reads frames into the state until the deadline or, when asked, the end of the first frame that
// held an ACCOUNTS message. No read waits past the deadline: what arrives later stays in the
// socket for the next reader.
enum class PhaseEnd { Deadline, Accounts, Stopped };
PhaseEnd read_phase(WsSnapshot& snap, std::string& tracking_id, Clock::time_point deadline, bool replace_tracking,
                    bool stop_on_accounts) {
  DxStream& stream = snap.stream;
  while (Clock::now() <= deadline) {
    WsRead r = stream.ws.read_within(deadline - Clock::now());
    switch (r.kind) {
      case WsRead::Kind::Text: {
        ParsedFrame frame = stream.frames.parse(r.data);
        if (frame.tracking_id && (replace_tracking || tracking_id.empty())) tracking_id = *frame.tracking_id;
        bool accounts = false;
        for (auto& message : frame.messages) {
          accounts = accounts || std::holds_alternative<WsMessage::Accounts>(message.value);
          apply_pending_events(snap.state, std::move(message), &snap.order_updates);
        }
        if (accounts && stop_on_accounts) return PhaseEnd::Accounts;
        break;
      }
      case WsRead::Kind::Timeout:
      case WsRead::Kind::Binary: break;
      case WsRead::Kind::Close:
      case WsRead::Kind::Error: return PhaseEnd::Stopped;
    }
  }
  return PhaseEnd::Deadline;
}

// The time left of the whole connect. Each step takes at most what is left, and a step that fails
// once the time is up is reported as the connect running out of time, not as its own failure.
class ConnectBound {
  static constexpr std::chrono::milliseconds kStepSlack{250};

 public:
  // `reserve` is kept back for closing a socket on the way out.
  ConnectBound(std::chrono::milliseconds whole, std::chrono::milliseconds reserve)
      : whole_(whole), deadline_(Clock::now() + std::max(whole - reserve, whole / 2)) {}
  Clock::time_point deadline() const { return deadline_; }
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
  }
  bool over() const { return Clock::now() >= deadline_; }
  // The connection's client, bounded by what is left.
  HttpClient within(const HttpClient& client) const {
    HttpClientOptions options = client.options();
    options.timeout = std::min(options.timeout, left());
    return client.sharing(std::move(options));
  }
  CoreError error() const {
    const auto ms = whole_.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return CoreError::timed_out("The platform did not complete the login and the stream within " + limit +
                                ": try again later");
  }
  // A failed step: the time running out, or the step's own error. A step cut short by the bound
  // ends a little before the deadline itself (its time-out is counted from its own start).
  CoreError failed(CoreError own) const {
    return Clock::now() + kStepSlack >= deadline_ ? error() : std::move(own);
  }

 private:
  std::chrono::milliseconds whole_;
  Clock::time_point deadline_;
};

void sleep_within(std::chrono::milliseconds pause, const ConnectBound& bound) {
  std::this_thread::sleep_for(std::min(pause, bound.left()));
}

std::optional<std::string> stock_route(const AppState& state, const std::string& account) {
  auto routes = state.default_routes.find(account);
  if (routes == state.default_routes.end()) return std::nullopt;
  auto route = routes->second.find("STOCK");
  if (route == routes->second.end()) return std::nullopt;
  return route->second;
}

// The live-account guard. It looks at the account that orders will name: the configured one, else
// the current one. Its record comes from the current account or the account list; an account the
// platform never described cannot be shown to be a paper account and is refused.
std::optional<CoreError> live_account_guard(const AppState& state, const std::optional<std::string>& trading_account) {
  if (!trading_account) return CoreError::live_account_guard("unknown", std::nullopt);
  const Account* record = nullptr;
  if (state.current_account && state.current_account->id == *trading_account) record = &*state.current_account;
  for (const auto& a : state.accounts)
    if (!record && a.id == *trading_account) record = &a;
  if (!record) return CoreError::live_account_guard(*trading_account, std::nullopt);
  if (record->paperMoney != std::optional<bool>(true))
    return CoreError::live_account_guard(*trading_account, record->paperMoney);
  return std::nullopt;
}

void save_stock_route(DxStream& stream, const HttpClient& client, const std::string& base_url,
                      const std::string& csrf, const CookieMap& cookies, const std::string& target,
                      std::optional<std::string>& default_stock_route, const AppState& state,
                      const ConnectTimings& timings, const ConnectBound& bound) {
  const std::string route = stock_route(state, target).value_or("SMART");
  const std::string key = "DEFAULT_ORDER_ROUTE_" + target + " STOCK";
  if (debug_enabled()) dx_stderr_line("[connect] USER_SETTINGS missing STOCK route — setting " + key + "=" + route);
  std::string settings;
  {
    json::JsonOut out(settings);
    out.begin_object().key(key).value(route).end_object();
  }
  const std::string frame = "{\"body\":{\"settings\":" + settings + "},\"type\":\"SAVE_USER_SETTINGS\"}";
  if (debug_enabled()) dx_stderr_line("[ws] Writing user settings: " + frame);
  if (auto written = stream.ws.write_text(frame); written) {
    if (debug_enabled()) dx_stderr_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    sleep_within(timings.settings_pause, bound);
  } else {
    if (debug_enabled())
      dx_stderr_line("[connect] WS settings write failed: " + CoreError::websocket(written.error()).display() +
                     " — trying REST fallback");
    auto reply = bound.within(client).send(HttpMethod::Put, base_url + "/api/users/settings",
                             settings_headers(csrf, cookie_header(cookies)), "{\"settings\":" + settings + "}");
    if (reply) {
      if (debug_enabled())
        dx_stderr_line("[connect] userSettings REST response: " + masked_cut(reply->body, 200));
    } else {
      dx_stderr_line("[connect] WARNING: Could not set default stock route via REST: " + reply.error().description);
    }
  }
  if (!default_stock_route) default_stock_route = route;
}

// The platform turned the login (or its page) down: the trader reads its words after the "login
// failed" of the error's kind, as for every refusal of the platform's (refusal_words), not the
// transport's account of the exchange. A request that got no answer was turned down by nobody.
CoreError login_refusal(const HttpFailure& failure) {
  if (!failure.response) return http_status_error(failure);
  return CoreError::login(refusal_words(*failure.response));
}

}  // namespace

std::expected<ConnectedBroker, CoreError> connect(const Config& config) {
  return DxTradeBroker::connect(config.broker, config.account);
}

ConnectTimings quick_connect_timings() {
  using namespace std::chrono_literals;
  ConnectTimings t;
  t.snapshot_read_timeout = 300ms;
  t.snapshot_window = 2000ms;
  t.grace_window = 300ms;
  t.drain_pause = 100ms;
  t.drain_window = 300ms;
  t.drain_read_timeout = 100ms;
  t.settings_pause = 50ms;
  return t;
}

void apply_pending_events(AppState& state, WsMessage message, std::vector<BrokerEvent::Orders>* order_updates) {
  for (auto& event : ws_message_to_events(std::move(message))) {
    if (order_updates != nullptr)
      if (const auto* orders = std::get_if<BrokerEvent::Orders>(&event.value)) order_updates->push_back(*orders);
    (void)state.apply(std::move(event));
  }
}

std::string ws_base_of(std::string_view base_url) {
  return replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
}

std::string host_of(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    if (auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  }
  return std::string(rest.substr(0, rest.find('/')));
}

std::expected<WsSnapshot, CoreError> DxTradeBroker::connect_ws(std::string_view base_url,
                                                               std::string_view cookie_header_text,
                                                               const ConnectTimings& timings, Clock::time_point until) {
  const std::string url = connector_url(ws_base_of(base_url));
  WsHandshake hs{host_of(base_url), std::string(cookie_header_text), std::string(base_url)};
  WsOptions options = timings.ws;
  if (until != Clock::time_point::max())
    options.connect_timeout = std::min(
        options.connect_timeout,
        std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
  auto ws = WsConnection::open(url, hs, options);
  if (!ws) return std::unexpected(std::move(ws.error()));
  WsSnapshot snap{AppState{}, {}, DxStream{std::move(*ws), {}}, {}};
  snap.stream.ws.set_read_timeout(timings.snapshot_read_timeout);
  const auto first_deadline = std::min(until, Clock::now() + timings.snapshot_window);
  if (read_phase(snap, snap.tracking_id, first_deadline, true, true) == PhaseEnd::Accounts)
    (void)read_phase(snap, snap.tracking_id, std::min(until, Clock::now() + timings.grace_window), false, false);
  snap.state.connected = true;
  snap.state.status = "Connected";
  return snap;
}

std::expected<ConnectedBroker, CoreError> DxTradeBroker::connect(const BrokerConfig& broker,
                                                                 const AccountConfig& account,
                                                                 const ConnectTimings& timings) {
  auto login = load_broker_credentials();
  if (!login) return std::unexpected(std::move(login.error()));
  return connect_with(broker, account, *login, timings);
}

std::expected<ConnectedBroker, CoreError> DxTradeBroker::connect_with(const BrokerConfig& broker,
                                                                      const AccountConfig& account,
                                                                      const BrokerLogin& login,
                                                                      const ConnectTimings& timings) {
  const ConnectBound bound(timings.whole_connect, timings.ws.close_timeout);
  HttpClient client(timings.http);
  std::string base_url = broker.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  pin_secret(login.password);
  CookieMap cookies;

  // The login page: its cookies and its CSRF token.
  auto page = bound.within(client).send(HttpMethod::Get, base_url, navigation_headers());
  if (!page) return std::unexpected(bound.failed(login_refusal(page.error().failure())));
  merge_set_cookies(cookies, page->headers);
  const std::string csrf = csrf_from_page(page->body);
  pin_secret(csrf);

  // The login.
  std::string login_body;
  {
    json::JsonOut out(login_body);
    out.begin_object().key("password").value(login.password).key("username").value(login.username).end_object();
  }
  auto reply = bound.within(client).send(HttpMethod::Post, base_url + "/api/auth/login",
                                         login_headers(base_url, cookie_header(cookies)), login_body);
  if (!reply) return std::unexpected(bound.failed(login_refusal(reply.error().failure())));
  merge_set_cookies(cookies, reply->headers);
  // The session cookies of the login stay masked even after the platform rotates them (a value
  // too short to be a secret, such as a language code, is masked only while it is current).
  for (const auto& [name, value] : cookies)
    if (value.size() >= kSecretMaskedAnywhere) pin_secret(value);
  if (auto outcome = login_outcome(reply->body); !outcome) return std::unexpected(std::move(outcome.error()));

  // The first socket.
  auto snap = connect_ws(base_url, cookie_header(cookies), timings, bound.deadline());
  if (!snap) return std::unexpected(bound.failed(std::move(snap.error())));
  if (bound.over()) return std::unexpected(bound.error());
  const std::optional<std::string> target = account.id ? account.id : snap->state.current_account_id();

  if (target) {
    const auto current = snap->state.current_account_id();
    const bool needs_new_ws = !current || *current != *target;
    dx_stderr_line("[connect] Account switch: target=" + *target + ", current=" + diag::opt(current) +
                   ", needs_new_ws=" + diag::boolean(needs_new_ws));
    dx_stderr_line("[connect] Pre-drain short locate: " + counts(snap->state));
    auto switched = post_account_switch(bound.within(client), base_url, csrf, *target, cookies);
    if (!switched) return std::unexpected(bound.failed(std::move(switched.error())));
    if (bound.over()) return std::unexpected(bound.error());

    // What the platform pushes after the switch (short locates, the new account's lists).
    sleep_within(timings.drain_pause, bound);
    snap->stream.ws.set_read_timeout(timings.drain_read_timeout);
    std::string ignored_tracking = snap->tracking_id;
    (void)read_phase(*snap, ignored_tracking, std::min(bound.deadline(), Clock::now() + timings.drain_window), false,
                     false);
    snap->stream.ws.set_read_timeout(timings.snapshot_read_timeout);
    dx_stderr_line("[connect] Post-drain short locate: " + counts(snap->state));

    if (needs_new_ws) {
      auto saved_destinations = snap->state.short_locate_destinations;
      auto saved_requests = snap->state.short_locate_requests;
      dx_stderr_line("[connect] Saved " + std::to_string(saved_destinations.size()) + " destinations and " +
                     std::to_string(saved_requests.size()) + " locates before new WS");
      snap->stream.ws.close();
      auto second = connect_ws(base_url, cookie_header(cookies), timings, bound.deadline());
      if (!second) return std::unexpected(bound.failed(std::move(second.error())));
      if (bound.over()) return std::unexpected(bound.error());
      // The first socket's order lists were orders all the same: the log keeps them too.
      auto earlier = std::move(snap->order_updates);
      snap = std::move(second);
      snap->order_updates.insert(snap->order_updates.begin(), std::make_move_iterator(earlier.begin()),
                                 std::make_move_iterator(earlier.end()));
      dx_stderr_line("[connect] New WS handshake: " + counts(snap->state));
      if (snap->state.short_locate_destinations.empty() && !saved_destinations.empty()) {
        if (debug_enabled())
          dx_stderr_line("[connect] Merging " + std::to_string(saved_destinations.size()) +
                         " saved short locate destinations from pre-switch WS");
        snap->state.short_locate_destinations = std::move(saved_destinations);
      }
      if (snap->state.short_locate_requests.empty() && !saved_requests.empty()) {
        if (debug_enabled())
          dx_stderr_line("[connect] Merging " + std::to_string(saved_requests.size()) +
                         " saved short locate requests from pre-switch WS");
        snap->state.short_locate_requests = std::move(saved_requests);
      }
    }
    dx_stderr_line("[connect] Final short locate: " + counts(snap->state));
  }

  AppState& state = snap->state;
  const std::optional<std::string> trading_account = account.id ? account.id : state.current_account_id();
  if (!account.allow_live)
    if (auto refused = live_account_guard(state, trading_account)) return std::unexpected(std::move(*refused));

  std::optional<std::string> default_stock_route;
  if (state.current_account) default_stock_route = stock_route(state, state.current_account->id);
  if (debug_enabled())
    dx_stderr_line("[connect] default_stock_route=" + diag::opt(default_stock_route) +
                   " user_has_stock_route=" + diag::boolean(state.user_has_stock_route()));
  if (!state.user_has_stock_route() && target)
    save_stock_route(snap->stream, client, base_url, csrf, cookies, *target, default_stock_route, state, timings,
                     bound);
  if (bound.over()) return std::unexpected(bound.error());

  init_vor_log_path();
  vor_log("[connect] VOR diagnostic log initialized");
  vor_log("[connect] Final cookie keys: " + cookie_name_list(cookies));

  auto shared_cookies = std::make_shared<CookieStore>();
  shared_cookies->map = std::move(cookies);
  auto shared_account = std::make_shared<AccountSlot>();
  shared_account->id = trading_account;
  // The session refresh goes over the connection's pool, as a request of no particular browser.
  WsSessionContext context{base_url, csrf, snap->tracking_id, shared_account, shared_cookies,
                           client.sharing(HttpClientOptions{})};
  auto dx = std::make_shared<DxTradeBroker>(Fields{base_url, csrf, snap->tracking_id, default_stock_route,
                                                   std::move(client), shared_cookies, shared_account});

  ConnectedBroker result;
  result.state = std::move(snap->state);
  result.order_updates = std::move(snap->order_updates);
  result.broker = std::move(dx);
  result.start_events = [stream = std::move(snap->stream), context = std::move(context),
                         session = timings.session]() mutable {
    return start_dxtrade_events(std::move(stream), std::move(context), session);
  };
  return result;
}

}  // namespace corvex::dxtrade
