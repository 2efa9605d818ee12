// dxtrade-probe: connects to a DXtrade platform the way the program does and prints what it learns
// as JSON lines: first {"kind":"state",...} with the trading state connect built, then one
// {"kind":"event","event":NAME,...} line per streamed broker event, until the time is up or the
// stream ends. A failed connect prints {"kind":"error","error":TEXT} and exits 1.
//
// The login comes from the environment (DXTRADE_USERNAME, DXTRADE_PASSWORD), never from the
// command line, so it does not show in the process list.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "core/dxtrade/dxtrade_broker.h"
#include "core/model/records_json.h"
#include "core/state/app_state.h"

namespace {

using namespace corvex;

// Turns a list of records into a JSON array, one element per record through json::record_to_value;
// because out starts as an array, an empty list is written as [] and not as null.
template <class R>
nlohmann::json list_value(const std::vector<R>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : list) out.push_back(json::record_to_value(r));
  return out;
}

// Writes one entry per price level with its exchanges as a nested array of {exchange,size}; a
// level with no exchanges still carries "exchanges":[].
nlohmann::json levels_value(const std::vector<DepthLevel>& levels) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& l : levels) {
    nlohmann::json ex = nlohmann::json::array();
    for (const auto& e : l.exchanges) ex.push_back({{"exchange", e.exchange}, {"size", e.size}});
    out.push_back({{"price", l.price}, {"size", l.size}, {"exchanges", ex}});
  }
  return out;
}

// Each alternative of the event variant has its own overload, and that overload's object names the
// alternative under "event"; std::visit needs an overload for every alternative, so an alternative
// added without one does not compile. The "kind" key is set after the visit, so every event line
// has it.
nlohmann::json event_value(const BrokerEvent& event) {
  struct V {
    nlohmann::json operator()(const BrokerEvent::Accounts& e) const {
      nlohmann::json accounts = nlohmann::json::array();
      for (const auto& a : e.accounts) accounts.push_back(account_to_value(a));
      // A missing current account is written as JSON null rather than left out, so the key is
      // present in every Accounts line.
      return {{"event", "Accounts"},
              {"accounts", accounts},
              {"currentAccount", e.current_account ? account_to_value(*e.current_account) : nlohmann::json()}};
    }
    nlohmann::json operator()(const BrokerEvent::AccountSwitched& e) const {
      return {{"event", "AccountSwitched"}, {"accountId", e.account_id}};
    }
    nlohmann::json operator()(const BrokerEvent::AccountMetrics& e) const {
      return {{"event", "AccountMetrics"}, {"accountId", e.account_id}, {"metrics", json::record_to_value(e.metrics)}};
    }
    nlohmann::json operator()(const BrokerEvent::Orders& e) const {
      nlohmann::json orders = nlohmann::json::array();
      for (const auto& o : e.orders) orders.push_back(order_to_value(o));
      return {{"event", "Orders"}, {"accountId", e.account_id}, {"orders", orders}};
    }
    nlohmann::json operator()(const BrokerEvent::Positions& e) const {
      return {{"event", "Positions"}, {"accountId", e.account_id}, {"positions", list_value(e.positions)}};
    }
    nlohmann::json operator()(const BrokerEvent::Instruments& e) const {
      return {{"event", "Instruments"}, {"instruments", list_value(e.instruments)}};
    }
    nlohmann::json operator()(const BrokerEvent::PriceUpdate& e) const {
      return {{"event", "PriceUpdate"}, {"quote", json::record_to_value(e.quote)}};
    }
    nlohmann::json operator()(const BrokerEvent::ShortLocateDestinations& e) const {
      return {{"event", "ShortLocateDestinations"}, {"destinations", e.destinations}};
    }
    nlohmann::json operator()(const BrokerEvent::ShortLocateUpdate& e) const {
      return {{"event", "ShortLocateUpdate"}, {"request", json::record_to_value(e.request)}};
    }
    nlohmann::json operator()(const BrokerEvent::OrderRejection& e) const {
      return {{"event", "OrderRejection"}, {"code", e.code}, {"symbol", e.symbol}, {"reason", e.reason}};
    }
    nlohmann::json operator()(const BrokerEvent::Depth& e) const {
      return {{"event", "Depth"}, {"symbol", e.symbol}, {"bids", levels_value(e.bids)}, {"asks", levels_value(e.asks)}};
    }
    nlohmann::json operator()(const BrokerEvent::Trade& e) const {
      return {{"event", "Trade"}, {"symbol", e.symbol}, {"exchange", e.exchange}, {"time", e.time},
              {"price", e.price}, {"size", e.size}};
    }
    nlohmann::json operator()(const BrokerEvent::DefaultRoutes& e) const {
      return {{"event", "DefaultRoutes"}, {"routes", e.routes}};
    }
    nlohmann::json operator()(const BrokerEvent::UserSettings& e) const {
      return {{"event", "UserSettings"}, {"settings", e.settings}};
    }
    nlohmann::json operator()(const BrokerEvent::Heartbeat&) const { return {{"event", "Heartbeat"}}; }
  };
  nlohmann::json out = std::visit(V{}, event.value);
  out["kind"] = "event";
  return out;
}

// The replace error handler writes invalid UTF-8 in any string as U+FFFD instead of throwing, so a
// bad byte from the platform never ends the probe; std::endl flushes each line so a reader piping
// the output sees it at once.
void print(const nlohmann::json& line) {
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Tells an unset variable from an empty one: only an unset variable gives nullopt, while one set
// to nothing gives an empty string and counts as given.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Connects to a DXtrade platform and prints the first state and the streamed events as JSON lines"};
  std::string base_url;
  std::optional<std::string> account;
  bool allow_live = false;
  double seconds = 10;
  bool quick = false;
  app.add_option("base_url", base_url, "The platform's base URL, e.g. https://trade.example.com")->required();
  app.add_option("--account", account, "The account to trade (default: the platform's current one)");
  app.add_flag("--allow-live", allow_live, "Allow accounts that are not paper accounts");
  app.add_option("--seconds", seconds, "How long to print streamed events (default 10)");
  app.add_flag("--quick", quick, "Shorten connect's fixed waits (for test platforms)");
  CLI11_PARSE(app, argc, argv);

  const auto username = env("DXTRADE_USERNAME");
  const auto password = env("DXTRADE_PASSWORD");
  // A missing login is a usage error and exits 2, which keeps it apart from a failed connect's
  // exit code 1.
  if (!username || !password) {
    print({{"kind", "error"}, {"error", "set DXTRADE_USERNAME and DXTRADE_PASSWORD"}});
    return 2;
  }
  BrokerConfig broker;
  broker.base_url = base_url;
  AccountConfig account_config;
  account_config.id = account;
  account_config.allow_live = allow_live;
  // With --quick the shortened connect timings are used and, on top of them, the session's read
  // timeout is cut to 500 ms.
  dxtrade::ConnectTimings timings = quick ? dxtrade::quick_connect_timings() : dxtrade::ConnectTimings{};
  if (quick) timings.session.read_timeout = std::chrono::milliseconds(500);
  auto connected = dxtrade::DxTradeBroker::connect_with(broker, account_config, BrokerLogin{*username, *password}, timings);
  if (!connected) {
    print({{"kind", "error"}, {"error", connected.error().display()}});
    return 1;
  }
  // The first line is always the state: the trading state connect built, with the short-locate
  // destinations and default routes beside it, printed before any event is received.
  nlohmann::json state = trading_state_to_value(connected->state);
  print({{"kind", "state"},
         {"state", state},
         {"shortLocateDestinations", connected->state.short_locate_destinations},
         {"defaultRoutes", connected->state.default_routes}});

  EventStream stream = connected->start_events();
  // The deadline is fixed once from a double, so fractional values such as 0.5 work; a zero or
  // negative value skips the loop and exits 0 at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Each wait is capped at 1 s and at the time left: with 2.3 s left the waits are 1000, 1000
    // and then 300 ms. An empty result that is not Closed only sends the loop back to check the
    // deadline.
    auto event = stream.events.recv_for(std::min(left, std::chrono::milliseconds(1000)));
    if (event) {
      print(event_value(*event));
    } else if (event.error() == rt::RecvError::Closed) {
      // Only a closed stream ends the probe early, and it is the only case that prints an end
      // line.
      print({{"kind", "end"}});
      return 0;
    }
  }
  // Running out of time exits 0 without an end line.
  return 0;
}
