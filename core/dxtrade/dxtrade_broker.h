#pragma once
// The DXtrade back end: login the way the platform's web page does, one WebSocket session whose
// messages become broker events, and every Broker operation as a REST call.
#include <bitset>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/broker.h"
#include "core/config/broker_config.h"
#include "core/credentials/broker_credentials.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/session.h"
#include "core/dxtrade/ws_connection.h"
#include "core/dxtrade/ws_message.h"
#include "core/state/app_state.h"

namespace corvex::dxtrade {

// Every wait of connect, so that tests can run the sequence in a fraction of its real time.
struct ConnectTimings {
  std::chrono::milliseconds snapshot_read_timeout{15000};
  std::chrono::milliseconds snapshot_window{12000};
  std::chrono::milliseconds grace_window{3000};
  std::chrono::milliseconds drain_pause{2000};
  std::chrono::milliseconds drain_window{2000};
  std::chrono::milliseconds drain_read_timeout{500};
  std::chrono::milliseconds settings_pause{500};
  // The whole sequence, login to hand-over: every request and read of it waits at most what is
  // left of this, so a platform that answers slowly fails the connect instead of holding it.
  std::chrono::milliseconds whole_connect{45000};
  WsOptions ws;
  HttpClientOptions http = browser_client_options();
  SessionTimings session;
};

// The same sequence with its fixed waits cut short, for platforms that answer at once (a test
// platform on loopback): a snapshot of at most 2 s, a short drain and settings pause.
ConnectTimings quick_connect_timings();

struct WsSnapshot {
  AppState state;
  std::string tracking_id;
  DxStream stream;
  std::vector<BrokerEvent::Orders> order_updates;  // every order list read, in arrival order
};

class DxTradeBroker final : public Broker {
 public:
  // Logs in, opens the stream, switches to the configured account and returns the first state, the
  // broker and the one-shot start of the session thread. The login comes from the credential store.
  static std::expected<ConnectedBroker, CoreError> connect(const BrokerConfig& broker, const AccountConfig& account,
                                                           const ConnectTimings& timings = {});
  // The same with the login given (the credential store is not asked).
  static std::expected<ConnectedBroker, CoreError> connect_with(const BrokerConfig& broker,
                                                                const AccountConfig& account, const BrokerLogin& login,
                                                                const ConnectTimings& timings = {});

  // Opens the platform's WebSocket connector and reads its first seconds into a new state.
  // Nothing of it waits past `until`.
  static std::expected<WsSnapshot, CoreError> connect_ws(
      std::string_view base_url, std::string_view cookie_header, const ConnectTimings& timings = {},
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  using Broker::place_order;
  BrokerResult<std::string> place_order(const OrderRequest& order, const RequestId& id) override;
  BrokerResult<RequestId> new_request_id() override;
  BrokerResult<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) override;
  BrokerResult<std::string> close_position(const PositionCloseRequest& close) override;
  BrokerResult<std::vector<SymbolMatch>> search_symbol(std::string_view query) override;
  BrokerResult<Instrument> get_instrument(std::string_view symbol) override;
  BrokerResult<void> switch_account(std::string_view account_id) override;
  void follow_account(std::string_view account_id) override { account_->set(std::string(account_id)); }
  BrokerResult<void> subscribe_quotes(std::span<const std::string> symbols) override;
  BrokerResult<void> subscribe_depth(std::span<const std::string> add, std::span<const std::string> remove) override;
  BrokerResult<void> subscribe_time_and_sales(std::span<const std::string> add,
                                              std::span<const std::string> remove) override;
  // Unavailable: positions and orders arrive only on the stream, and an empty list here would read
  // as "the account has none".
  BrokerResult<std::vector<Position>> get_positions() override;
  BrokerResult<std::vector<Order>> get_orders() override;
  std::string broker_name() const override { return "dxtrade"; }
  BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  BrokerResult<void> request_short_locate(std::string_view symbol, std::int64_t quantity,
                                          std::string_view destination) override;
  BrokerResult<void> accept_short_locate(std::string_view locate_id) override;
  BrokerResult<void> decline_short_locate(std::string_view locate_id) override;
  void disconnect() override {}

  // What connect fixed.
  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& tracking_id() const { return tracking_id_; }
  const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
  std::optional<std::string> account_id() const { return account_->get(); }

  struct Fields {
    std::string base_url;
    std::string csrf_token;
    std::string tracking_id;
    std::optional<std::string> default_stock_route;
    HttpClient client;
    SharedCookies cookies;
    SharedAccount account;
  };
  explicit DxTradeBroker(Fields fields);

 private:
  HeaderList api_headers() const;
  BrokerResult<std::string> send_for_text(HttpMethod method, const std::string& url, std::string_view body) const;
  // A PUT whose answer goes to the debug log only; the answer is returned for a caller that acts on
  // a refusal.
  HttpResult put_quietly(const std::string& url, const std::string& body, std::string_view tag,
                         std::string_view response_line, std::string_view failed_line) const;
  // One short-locate step: `word` names it in the log ("issue"), `what` to the trader when the
  // platform refuses it ("short locate request").
  BrokerResult<void> locate_request(std::string_view word, std::string_view what, const std::string& url, bool issue);

  std::string base_url_;
  std::string csrf_token_;
  std::string tracking_id_;
  std::optional<std::string> default_stock_route_;
  HttpClient client_;
  SharedCookies cookies_;
  SharedAccount account_;
  // The first parts of the order ids this connection has handed out (1000 to 9999, less 1000).
  struct IssuedNumbers {
    std::mutex m;
    std::bitset<9000> used;
  };
  std::shared_ptr<IssuedNumbers> issued_ = std::make_shared<IssuedNumbers>();
};

// Converts one message into its events and applies them to the state, in order.
// `order_updates`, when given, receives a copy of every list of orders among them.
void apply_pending_events(AppState& state, WsMessage message, std::vector<BrokerEvent::Orders>* order_updates = nullptr);

// The connector's WebSocket base ("https://" -> "wss://", then "http://" -> "ws://") and the Host
// value taken from the base URL.
std::string ws_base_of(std::string_view base_url);
std::string host_of(std::string_view base_url);

}  // namespace corvex::dxtrade
