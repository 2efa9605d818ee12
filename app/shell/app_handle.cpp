/*
 * Forwards window and event calls to a shell backend that the handle only watches, locking it anew
 * on each call. Once the backend is gone, calls that return an expected give the kShellEnded text,
 * queries give an empty list or false, and exit and on_close_requested do nothing. The free
 * functions check event names, payloads and window specs before they reach a backend. Every name
 * they put into an error text is JSON-quoted first.
 */
#include "app/shell/app_handle.h"

#include <stdexcept>

#include <glib.h>

namespace corvex::shell {

// A null shell is refused here, so kShellEnded can only mean a backend that existed and has since
// gone.
AppHandle::AppHandle(const std::shared_ptr<AppBackend>& backend) : backend_(backend) {
  if (!backend) throw std::invalid_argument("AppHandle needs a shell");
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view label, std::string_view event,
                                                    std::string payload) const {
  // The locked pointer keeps the backend alive until the forwarded call returns, even if the last
  // owner lets go meanwhile.
  if (auto b = backend_.lock()) return b->emit_to(label, event, std::move(payload));
  return std::unexpected(std::string(kShellEnded));
}

std::expected<void, std::string> AppHandle::emit_all(std::string_view event, std::string payload) const {
  if (auto b = backend_.lock()) return b->emit_all(event, std::move(payload));
  return std::unexpected(std::string(kShellEnded));
}

std::vector<std::string> AppHandle::window_labels() const {
  if (auto b = backend_.lock()) return b->window_labels();
  return {};
}

// False both when the shell has ended and when it has no such window; the two cases are not told
// apart.
bool AppHandle::has_window(std::string_view label) const {
  auto b = backend_.lock();
  return b && b->has_window(label);
}

std::expected<void, std::string> AppHandle::create_window(const WindowSpec& spec) const {
  if (auto b = backend_.lock()) return b->create_window(spec);
  return std::unexpected(std::string(kShellEnded));
}

std::expected<void, std::string> AppHandle::show(std::string_view label) const {
  if (auto b = backend_.lock()) return b->show(label);
  return std::unexpected(std::string(kShellEnded));
}

std::expected<void, std::string> AppHandle::hide(std::string_view label) const {
  if (auto b = backend_.lock()) return b->hide(label);
  return std::unexpected(std::string(kShellEnded));
}

std::expected<void, std::string> AppHandle::focus(std::string_view label) const {
  if (auto b = backend_.lock()) return b->focus(label);
  return std::unexpected(std::string(kShellEnded));
}

std::expected<void, std::string> AppHandle::set_always_on_top(std::string_view label, bool on) const {
  if (auto b = backend_.lock()) return b->set_always_on_top(label, on);
  return std::unexpected(std::string(kShellEnded));
}

std::expected<void, std::string> AppHandle::set_title(std::string_view label, std::string title) const {
  if (auto b = backend_.lock()) return b->set_title(label, std::move(title));
  return std::unexpected(std::string(kShellEnded));
}

// Show, then always-on-top, then focus, stopping at the first error: for a missing window show
// fails and the other two are never called.
std::expected<void, std::string> AppHandle::reveal(std::string_view label, bool always_on_top) const {
  if (auto shown = show(label); !shown) return shown;
  if (auto on_top = set_always_on_top(label, always_on_top); !on_top) return on_top;
  return focus(label);
}

// After the shell has ended this does nothing and reports nothing.
void AppHandle::exit(int code) const {
  if (auto b = backend_.lock()) b->exit(code);
}

void AppHandle::on_close_requested(std::string label, std::function<bool()> handler) const {
  if (auto b = backend_.lock()) b->on_close_requested(std::move(label), std::move(handler));
}

namespace {

// The name as it appears in an error text: quoted, with anything unprintable escaped, so a
// hostile name cannot break the line it is reported on.
std::string shown_name(std::string_view text) {
  // With ensure_ascii off and the replace handler, invalid UTF-8 bytes become U+FFFD instead of
  // throwing, and control characters come out as JSON escapes, so a name holding a newline prints
  // as "a\nb" on one line.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// g_unichar_isalnum also accepts letters and digits outside ASCII.
bool allowed_in_name(gunichar c) {
  return g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
}

}  // namespace

std::unexpected<std::string> window_missing(std::string_view label) {
  return std::unexpected("there is no window " + shown_name(label));
}

std::expected<void, std::string> check_event_name(std::string_view event) {
  // The walk below steps with g_utf8_next_char, which assumes valid UTF-8, so the whole name is
  // validated first; an empty name fails here.
  bool ok = !event.empty() && g_utf8_validate_len(event.data(), static_cast<gsize>(event.size()), nullptr);
  for (const char* p = event.data(); ok && p < event.data() + event.size(); p = g_utf8_next_char(p)) {
    ok = allowed_in_name(g_utf8_get_char(p));
  }
  if (ok) return {};
  return std::unexpected("invalid event name " + shown_name(event) +
                         ": only letters, digits, '-', '/', ':' and '_' are allowed");
}

// accept wants exactly one value, with only whitespace around it: "1 2", "{} x" and "" all fail.
bool is_one_json_value(std::string_view text) {
  // The JSON reader stops at a NUL byte as if the text ended there; the page would not.
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
}

std::expected<void, std::string> check_event(std::string_view event, std::string_view payload) {
  // The name is checked first, so a bad name is reported even when the payload is bad too.
  if (auto name = check_event_name(event); !name) return name;
  if (!is_one_json_value(payload)) {
    return std::unexpected("event " + shown_name(event) + ": the payload is not one JSON value");
  }
  return {};
}

std::expected<void, std::string> check_window_spec(const WindowSpec& spec) {
  // Widths and heights run from 1 to kMax and minimums from 0: width 0 fails, min_width 0 passes,
  // 32768 fails for any of them.
  constexpr int kMax = 32767;
  auto in = [](int v, int low) { return v >= low && v <= kMax; };
  if (spec.label.empty()) return std::unexpected("a window needs a label");
  if (spec.page.empty()) return std::unexpected("window " + shown_name(spec.label) + " needs a page");
  if (!in(spec.width, 1) || !in(spec.height, 1) || !in(spec.min_width, 0) || !in(spec.min_height, 0)) {
    return std::unexpected("window " + shown_name(spec.label) + ": sizes must be from 1 to 32767 pixels");
  }
  return {};
}

}  // namespace corvex::shell
