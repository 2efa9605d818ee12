#pragma once
// A shell without a display, for tests and for the headless driver: it keeps its windows as
// records, logs every window operation in order and records every event with the windows it
// reached. It makes the same checks as the GTK shell (event names, payloads, window specs), so
// a fault in an emitter or a window command shows up here too.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/app_handle.h"

namespace corvex::shell {

struct FakeWindow {
  WindowSpec spec;  // as created
  std::string title;
  bool visible = true;
  bool always_on_top = false;
};

struct EmittedEvent {
  std::string event;
  std::vector<std::string> targets;  // labels of the windows it reached
  std::string payload;
};

class FakeShell final : public AppBackend, public std::enable_shared_from_this<FakeShell> {
 public:
  // A shell with no windows; `open_main` gives it the main window that the real shell creates
  // before anything else runs.
  static std::shared_ptr<FakeShell> create();
  AppHandle handle();
  void open_main(WindowSpec spec = {.label = "main", .page = "index.html", .title = "corvex2"});

  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string payload) override;
  std::expected<void, std::string> emit_all(std::string_view event, std::string payload) override;
  std::vector<std::string> window_labels() override;
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) override;
  std::expected<void, std::string> set_title(std::string_view label, std::string title) override;
  void exit(int code) override;
  void on_close_requested(std::string label, std::function<bool()> handler) override;

  // What happened.
  std::vector<EmittedEvent> events() const;
  // (event, payload) of every event that reached the window `label`, in order.
  std::vector<std::pair<std::string, std::string>> events_for(std::string_view label) const;
  std::optional<FakeWindow> window(std::string_view label) const;
  // Window operations in the order applied, as text: "create detached-panel", "show main",
  // "hide main", "focus main", "set_always_on_top main true", "set_title main Corvex2",
  // "close main". Operations that fail (a missing window, a refusal) are not applied and not
  // listed.
  std::vector<std::string> operations() const;
  std::optional<int> exit_code() const;
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;

  // What a user or a broken desktop does.
  // The window's close button: runs its close handler (if any) on the calling thread and closes
  // the window unless the handler keeps it. True when the window closed.
  bool request_close(std::string_view label);
  // The next create_window fails with `error`, as a window system refusing a window would.
  void fail_next_create(std::string error);
  // The next operation named `op` ("show", "hide", "focus", "set_always_on_top", "set_title") on
  // an existing window fails with `error` and changes nothing.
  void fail_next_operation(std::string op, std::string error);
  // Called for every event sent, in emission order, after it is recorded; calls never overlap.
  void set_emit_observer(std::function<void(const EmittedEvent&)> observer);
  void clear_events();
  // With false, events are only passed to the observer, not kept (a driver that runs for hours).
  void record_events(bool on);

 private:
  FakeShell() = default;
  std::expected<void, std::string> emit(std::optional<std::string_view> label, std::string_view event,
                                        std::string payload);
  FakeWindow* find(std::string_view label);
  const FakeWindow* find(std::string_view label) const;
  template <class F>
  std::expected<void, std::string> apply(std::string_view op, std::string_view label, std::string text, F&& change);

  mutable std::mutex mu_;
  mutable std::condition_variable exited_;
  std::vector<FakeWindow> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> operations_;
  std::map<std::string, std::function<bool()>, std::less<>> close_handlers_;
  std::optional<std::string> create_error_;
  std::map<std::string, std::string, std::less<>> operation_errors_;
  std::optional<int> exit_code_;
  bool record_ = true;

  std::mutex observer_mu_;
  std::function<void(const EmittedEvent&)> observer_;
};

}  // namespace corvex::shell
