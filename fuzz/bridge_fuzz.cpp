// Fuzzes what a page sends to the program: the bridge message reader, the window operations, the
// command-argument reader with every kind of argument and every record argument the commands take
// (the order settings, the broker settings and the hotkeys), and the reply that goes back to the
// page.
//
// The input is one message as a page posts it, {"cmd": NAME, "args": {...}} or {"win": OP, ...}.
// It is also read as the headless driver reads a line, with the keys it repeats, so that the
// repeated-argument rules are walked as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/commands/settings_payloads.h"
#include "app/shell/bridge_message.h"
#include "core/config/broker_config.h"
#include "core/json/parse.h"

namespace {

using namespace corvex;

// The argument names the commands take.
constexpr std::string_view kKeys[] = {
    "symbol",   "depth",    "msg",          "brokerTunnel", "luldEnabled",   "apiKey",          "marketDataSource",
    "protocol", "quicUrl",  "remote",       "theme",        "tunnelIbkrHost", "tunnelQuicUrl",  "hotkeys",
    "alwaysOnTop", "quantity", "fraction",  "price",        "stopPrice",     "accountId",       "destination",
    "locateId", "orderChainId", "orderType", "positionCode", "query",        "side",            "tif",
    "symbols",  "settings", "config"};

// The reply a page gets must be one JSON object holding "ok" or "err".
void check_reply(bool ok, std::string_view payload) {
  const std::string reply = shell::reply_text(ok, payload);
  // (The text of a command's result may nest deeper than a page may send; it is our own.)
  auto parsed = json::parse_json_value(reply, std::size_t{1} << 20);
  if (!parsed || !parsed->is_object() || parsed->size() != 1 || !(parsed->contains("ok") || parsed->contains("err")))
    std::abort();
  if (!ok && !parsed->contains("err")) std::abort();
}

template <class R>
std::size_t outcome(const CommandArgs::Result<R>& r) {
  if (r) return 1;
  // Every refusal names the argument and the command.
  if (!r.error().starts_with("invalid args `")) std::abort();
  check_reply(false, r.error());
  return r.error().size();
}

std::size_t take_every_argument(const CommandArgs& args, std::string_view key) {
  std::size_t n = 0;
  n += outcome(args.text(key));
  n += outcome(args.number(key));
  n += outcome(args.optional_number(key));
  n += outcome(args.unsigned_integer(key));
  n += outcome(args.integer(key));
  n += outcome(args.boolean(key));
  n += outcome(args.text_list(key));
  n += outcome(args.record<OrderSettingsPayload>(key));
  n += outcome(args.record<ConfigPayload>(key));
  if (auto value = args.value(key); value) {
    auto hotkeys = read_hotkey_list_json(**value, args.read_context());
    n += hotkeys ? hotkeys_to_json_text(*hotkeys).size() : hotkeys.error().size();
  }
  return n;
}

std::size_t take_arguments(const CommandArgs& args, const nlohmann::json& payload) {
  std::size_t n = 0;
  for (std::string_view key : kKeys) n += take_every_argument(args, key);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) n += take_every_argument(args, key);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  volatile std::size_t sink = 0;

  // As the window's bridge reads it.
  auto call = shell::parse_bridge_message(text);
  if (!call) {
    if (!call.error().starts_with("malformed bridge message: ")) std::abort();
    check_reply(false, call.error());
  } else if (auto* command = std::get_if<shell::CommandCall>(&*call)) {
    if (!command->args.is_object()) std::abort();
    // The dispatcher refuses arguments deeper than a page may send before any reader walks them.
    if (!json::nests_deeper_than(command->args, json::kMaxPageDepth)) {
      nlohmann::json payload = command->args;
      const CommandArgs args(command->name, std::optional<nlohmann::json>(std::move(command->args)));
      sink = sink + take_arguments(args, payload);
    }
  } else {
    auto& window = std::get<shell::WindowCall>(*call);
    auto op = shell::parse_window_op(window);
    if (!op) check_reply(false, op.error());
  }

  // As the headless driver reads a line: repeated keys are remembered.
  if (auto parsed = json::parse_json_text(text, json::kMaxPageDepth); parsed && parsed->value.is_object()) {
    auto& message = parsed->value;
    if (auto cmd = message.find("cmd"); cmd != message.end() && cmd->is_string()) {
      std::string name = cmd->get<std::string>();
      json::ParsedJson payload{message.contains("args") ? std::move(message["args"]) : nlohmann::json::object(),
                               std::move(parsed->duplicates)};
      if (!json::nests_deeper_than(payload.value, json::kMaxPageDepth)) {
        const nlohmann::json keys = payload.value.is_object() ? payload.value : nlohmann::json::object();
        const CommandArgs args(std::move(name), std::move(payload));
        sink = sink + take_arguments(args, keys);
      }
    }
  }

  // The reply to a command whose result is this text.
  check_reply(true, text);
  return 0;
}
