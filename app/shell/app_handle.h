#pragma once
// The application handle: the one way the rest of the program reaches the windows and the pages
// inside them. It is deliberately free of GTK and WebKit so that commands, tasks and their tests
// build and run without a display; the GTK implementation lives behind it in this folder, and
// fake_app_handle.h stands in for it in tests and in the headless driver.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvex::shell {

// A window to create. `page` is a path of the embedded user interface, query included
// ("index.html?view=detached"). Sizes are the inner (content) size in logical pixels.
struct WindowSpec {
  std::string label{};
  std::string page{};
  std::string title{};
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool always_on_top = false;
  bool visible = true;
};

// What a shell provides: the GTK shell of this folder, or the fake of fake_app_handle.h. Every
// method may be called from any thread. Window operations issued from one thread take effect in
// the order issued. An operation on a label with no window changes nothing and fails with
// window_missing(label); on the event-loop thread it runs at once and its result is the
// operation's own, from another thread the window is looked up and the operation queued.
class AppBackend {
 public:
  virtual ~AppBackend() = default;

  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string payload) = 0;
  virtual std::expected<void, std::string> emit_all(std::string_view event, std::string payload) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label, std::string title) = 0;
  virtual void exit(int code) = 0;
  virtual void on_close_requested(std::string label, std::function<bool()> handler) = 0;
};

// The application handle that commands, tasks and window handlers hold. Cheap to copy; copies
// reach the same shell. It does not keep the shell alive, so a handle captured by a handler that
// the shell itself stores makes no ownership cycle, and a handle used after the shell has ended
// is harmless: operations do nothing, queries answer empty and emits and creations fail with
// kShellEnded.
class AppHandle {
 public:
  explicit AppHandle(const std::shared_ptr<AppBackend>& backend);

  // Sends `event` with its JSON payload text to the window labelled `label` (nothing is sent,
  // and it is no error, when there is no such window) or to every open window, hidden ones
  // included. A malformed event name or payload is refused before anything is sent.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string payload) const;
  std::expected<void, std::string> emit_all(std::string_view event, std::string payload) const;

  // The windows that exist (shown or hidden), in creation order.
  std::vector<std::string> window_labels() const;
  bool has_window(std::string_view label) const;

  // Creates a window, shown and focused unless `visible` is false. Fails when the label is empty
  // or taken, or the WindowSpec is unusable (page outside the embedded files, sizes out of range).
  std::expected<void, std::string> create_window(const WindowSpec& spec) const;

  // Window operations: fail with the shell's text when the window does not exist, the shell
  // could not carry the operation out, or the shell has ended (kShellEnded).
  std::expected<void, std::string> show(std::string_view label) const;
  std::expected<void, std::string> hide(std::string_view label) const;
  std::expected<void, std::string> focus(std::string_view label) const;
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) const;
  std::expected<void, std::string> set_title(std::string_view label, std::string title) const;
  // Shows the window, sets its always-on-top state and gives it the focus, in that order; the
  // first step that fails ends it with that step's text.
  std::expected<void, std::string> reveal(std::string_view label, bool always_on_top) const;

  // Ends the event loop; `run_shell` then closes every window and returns `code`. The first
  // request wins.
  void exit(int code) const;

  // The close request of the window labelled `label` (its close button) runs `handler` on the
  // event-loop thread; returning true keeps the window open. Without a handler the window
  // closes. A later registration for the same label replaces the earlier one; a handler may be
  // registered before its window exists.
  void on_close_requested(std::string label, std::function<bool()> handler) const;

 private:
  std::weak_ptr<AppBackend> backend_;
};

inline constexpr std::string_view kShellEnded = "the application has ended";

// The failure of an operation on a label that no window has: "there is no window \"label\"".
std::unexpected<std::string> window_missing(std::string_view label);

// How a command from a page is answered: exactly once, from any thread, with
// reply(true, json_text_of_value) or reply(false, error_text). The value text must be one JSON
// value ("null" when there is nothing to return); anything else reaches the page as an error.
// Later calls are ignored; a reply that is dropped without being called answers the page with an
// error rather than leaving it waiting (see make_reply in bridge_message.h).
using Reply = std::function<void(bool ok, std::string payload)>;

// Called on the event-loop thread for every command a page sends, with its name and its
// argument object ({} when the page sent none).
using CommandHandler =
    std::function<void(AppHandle& app, std::string name, nlohmann::json args, Reply reply)>;

// The checks every shell makes before sending an event, so that a fault shows up in the
// emitter's tests rather than as a page that silently ignores it. Event names are letters or
// digits of any script and '-', '/', ':' and '_' (the empty name is refused); the payload must be
// one complete JSON value in valid UTF-8, since the page parses it as such.
std::expected<void, std::string> check_event_name(std::string_view event);
std::expected<void, std::string> check_event(std::string_view event, std::string_view payload);

// True when `text` is exactly one JSON value in valid UTF-8 (surrounding white space allowed).
bool is_one_json_value(std::string_view text);

// The checks every shell makes before creating a window: a label, a page, and sizes a desktop
// can give (1 to 32767 pixels; minimums 0 to 32767).
std::expected<void, std::string> check_window_spec(const WindowSpec& spec);

}  // namespace corvex::shell
