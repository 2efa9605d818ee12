/*
 * Interprets the JSON text a page posts over the bridge and builds the text sent back.
 * parse_bridge_message sorts a message into a command or a window call, each with an object of
 * arguments. parse_window_op then checks a window call's name and typed arguments against a fixed
 * set of operations. reply_text wraps a command's result or error, and make_reply makes a reply
 * answer exactly once, or answer with an error when every copy is dropped uncalled.
 */
#include "app/shell/bridge_message.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

#include "core/json/parse.h"

namespace corvex::shell {

namespace {

using nlohmann::json;

// The replace handler swaps invalid UTF-8 for the replacement character instead of throwing, so an
// error text built from page input can always be printed.
std::string dump_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::expected<json, std::string> object_args(const json& message) {
  auto it = message.find("args");
  // A missing or null "args" becomes {}, which keeps the rule that call arguments are always an
  // object.
  if (it == message.end() || it->is_null()) return json::object();
  if (!it->is_object()) return std::unexpected("malformed bridge message: \"args\" must be an object");
  return *it;
}

std::expected<int, std::string> whole_number(const WindowCall& call, const char* key, int low, int high) {
  auto it = call.args.find(key);
  if (it != call.args.end() && it->is_number()) {
    // is_number excludes booleans. The range test runs on the double before rounding, so 420.6
    // passes and becomes 421, while infinities and NaN are refused.
    double v = it->get<double>();
    if (std::isfinite(v) && v >= low && v <= high) return static_cast<int>(std::lround(v));
  }
  return std::unexpected(call.op + ": \"" + key + "\" must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high));
}

// X11 keeps window coordinates and sizes in 16 bits.
constexpr int kMaxSize = 32767;
constexpr int kMinPosition = -32768;
constexpr int kMaxPosition = 32767;

}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view json_text) {
  // Built without recursion and refused past a fixed depth: everything after the parse (copies,
  // comparisons, printing) recurses once per level, and a page must not be able to exhaust the
  // stack with a message of brackets.
  auto parsed = corvex::json::parse_json_value(json_text, corvex::json::kMaxPageDepth);
  if (!parsed) {
    if (parsed.error() == corvex::json::kDepthLimitError)
      return std::unexpected("malformed bridge message: nested deeper than " +
                             std::to_string(corvex::json::kMaxPageDepth) + " levels");
    return std::unexpected("malformed bridge message: not a JSON object");
  }
  json message = std::move(*parsed);
  // The parse succeeds for any JSON value, so scalars and arrays are refused here.
  if (!message.is_object()) return std::unexpected("malformed bridge message: not a JSON object");
  auto cmd = message.find("cmd");
  auto win = message.find("win");
  // Exactly one key is allowed: both present, or both absent, gives the same comparison result and
  // is refused.
  if ((cmd == message.end()) == (win == message.end())) {
    return std::unexpected("malformed bridge message: needs exactly one of \"cmd\" and \"win\"");
  }
  auto args = object_args(message);
  // The arguments are checked before the "cmd" or "win" type, so a message with bad "args" reports
  // that, whatever its name.
  if (!args) return std::unexpected(args.error());
  if (cmd != message.end()) {
    if (!cmd->is_string()) return std::unexpected("malformed bridge message: \"cmd\" must be a string");
    return CommandCall{cmd->get<std::string>(), std::move(*args)};
  }
  if (!win->is_string()) return std::unexpected("malformed bridge message: \"win\" must be a string");
  return WindowCall{win->get<std::string>(), std::move(*args)};
}

std::expected<WindowOp, std::string> parse_window_op(const WindowCall& call) {
  using Kind = WindowOp::Kind;
  WindowOp op;
  if (call.op == "inner_size") {
    op.kind = Kind::inner_size;
  } else if (call.op == "outer_position") {
    op.kind = Kind::outer_position;
  } else if (call.op == "started") {
    op.kind = Kind::started;
  } else if (call.op == "set_title") {
    auto it = call.args.find("title");
    if (it == call.args.end() || !it->is_string()) return std::unexpected("set_title: \"title\" must be a string");
    op.kind = Kind::set_title;
    op.title = it->get<std::string>();
  } else if (call.op == "set_always_on_top") {
    auto it = call.args.find("on");
    if (it == call.args.end() || !it->is_boolean()) {
      return std::unexpected("set_always_on_top: \"on\" must be true or false");
    }
    op.kind = Kind::set_always_on_top;
    op.on = it->get<bool>();
  } else if (call.op == "set_size" || call.op == "set_position") {
    bool size = call.op == "set_size";
    auto a = whole_number(call, size ? "width" : "x", size ? 1 : kMinPosition, size ? kMaxSize : kMaxPosition);
    if (!a) return std::unexpected(a.error());
    auto b = whole_number(call, size ? "height" : "y", size ? 1 : kMinPosition, size ? kMaxSize : kMaxPosition);
    if (!b) return std::unexpected(b.error());
    op.kind = size ? Kind::set_size : Kind::set_position;
    op.a = *a;
    op.b = *b;
  } else {
    // The unknown name is printed as JSON text, so quotes, newlines and bad bytes from the page
    // show up escaped on one line.
    return std::unexpected("unknown window operation " + dump_text(json(call.op)));
  }
  return op;
}

std::string reply_text(bool ok, std::string_view payload) {
  // A valid success payload is spliced in verbatim, without being reparsed: reply(true, "[1]")
  // gives {"ok":[1]}, while reply(true, "undefined") turns into an err.
  if (ok && is_one_json_value(payload)) {
    std::string text = "{\"ok\":";
    text += payload;
    text += '}';
    return text;
  }
  json err = {{"err", ok ? std::string("the command's result is not valid JSON") : std::string(payload)}};
  return dump_text(err);
}

namespace {

struct ReplyState {
  explicit ReplyState(std::function<void(bool, std::string)> d) : deliver(std::move(d)) {}
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  ~ReplyState() {
    // The exchange makes the dropped-reply error run only if no call on the reply got there first,
    // whichever thread that call came from.
    if (answered.exchange(true)) return;
    // The destructor must not let an exception escape, since that would end the program, so any
    // failure of deliver here is swallowed.
    try {
      deliver(false, std::string(kDroppedReplyText));
    } catch (...) {
      // nothing is left to tell: the page's call is lost with its window
    }
  }

  std::atomic<bool> answered{false};
  std::function<void(bool, std::string)> deliver;
};

}  // namespace

Reply make_reply(std::function<void(bool ok, std::string payload)> deliver) {
  auto state = std::make_shared<ReplyState>(std::move(deliver));
  // Every copy of the returned function shares one state. The state, and with it the dropped-reply
  // fallback, lives until the last copy is destroyed.
  return [state](bool ok, std::string payload) {
    if (!state->answered.exchange(true)) state->deliver(ok, std::move(payload));
  };
}

}  // namespace corvex::shell
