// fake-dxtrade: the fake DXtrade platform of testing/ as a process of its own, for end-to-end tests
// that run the real program (or corvex2-headless) against it.
//
//   fake-dxtrade [--scenario JSON]
//
// It listens on 127.0.0.1 with a port the system picks and prints one JSON line on standard
// output: {"port":N,"base_url":"http://127.0.0.1:N"}. Then it reads one JSON command a line on
// standard input and answers each with one JSON line, {"ok":true,...} or {"ok":false,"error":TEXT},
// until {"cmd":"quit"} or the end of input.
//
// The scenario (all keys optional):
//   username, password, initial_account
//   accounts: [{"id":"ACC-1","paperMoney":true}, ...]      ("paperMoney" left out: the key is absent)
//   snapshot: [{"type":T,"body":B,"account":A}, ...]        messages sent after the platform's own
//                                                          snapshot of a new socket, in one frame
//   instrument_fields: {"AAPL":{"EASY_TO_BORROW":"true"}}  extra fields of the instrument lookup
//   open_orders: N, open_order_symbols: ["AAPL", ...]      N working limit orders in every snapshot,
//                                                          on these symbols in turn
//   quotes_per_second: N                                   quotes a second for each symbol a session
//                                                          asked market data for
// After a successful account switch the platform pushes the new account's snapshot (its own and
// the scenario's messages, with "account" filled in where it is left out).
//
// Commands:
//   {"cmd":"push","type":T,"body":B,"account":A}   one message on the newest socket ("body_text"
//                                                  instead of "body" sends the text as it is)
//   {"cmd":"push_frame","frame":TEXT}              a raw text frame
//   {"cmd":"ping","payload":TEXT}, {"cmd":"close_socket"}, {"cmd":"drop_socket"}
//   {"cmd":"freeze"}                               sockets stay open, nothing is read, written or answered
//   {"cmd":"set_reply"|"fail_next","method":M,"path":P,"status":S,"body":B,"count":N,
//    "delay_ms":D,"silent":bool,"hang_up":bool}    replies in place of the platform's own
//   {"cmd":"clear_reply","method":M,"path":P}
//   {"cmd":"refuse_next_upgrade","status":S}, {"cmd":"silence_next_upgrade"}
//   {"cmd":"requests","path":P}                    what was received (all paths without "path")
//   {"cmd":"wait_requests","path":P,"count":N,"timeout_ms":T}   the same, once N have arrived
//   {"cmd":"ws_frames"}                            text frames the client sent
//   {"cmd":"status"}                               socket counts, quotes sent, symbols quoted
//   {"cmd":"wait_sockets_open","count":N,"timeout_ms":T}
//   {"cmd":"quit"}
// Recorded requests carry method, path, query and body; their headers (which hold the session's
// cookies) only when the command asks with "headers":true.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fake_dxtrade.h"

namespace {

using corvex::testing::FakeDxTrade;
using corvex::testing::FakeReply;
using corvex::testing::RecordedRequest;
using nlohmann::json;

struct ScenarioMessage {
  std::string type;
  std::string body;
  std::string account;  // empty: the account of the socket's session
};

struct Scenario {
  std::vector<ScenarioMessage> snapshot;
};

void print_line(const json& value) {
  const std::string line = value.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string body_text(const json& command, const char* text_key, const char* json_key) {
  if (auto it = command.find(text_key); it != command.end() && it->is_string()) return it->get<std::string>();
  if (auto it = command.find(json_key); it != command.end()) return it->is_string() ? it->get<std::string>() : it->dump();
  return {};
}

std::string text_of(const json& value, const char* key, std::string fallback = {}) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::vector<std::string> snapshot_frames(const FakeDxTrade& fake, const Scenario& scenario, const std::string& account) {
  std::vector<std::string> frames = fake.default_snapshot(account);
  std::vector<std::string> extra;
  for (const auto& m : scenario.snapshot)
    extra.push_back(corvex::testing::ws_message(m.type, m.body, m.account.empty() ? account : m.account));
  if (!extra.empty()) frames.push_back(corvex::testing::atmosphere_frame(extra));
  return frames;
}

void apply_scenario(FakeDxTrade& fake, Scenario& scenario, const json& s) {
  if (!s.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  fake.username = text_of(s, "username", fake.username);
  fake.password = text_of(s, "password", fake.password);
  if (auto it = s.find("accounts"); it != s.end()) {
    fake.accounts.clear();
    for (const auto& a : *it) {
      corvex::testing::FakeAccount account{a.at("id").get<std::string>(), std::nullopt};
      if (a.contains("paperMoney")) account.paper_money = a["paperMoney"].get<bool>();
      fake.accounts.push_back(std::move(account));
    }
    if (!fake.accounts.empty()) fake.initial_account = fake.accounts.front().id;
  }
  fake.initial_account = text_of(s, "initial_account", fake.initial_account);
  if (auto it = s.find("snapshot"); it != s.end()) {
    for (const auto& m : *it)
      scenario.snapshot.push_back({m.at("type").get<std::string>(), body_text(m, "body_text", "body"),
                                   text_of(m, "account")});
  }
  fake.open_orders = s.value("open_orders", fake.open_orders);
  if (auto it = s.find("open_order_symbols"); it != s.end()) fake.open_order_symbols = it->get<std::vector<std::string>>();
  fake.quotes_per_second = s.value("quotes_per_second", fake.quotes_per_second);
  if (auto it = s.find("instrument_fields"); it != s.end()) {
    for (const auto& [symbol, fields] : it->items())
      for (const auto& [key, value] : fields.items()) fake.instrument_fields[symbol][key] = value.get<std::string>();
  }
}

json request_value(const RecordedRequest& r, bool with_headers) {
  json out = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}};
  if (with_headers) {
    json headers = json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    out["headers"] = headers;
  }
  return out;
}

json requests_value(const std::vector<RecordedRequest>& requests, bool with_headers) {
  json out = json::array();
  for (const auto& r : requests) out.push_back(request_value(r, with_headers));
  return out;
}

FakeReply reply_of(const json& command) {
  FakeReply reply;
  reply.status = command.value("status", 200);
  reply.body = body_text(command, "body_text", "body");
  reply.delay = std::chrono::milliseconds(command.value("delay_ms", 0));
  reply.silent = command.value("silent", false);
  reply.hang_up = command.value("hang_up", false);
  return reply;
}

std::chrono::milliseconds timeout_of(const json& command) {
  return std::chrono::milliseconds(command.value("timeout_ms", 10000));
}

// Runs one command; returns false when the process should end.
bool run_command(FakeDxTrade& fake, const json& command) {
  const std::string cmd = text_of(command, "cmd");
  const bool with_headers = command.value("headers", false);
  if (cmd == "quit") {
    print_line({{"ok", true}});
    return false;
  }
  if (cmd == "push") {
    fake.push_message(text_of(command, "type"), body_text(command, "body_text", "body"), text_of(command, "account"));
  } else if (cmd == "push_frame") {
    fake.push(text_of(command, "frame"));
  } else if (cmd == "ping") {
    fake.ping(text_of(command, "payload"));
  } else if (cmd == "close_socket") {
    fake.close_socket();
  } else if (cmd == "drop_socket") {
    fake.drop_socket();
  } else if (cmd == "freeze") {
    fake.freeze();
  } else if (cmd == "set_reply") {
    fake.set_reply(text_of(command, "method"), text_of(command, "path"), reply_of(command));
  } else if (cmd == "fail_next") {
    fake.fail_next(text_of(command, "method"), text_of(command, "path"), reply_of(command), command.value("count", 1));
  } else if (cmd == "clear_reply") {
    fake.clear_reply(text_of(command, "method"), text_of(command, "path"));
  } else if (cmd == "refuse_next_upgrade") {
    fake.refuse_next_upgrade(command.value("status", 503));
  } else if (cmd == "silence_next_upgrade") {
    fake.silence_next_upgrade();
  } else if (cmd == "requests") {
    const auto requests = command.contains("path") ? fake.requests_to(text_of(command, "path")) : fake.requests();
    print_line({{"ok", true}, {"requests", requests_value(requests, with_headers)}});
    return true;
  } else if (cmd == "wait_requests") {
    const std::string path = text_of(command, "path");
    const auto count = static_cast<std::size_t>(std::max(0, command.value("count", 1)));
    const bool seen = fake.wait_until([&] { return fake.requests_to(path).size() >= count; }, timeout_of(command));
    json reply = {{"ok", seen}, {"requests", requests_value(fake.requests_to(path), with_headers)}};
    if (!seen) reply["error"] = "timed out waiting for " + std::to_string(count) + " requests to " + path;
    print_line(reply);
    return true;
  } else if (cmd == "ws_frames") {
    print_line({{"ok", true}, {"frames", fake.ws_frames()}});
    return true;
  } else if (cmd == "status") {
    print_line({{"ok", true},
                {"sockets_opened", fake.sockets_opened()},
                {"sockets_open", fake.sockets_open()},
                {"close_frames", fake.close_frames_received()},
                {"quotes_sent", fake.quotes_sent()},
                {"quoted_symbols", fake.quoted_symbols()}});
    return true;
  } else if (cmd == "wait_sockets_open") {
    const int count = command.value("count", 1);
    const bool seen = fake.wait_until([&] { return fake.sockets_open() == count; }, timeout_of(command));
    json reply = {{"ok", seen}, {"sockets_open", fake.sockets_open()}};
    if (!seen) reply["error"] = "timed out waiting for " + std::to_string(count) + " open sockets";
    print_line(reply);
    return true;
  } else {
    print_line({{"ok", false}, {"error", "unknown command: " + cmd}});
    return true;
  }
  print_line({{"ok", true}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A fake DXtrade platform on loopback, scripted through standard input", "fake-dxtrade"};
  std::string scenario_text = "{}";
  cli.add_option("--scenario", scenario_text, "The platform's accounts, login and extra snapshot messages (JSON)");
  CLI11_PARSE(cli, argc, argv);

  Scenario scenario;  // outlives the server, whose thread reads it
  FakeDxTrade fake;
  try {
    apply_scenario(fake, scenario, json::parse(scenario_text));
  } catch (const std::exception& e) {
    std::cerr << "fake-dxtrade: bad scenario: " << e.what() << "\n";
    return 2;
  }
  // Set once, before the port is known to anyone, so the server's thread only ever reads it.
  fake.snapshot = [&fake, &scenario](const std::string& account, int) { return snapshot_frames(fake, scenario, account); };
  fake.after_switch = [&fake, &scenario](const std::string& account) { return snapshot_frames(fake, scenario, account); };
  // The server's thread reads the scenario under the fake's lock; taking that lock once here hands
  // it over in a way thread checkers can see, not only through the client that learns the port.
  (void)fake.requests();
  print_line({{"port", fake.port()}, {"base_url", fake.base_url()}});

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
