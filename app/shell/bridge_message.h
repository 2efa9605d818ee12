#pragma once
// The pure half of the command bridge: what a page's message means and what goes back to it.
// A page posts {"cmd": NAME, "args": {...}} for a command or {"win": OP, "args": {...}} for an
// operation on its own window, and always gets one JSON text back, {"ok": VALUE} or
// {"err": TEXT}. The GTK half (gtk_window.cpp) only moves these texts in and out of WebKit.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/shell/app_handle.h"

namespace corvex::shell {

struct CommandCall {
  std::string name;
  nlohmann::json args;  // always an object
};

struct WindowCall {
  std::string op;
  nlohmann::json args;  // always an object
};

using BridgeCall = std::variant<CommandCall, WindowCall>;

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view json_text);

// The operations a page may apply to its own window. Sizes and positions cross the bridge in
// physical pixels, as the page stores them.
struct WindowOp {
  // `started`: the page has been built and runs; a load that ends without it failed.
  enum class Kind { set_title, set_always_on_top, inner_size, outer_position, set_size, set_position, started };
  Kind kind = Kind::inner_size;
  std::string title;  // set_title
  bool on = false;    // set_always_on_top
  int a = 0;          // set_size: width, set_position: x
  int b = 0;          // set_size: height, set_position: y
};

std::expected<WindowOp, std::string> parse_window_op(const WindowCall& call);

// The text that answers a page: {"ok": payload} where payload is the JSON text of the value, or
// {"err": text}. A success whose payload is not one JSON value is turned into an error, so the
// page reports the fault instead of failing to read the reply.
std::string reply_text(bool ok, std::string_view payload);

inline constexpr std::string_view kDroppedReplyText = "the command ended without an answer";

// Wraps `deliver` so that it runs at most once whichever copy of the reply is called first and
// from whatever thread; when the last copy goes away uncalled, deliver(false, kDroppedReplyText)
// runs instead, so a page never waits forever for a command that lost its reply.
Reply make_reply(std::function<void(bool ok, std::string payload)> deliver);

}  // namespace corvex::shell
