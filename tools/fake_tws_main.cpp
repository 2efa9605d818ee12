// fake-tws: the fake TWS of testing/ as a process of its own, for end-to-end tests that run the
// real program (or corvex2-headless) against it.
//
//   fake-tws [--scenario JSON]
//
// It listens on 127.0.0.1 with a port the system picks and prints one JSON line on standard
// output: {"port":N,"address":"127.0.0.1:N"}. Then it reads one JSON command a line on standard
// input and answers each with one JSON line, {"ok":true,...} or {"ok":false,"error":TEXT}, until
// {"cmd":"quit"} or the end of input.
//
// The scenario (all keys optional):
//   server_version, next_valid_id, accounts: ["DU1234567", ...]
//   positions: [{"account":A,"con_id":C,"symbol":S,"position":Q,"avg_cost":P}, ...]
//   summary:   [{"account":A,"tag":T,"value":V,"currency":"USD"}, ...]
//   pnl:       {"DU1234567":["daily","unrealized","realized"], ...}   sent once per P&L request
//   open_orders: [{"order_id":N,"account":A,"symbol":S,"action":"BUY","quantity":"100",
//                  "order_type":"LMT","lmt_price":"10","status":"Submitted","client_id":"0"}, ...]
//   keep_orders (default true): placed orders stay open until filled or cancelled
//   answer_cancels (default true), silent_after_start (default false: answer after the API start)
// Numbers may be given as JSON numbers or as the texts TWS would send.
//
// Commands:
//   {"cmd":"status"}                                   connection counts
//   {"cmd":"received","msg_id":N}                      the messages of that id received so far
//   {"cmd":"wait_received","msg_id":N,"count":C,"timeout_ms":T}
//   {"cmd":"wait_open_connections","count":N,"timeout_ms":T}
//   {"cmd":"send","fields":["3", ...]}                 one message on the newest connection
//   {"cmd":"fill","order_id":N,"filled":Q,"price":"10.5"}   a fill of a held order, up to Q shares
//   {"cmd":"silence"}                                  answer nothing from now on
//   {"cmd":"ignore","msg_id":N}                        leave that one request unanswered
//   {"cmd":"answer"}                                   answer everything again
//   {"cmd":"drop"}                                     cut the newest connection
//   {"cmd":"quit"}
#include <CLI/CLI.hpp>

#include <chrono>
#include <functional>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fake_tws.h"

namespace {

using corvex::testing::Fields;
using corvex::testing::FakeOpenOrder;
using corvex::testing::FakeOrder;
using corvex::testing::FakeStatus;
using corvex::testing::FakeTws;
using corvex::testing::FakeTwsScenario;
using corvex::testing::FakeTwsSession;
using nlohmann::json;

void print_line(const json& value) {
  const std::string line = value.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A field as TWS would send it: strings as they are, numbers as their text.
std::string text_of(const json& value, const char* key, std::string fallback = {}) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number()) return json(it->get<double>()).dump();
  throw std::runtime_error(std::string("\"") + key + "\" must be a text or a number");
}

std::chrono::milliseconds timeout_of(const json& command) {
  return std::chrono::milliseconds(command.value("timeout_ms", 10000));
}

// The member, or an empty one of the kind when it is left out.
json member(const json& s, const char* key, json empty) {
  auto it = s.find(key);
  if (it == s.end()) return empty;
  if (it->type() != empty.type()) throw std::runtime_error(std::string("\"") + key + "\" has the wrong type");
  return *it;
}

FakeTwsScenario scenario_of(const json& s) {
  if (!s.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  FakeTwsScenario sc;
  sc.keep_orders = s.value("keep_orders", true);
  sc.answer_cancels = s.value("answer_cancels", true);
  sc.server_version = s.value("server_version", sc.server_version);
  sc.next_valid_id = s.value("next_valid_id", sc.next_valid_id);
  if (s.value("silent_after_start", false)) sc.handshake_fault = corvex::testing::HandshakeFault::SilentAfterStart;
  if (auto it = s.find("accounts"); it != s.end()) sc.accounts = it->get<std::vector<std::string>>();
  const json positions = member(s, "positions", json::array());
  for (const auto& p : positions)
    sc.positions.push_back({text_of(p, "account"), text_of(p, "con_id"), text_of(p, "symbol"),
                            text_of(p, "position"), text_of(p, "avg_cost")});
  const json summary = member(s, "summary", json::array());
  for (const auto& r : summary)
    sc.summary.push_back({text_of(r, "account"), text_of(r, "tag"), text_of(r, "value"), text_of(r, "currency", "USD")});
  const json pnl = member(s, "pnl", json::object());
  for (const auto& [account, figures] : pnl.items()) {
    const auto list = figures.get<std::vector<std::string>>();
    if (list.size() != 3) throw std::runtime_error("pnl of " + account + ": three figures expected");
    sc.pnl_by_account[account] = {list[0], list[1], list[2]};
  }
  const json open_orders = member(s, "open_orders", json::array());
  for (const auto& o : open_orders) {
    FakeOrder order;
    order.order_id = std::stoi(text_of(o, "order_id", "1"));
    order.account = text_of(o, "account", order.account);
    order.symbol = text_of(o, "symbol", order.symbol);
    order.action = text_of(o, "action", order.action);
    order.quantity = text_of(o, "quantity", order.quantity);
    order.order_type = text_of(o, "order_type", order.order_type);
    order.lmt_price = text_of(o, "lmt_price", order.lmt_price);
    order.status = text_of(o, "status", order.status);
    order.client_id = text_of(o, "client_id", order.client_id);
    order.perm_id = text_of(o, "perm_id", std::to_string(700000 + order.order_id));
    FakeStatus status;
    status.order_id = order.order_id;
    status.status = order.status;
    status.remaining = order.quantity;
    status.perm_id = order.perm_id;
    status.client_id = order.client_id;
    sc.open_orders.push_back(FakeOpenOrder{order, status, false});
  }
  return sc;
}

json messages_value(const std::vector<Fields>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(m);
  return out;
}

// Runs one command; returns false when the process should end.
bool run_command(FakeTws& fake, const json& command) {
  const std::string cmd = command.value("cmd", "");
  if (cmd == "quit") {
    print_line({{"ok", true}});
    return false;
  }
  if (cmd == "status") {
    print_line({{"ok", true}, {"connections", fake.connections()}, {"open_connections", fake.open_connections()}});
  } else if (cmd == "received") {
    print_line({{"ok", true}, {"messages", messages_value(fake.received(command.value("msg_id", 0)))}});
  } else if (cmd == "wait_received") {
    const int id = command.value("msg_id", 0);
    const auto count = static_cast<std::size_t>(std::max(0, command.value("count", 1)));
    const bool seen = fake.wait_until([&] { return fake.received(id).size() >= count; }, timeout_of(command));
    json reply = {{"ok", seen}, {"messages", messages_value(fake.received(id))}};
    if (!seen) reply["error"] = "timed out waiting for " + std::to_string(count) + " messages " + std::to_string(id);
    print_line(reply);
  } else if (cmd == "wait_open_connections") {
    const int count = command.value("count", 0);
    const bool seen = fake.wait_until([&] { return fake.open_connections() == count; }, timeout_of(command));
    json reply = {{"ok", seen}, {"open_connections", fake.open_connections()}};
    if (!seen) reply["error"] = "timed out waiting for " + std::to_string(count) + " open connections";
    print_line(reply);
  } else if (cmd == "send") {
    fake.send(command.at("fields").get<Fields>());
    print_line({{"ok", true}});
  } else if (cmd == "fill") {
    const bool held = fake.fill(command.value("order_id", 0), command.value("filled", 0.0), text_of(command, "price", "0"));
    json reply = {{"ok", held}};
    if (!held) reply["error"] = "no such open order";
    print_line(reply);
  } else if (cmd == "silence" || cmd == "ignore" || cmd == "answer") {
    std::function<bool(FakeTwsSession&, const Fields&)> unanswered;
    if (cmd == "silence") unanswered = [](FakeTwsSession&, const Fields&) { return true; };
    if (cmd == "ignore")
      unanswered = [id = std::to_string(command.value("msg_id", 0))](FakeTwsSession&, const Fields& f) {
        return !f.empty() && f[0] == id;
      };
    fake.update([&](FakeTwsScenario& s) { s.on_message = unanswered; });
    print_line({{"ok", true}});
  } else if (cmd == "drop") {
    fake.drop();
    print_line({{"ok", true}});
  } else {
    print_line({{"ok", false}, {"error", "unknown command: " + cmd}});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A fake TWS on loopback, scripted through standard input", "fake-tws"};
  std::string scenario_text = "{}";
  cli.add_option("--scenario", scenario_text, "The accounts, positions, summary, P&L and open orders (JSON)");
  CLI11_PARSE(cli, argc, argv);

  FakeTwsScenario scenario;
  try {
    scenario = scenario_of(json::parse(scenario_text));
  } catch (const std::exception& e) {
    std::cerr << "fake-tws: bad scenario: " << e.what() << "\n";
    return 2;
  }
  FakeTws fake(std::move(scenario));
  print_line({{"port", fake.port()}, {"address", fake.address()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json command = json::parse(line, nullptr, false);
    if (!command.is_object()) {
      print_line({{"ok", false}, {"error", "not a JSON object: " + line}});
      continue;
    }
    try {
      if (!run_command(fake, command)) break;
    } catch (const std::exception& e) {
      print_line({{"ok", false}, {"error", e.what()}});
    }
  }
  return 0;
}
