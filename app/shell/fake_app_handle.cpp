#include "app/shell/fake_app_handle.h"

#include <algorithm>

namespace corvex::shell {

// The object is created only through a shared_ptr, which handle() needs for shared_from_this.
std::shared_ptr<FakeShell> FakeShell::create() { return std::shared_ptr<FakeShell>(new FakeShell()); }

AppHandle FakeShell::handle() { return AppHandle(shared_from_this()); }

void FakeShell::open_main(WindowSpec spec) {
  // A failed creation, such as an armed failure or a duplicate label, is silently ignored here.
  auto created = create_window(spec);
  (void)created;
}

// Expects mu_ to be held. The returned pointer is invalidated by any later push_back or erase on
// windows_.
FakeWindow* FakeShell::find(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const FakeWindow& w) { return w.spec.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const FakeWindow* FakeShell::find(std::string_view label) const {
  return const_cast<FakeShell*>(this)->find(label);
}

std::expected<void, std::string> FakeShell::emit(std::optional<std::string_view> label, std::string_view event,
                                                 std::string payload) {
  // An event refused by check_event is neither recorded nor shown to the observer.
  if (auto ok = check_event(event, payload); !ok) return ok;
  EmittedEvent sent{std::string(event), {}, std::move(payload)};
  // Taken before the record so that observers see events in the order they were recorded.
  std::lock_guard observing(observer_mu_);
  {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_) {
      // Targets are resolved when the event is sent. With no label every window is targeted; a
      // label matching no window leaves targets empty, yet the event is still recorded.
      if (!label || w.spec.label == *label) sent.targets.push_back(w.spec.label);
    }
    if (record_) events_.push_back(sent);
  }
  // Runs under observer_mu_ but not mu_, so the observer may read state; calling emit or
  // set_emit_observer from it would lock observer_mu_ again.
  if (observer_) observer_(sent);
  return {};
}

std::expected<void, std::string> FakeShell::emit_to(std::string_view label, std::string_view event,
                                                    std::string payload) {
  return emit(label, event, std::move(payload));
}

std::expected<void, std::string> FakeShell::emit_all(std::string_view event, std::string payload) {
  return emit(std::nullopt, event, std::move(payload));
}

std::vector<std::string> FakeShell::window_labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.spec.label);
  return labels;
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

std::expected<void, std::string> FakeShell::create_window(const WindowSpec& spec) {
  if (auto ok = check_window_spec(spec); !ok) return ok;
  std::lock_guard lock(mu_);
  // An armed failure is used up by the next creation that passes check_window_spec, even if that
  // creation would have been refused as a duplicate.
  if (create_error_) {
    auto error = std::move(*create_error_);
    create_error_.reset();
    return std::unexpected(std::move(error));
  }
  if (find(spec.label) != nullptr) return std::unexpected("a window labelled " + spec.label + " already exists");
  // The window starts with the title, visibility and on-top setting given in the spec.
  windows_.push_back(FakeWindow{spec, spec.title, spec.visible, spec.always_on_top});
  operations_.push_back("create " + spec.label);
  return {};
}

template <class F>
std::expected<void, std::string> FakeShell::apply(std::string_view op, std::string_view label, std::string text,
                                                  F&& change) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  // A missing window is reported before any armed failure is looked at, so the failure stays armed
  // for the next call.
  if (w == nullptr) return window_missing(label);
  if (auto it = operation_errors_.find(op); it != operation_errors_.end()) {
    auto error = std::move(it->second);
    operation_errors_.erase(it);
    return std::unexpected(std::move(error));
  }
  // The change and its log line happen only when neither a missing window nor an armed failure
  // stopped the call.
  change(*w);
  operations_.push_back(std::move(text));
  return {};
}

std::expected<void, std::string> FakeShell::show(std::string_view label) {
  return apply("show", label, "show " + std::string(label), [](FakeWindow& w) { w.visible = true; });
}

std::expected<void, std::string> FakeShell::hide(std::string_view label) {
  return apply("hide", label, "hide " + std::string(label), [](FakeWindow& w) { w.visible = false; });
}

std::expected<void, std::string> FakeShell::focus(std::string_view label) {
  return apply("focus", label, "focus " + std::string(label), [](FakeWindow&) {});
}

std::expected<void, std::string> FakeShell::set_always_on_top(std::string_view label, bool on) {
  return apply("set_always_on_top", label, "set_always_on_top " + std::string(label) + (on ? " true" : " false"),
               [on](FakeWindow& w) { w.always_on_top = on; });
}

std::expected<void, std::string> FakeShell::set_title(std::string_view label, std::string title) {
  // The title is captured by reference and moved into the window only if the change runs.
  return apply("set_title", label, "set_title " + std::string(label) + " " + title,
               [&](FakeWindow& w) { w.title = std::move(title); });
}

void FakeShell::exit(int code) {
  std::lock_guard lock(mu_);
  // Only the first exit code is kept; later calls still wake the waiters.
  if (!exit_code_) exit_code_ = code;
  exited_.notify_all();
}

void FakeShell::on_close_requested(std::string label, std::function<bool()> handler) {
  std::lock_guard lock(mu_);
  // Registering again for the same label replaces the earlier handler.
  close_handlers_[std::move(label)] = std::move(handler);
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::events_for(std::string_view label) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> reached;
  for (const auto& e : events_) {
    // Only events whose recorded targets include the label; events recorded before that window
    // existed are not listed.
    if (std::find(e.targets.begin(), e.targets.end(), label) != e.targets.end()) reached.emplace_back(e.event, e.payload);
  }
  return reached;
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto* w = find(label);
  return w ? std::optional<FakeWindow>(*w) : std::nullopt;
}

std::vector<std::string> FakeShell::operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

std::optional<int> FakeShell::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns nullopt if no exit happened before the timeout.
  exited_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

bool FakeShell::request_close(std::string_view label) {
  std::function<bool()> handler;
  {
    std::lock_guard lock(mu_);
    if (find(label) == nullptr) return false;
    if (auto it = close_handlers_.find(label); it != close_handlers_.end()) handler = it->second;
  }
  // The handler is copied and run outside the lock so that it can call back into the shell;
  // returning true keeps the window open.
  if (handler && handler()) return false;
  std::lock_guard lock(mu_);
  // The window is looked up again because the handler may have removed it.
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const FakeWindow& w) { return w.spec.label == label; });
  if (it == windows_.end()) return false;
  windows_.erase(it);
  operations_.push_back("close " + std::string(label));
  return true;
}

void FakeShell::fail_next_create(std::string error) {
  std::lock_guard lock(mu_);
  // Only one failure can be armed; a second call replaces the first.
  create_error_ = std::move(error);
}

void FakeShell::fail_next_operation(std::string op, std::string error) {
  std::lock_guard lock(mu_);
  // Keyed by the operation name passed to apply, such as "show" or "set_title"; each name holds
  // one failure.
  operation_errors_[std::move(op)] = std::move(error);
}

void FakeShell::set_emit_observer(std::function<void(const EmittedEvent&)> observer) {
  std::lock_guard observing(observer_mu_);
  observer_ = std::move(observer);
}

void FakeShell::record_events(bool on) {
  std::lock_guard lock(mu_);
  record_ = on;
  // Turning recording off also discards what was recorded.
  if (!on) events_.clear();
}

void FakeShell::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace corvex::shell
