/*
 * Maps a command name from the user interface to its body and answers each call through its reply.
 * `handle_command` and `dispatch_command` feed the templated `dispatch`. It looks the name up with
 * `find_command`, refuses arguments nested past the page depth limit, wraps them in `CommandArgs`
 * and hands them to `run_command`. Inline bodies run on the caller's thread and answer before it
 * returns. Task bodies are spawned detached on the app runtime's executor and answer from
 * `run_task` when they end. Every outcome leaves through `answer`.
 */
#include "app/commands/dispatcher.h"

#include <array>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/bodies.h"
#include "app/state/app_runtime.h"
#include "core/json/parse.h"
#include "core/text/peer_text.h"

namespace corvex {

namespace {

// One row of the table: the name the page sends, and a body that is either a coroutine started as
// a task or a function run at once.
struct CommandEntry {
  std::string_view name;
  std::variant<TaskCommand, InlineCommand> body;
};

using namespace commands;

// Registration order: a name is looked up in this order and the first equal one wins.
const std::array<CommandEntry, 41> kCommands{{
    {"connect_broker", &connect_broker},
    {"disconnect_broker", &disconnect_broker},
    {"switch_account", &switch_account},
    {"get_trading_state", &get_trading_state},
    {"place_order", &place_order},
    {"cancel_order", &cancel_order},
    {"close_position", &close_position},
    {"close_symbol_position", &close_symbol_position},
    {"search_symbol", &search_symbol},
    {"subscribe_quotes", &subscribe_quotes},
    {"refresh", &refresh},
    {"get_hotkeys", &get_hotkeys},
    {"get_short_locate_destinations", &get_short_locate_destinations},
    {"get_short_locate_requests", &get_short_locate_requests},
    {"request_short_locate", &request_short_locate},
    {"accept_short_locate", &accept_short_locate},
    {"decline_short_locate", &decline_short_locate},
    {"get_session_orders", &get_session_orders},
    {"diag_log", &diag_log},
    {"connect_l1", &connect_l1},
    {"connect_l2", &connect_l2},
    {"disconnect_l2", &disconnect_l2},
    {"set_l2_depth", &set_l2_depth},
    {"toggle_depth_off", &toggle_depth_off},
    {"toggle_depth_on", &toggle_depth_on},
    {"get_config", &get_config},
    {"save_config", &save_config},
    {"get_l2_settings", &get_l2_settings},
    {"save_l2_settings", &save_l2_settings},
    {"get_version", &get_version},
    {"connect_symbol", &connect_symbol},
    {"close_window", &close_window},
    {"save_theme", &save_theme},
    {"get_ui_settings", &get_ui_settings},
    {"get_order_settings", &get_order_settings},
    {"save_order_settings", &save_order_settings},
    {"save_hotkeys", &save_hotkeys},
    {"open_detached_panel", &open_detached_panel},
    {"close_detached_panel", &close_detached_panel},
    {"open_locator_panel", &open_locator_panel},
    {"close_locator_panel", &close_locator_panel},
}};

// Built once from `kCommands` when the program starts, so `command_names` can hand out a span over
// it; its order and size follow the table.
const std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Every command's answer leaves here. A refusal's text often carries a peer's words (TWS's
// notices, a server's close reason, a platform's reply), so each is cut and cleaned on its way
// to the window, whichever path made it; our own words stay whole within the limit.
void answer(const shell::Reply& reply, const CommandOutcome& outcome) {
  // A success's JSON text goes out unchanged; only failures are cleaned and cut to the shown-text
  // limit.
  if (outcome)
    reply(true, *outcome);
  else
    reply(false, text::clean_peer_text(outcome.error(), text::kShownTextLimit));
}

boost::asio::awaitable<void> run_task(TaskCommand body, CommandContext ctx, CommandArgs args, shell::Reply reply) {
  // This text stands only if the await ends without assigning. An exception from the body becomes
  // a failure instead, its `what()` text or "command failed", so the page still gets an answer.
  CommandOutcome outcome = failure("command ended without an answer");
  try {
    outcome = co_await body(std::move(ctx), std::move(args));
  } catch (const std::exception& e) {
    outcome = failure(e.what());
  } catch (...) {
    outcome = failure("command failed");
  }
  answer(reply, outcome);
}

const CommandEntry* find_command(std::string_view name) {
  // A linear scan over the table; names compare byte for byte, so "Get_version" or " get_version"
  // is not found.
  for (const auto& e : kCommands) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void run_command(const CommandEntry& entry, CommandContext ctx, CommandArgs call_args, shell::Reply reply) {
  // Inline bodies take the context and arguments by reference and answer on the caller's thread
  // before `run_command` returns.
  if (const auto* inline_body = std::get_if<InlineCommand>(&entry.body)) {
    CommandOutcome outcome = failure("command failed");
    try {
      outcome = (*inline_body)(ctx, call_args);
    } catch (const std::exception& e) {
      outcome = failure(e.what());
    }
    answer(reply, outcome);
    return;
  }
  // Detached: nothing waits for the task; it answers when it ends. A reply dropped unanswered
  // (the runtime shutting down) answers the page with an error on its own.
  boost::asio::co_spawn(app_runtime().executor(),
                        run_task(std::get<TaskCommand>(entry.body), std::move(ctx), std::move(call_args),
                                 std::move(reply)),
                        boost::asio::detached);
}

// A bytes payload gives nullptr here and so skips the depth check; it then fails key by key when a
// body takes an argument.
const nlohmann::json* payload_of(const std::optional<nlohmann::json>& args) { return args ? &*args : nullptr; }
const nlohmann::json* payload_of(const json::ParsedJson& args) { return &args.value; }

template <class Args>
bool dispatch(CommandContext ctx, std::string name, Args args, shell::Reply reply) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  // The readers of the arguments recurse once per level of nesting: a value deeper than any
  // command takes is refused before any of them runs.
  if (const auto* payload = payload_of(args); payload && json::nests_deeper_than(*payload, json::kMaxPageDepth)) {
    // The refusal answers through `reply` and still returns true, since the name was a command; no
    // body runs.
    reply(false, "invalid args for command `" + name + "`: nested deeper than " +
                     std::to_string(json::kMaxPageDepth) + " levels");
    return true;
  }
  // `CommandArgs` is built only after the depth check. Arguments read from text bring their
  // repeated keys along with the value.
  run_command(*entry, std::move(ctx), CommandArgs(std::move(name), std::move(args)), std::move(reply));
  return true;
}

template <class Args>
void handle(const std::shared_ptr<SharedAppState>& state, shell::AppHandle& app, std::string name, Args args,
            shell::Reply reply) {
  // `name` is moved into `dispatch`, so a copy is kept for the not-found text. `reply` is passed
  // by copy, so it can still be used when `dispatch` returns false.
  std::string copy = name;
  if (!dispatch(CommandContext{state, app}, std::move(name), std::move(args), reply))
    reply(false, "Command " + copy + " not found");
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

bool dispatch_command(CommandContext ctx, std::string name, std::optional<nlohmann::json> args, shell::Reply reply) {
  return dispatch(std::move(ctx), std::move(name), std::move(args), std::move(reply));
}

bool dispatch_command(CommandContext ctx, std::string name, json::ParsedJson args, shell::Reply reply) {
  return dispatch(std::move(ctx), std::move(name), std::move(args), std::move(reply));
}

void handle_command(const std::shared_ptr<SharedAppState>& state, shell::AppHandle& app, std::string name,
                    nlohmann::json args, shell::Reply reply) {
  // A script value's arguments are wrapped as present JSON, with no repeated keys to report.
  handle(state, app, std::move(name), std::optional<nlohmann::json>(std::move(args)), std::move(reply));
}

void handle_command(const std::shared_ptr<SharedAppState>& state, shell::AppHandle& app, std::string name,
                    json::ParsedJson args, shell::Reply reply) {
  handle(state, app, std::move(name), std::move(args), std::move(reply));
}

}  // namespace corvex
