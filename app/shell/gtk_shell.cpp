#include "app/shell/gtk_shell.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include <gtk/gtk.h>

#include "app/shell/gtk_web_context.h"
#include "app/shell/shell.h"

namespace corvex::shell {

namespace {

// One write per line, so that threads writing to standard error never interleave inside it.
void report(const std::string& text) {
  std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

gboolean run_posted(gpointer work) {
  (*static_cast<std::function<void()>*>(work))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer work) { delete static_cast<std::function<void()>*>(work); }

}  // namespace

GtkShell::GtkShell(CommandHandler handler, std::span<const EmbeddedAsset> assets)
    : loop_thread_(std::this_thread::get_id()),
      assets_(assets),
      context_(create_app_web_context(assets)),
      handler_(std::move(handler)) {}

// The last handle may be dropped on any thread, long after the loop ended: everything that
// belongs to GTK was released by shut_down on the loop thread.
GtkShell::~GtkShell() = default;

void GtkShell::post(std::function<void()> work) {
  if (finished_) return;
  if (on_loop_thread()) {
    work();
    return;
  }
  auto* boxed = new std::function<void()>([self = shared_from_this(), work = std::move(work)] {
    if (!self->finished_) work();
  });
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, free_posted);
}

ShellWindow* GtkShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> GtkShell::emit_to(std::string_view label, std::string_view event,
                                                   std::string payload) {
  if (auto ok = check_event(event, payload); !ok) return ok;
  if (finished_ || !has_window(label)) return {};
  queue_for(std::string(label), event, std::move(payload));
  return {};
}

std::expected<void, std::string> GtkShell::emit_all(std::string_view event, std::string payload) {
  if (auto ok = check_event(event, payload); !ok) return ok;
  if (finished_) return {};
  auto labels = window_labels();
  for (std::size_t i = 0; i < labels.size(); ++i)
    queue_for(std::move(labels[i]), event, i + 1 < labels.size() ? payload : std::move(payload));
  return {};
}

void GtkShell::queue_for(std::string label, std::string_view event, std::string payload, std::shared_ptr<void> answer) {
  outbox_.push(event, {std::move(label)}, std::move(payload), std::move(answer), !on_loop_thread());
  schedule_drain();
}

void GtkShell::schedule_drain() {
  if (on_loop_thread()) return drain();
  if (!drain_posted_.exchange(true)) post([this] { drain(); });
}

void GtkShell::window_ready(std::string_view) { drain(); }

// Hands each window what it has waiting, in order, as far as its page keeps up. Once one of a
// window's events has to wait, everything after it for that window waits too. A window still being
// made keeps its events until it exists; one that is gone loses its events, while answers to its
// commands are still sent (to nobody) so that they are not left waiting.
void GtkShell::drain() {
  drain_posted_ = false;
  if (draining_ || finished_) return;
  draining_ = true;
  std::map<std::string, int, std::less<>> room;
  std::vector<std::string> waiting;  // windows whose next item waits
  auto is_waiting = [&](const std::string& label) {
    return std::find(waiting.begin(), waiting.end(), label) != waiting.end();
  };
  auto items = outbox_.take([&](const EventQueue::Item& item) {
    const std::string& label = item.targets.front();
    if (is_waiting(label)) return false;
    auto* w = find_window(label);
    if (w == nullptr) {
      if (!item.attachment && has_window(label)) {
        waiting.push_back(label);
        return false;
      }
      return true;
    }
    if (item.attachment) return true;  // an answer uses no page call of its own
    auto [it, fresh] = room.try_emplace(label, w->room());
    if (it->second <= 0) {
      waiting.push_back(label);
      return false;
    }
    --it->second;
    return true;
  });
  for (const auto& item : items) {
    if (item.attachment) {
      std::static_pointer_cast<PageAnswer>(item.attachment)->send(*item.payload);
    } else if (auto* w = find_window(item.targets.front())) {
      w->dispatch_event(item.event, *item.payload);
    }
  }
  draining_ = false;
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard lock(mu_);
  return labels_;
}

bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
  if (auto ok = check_window_spec(spec); !ok) return ok;
  auto uri = page_uri(assets_, spec.page);
  if (!uri) return std::unexpected(uri.error());
  if (finished_) return std::unexpected("the application has ended");
  {
    std::lock_guard lock(mu_);
    if (std::find(labels_.begin(), labels_.end(), spec.label) != labels_.end()) {
      return std::unexpected("a window labelled " + spec.label + " already exists");
    }
    labels_.push_back(spec.label);  // taken now, so a second create from another thread fails
  }
  post([this, spec, uri = std::move(*uri)] { build_window(spec, uri); });
  return {};
}

void GtkShell::build_window(const WindowSpec& spec, const std::string& uri) {
  windows_.emplace(spec.label, std::make_unique<ShellWindow>(*this, context_, spec, uri));
  drain();  // what was sent to the window while it was being made
}

std::expected<void, std::string> GtkShell::with_window(std::string_view label,
                                                       std::function<void(ShellWindow&)> change) {
  if (finished_) return std::unexpected(std::string(kShellEnded));
  if (on_loop_thread()) {
    auto* w = find_window(label);
    if (w == nullptr) return window_missing(label);
    change(*w);
    return {};
  }
  if (!has_window(label)) return window_missing(label);
  post([this, label = std::string(label), change = std::move(change)] {
    if (auto* w = find_window(label)) change(*w);
  });
  return {};
}

std::expected<void, std::string> GtkShell::show(std::string_view label) {
  return with_window(label, [](ShellWindow& w) { w.show(); });
}

std::expected<void, std::string> GtkShell::hide(std::string_view label) {
  return with_window(label, [](ShellWindow& w) { w.hide(); });
}

std::expected<void, std::string> GtkShell::focus(std::string_view label) {
  return with_window(label, [](ShellWindow& w) { w.focus(); });
}

std::expected<void, std::string> GtkShell::set_always_on_top(std::string_view label, bool on) {
  return with_window(label, [on](ShellWindow& w) { w.set_always_on_top(on); });
}

std::expected<void, std::string> GtkShell::set_title(std::string_view label, std::string title) {
  return with_window(label, [title = std::move(title)](ShellWindow& w) { w.set_title(title); });
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (!exit_code_) exit_code_ = code;
  }
  post([this] { quit_loop(); });
}

void GtkShell::quit_loop() {
  if (!loop_running_) return;
  loop_running_ = false;
  gtk_main_quit();
}

void GtkShell::on_close_requested(std::string label, std::function<bool()> handler) {
  std::lock_guard lock(mu_);
  close_handlers_[std::move(label)] = std::move(handler);
}

void GtkShell::window_message(std::string_view label, std::string json_text, std::shared_ptr<PageAnswer> answer) {
  auto call = parse_bridge_message(json_text);
  if (!call) return answer->send(reply_text(false, call.error()));
  if (auto* win = std::get_if<WindowCall>(&*call)) {
    auto* w = find_window(label);
    if (w == nullptr) return answer->send(reply_text(false, "the window is gone"));
    return answer_window_op(*w, *win, *answer);
  }
  auto& cmd = std::get<CommandCall>(*call);
  if (auto* w = find_window(label)) w->page_called(cmd.name);
  // The answer follows the events sent to the page before it, as the page expects.
  Reply reply = make_reply([self = shared_from_this(), answer, label = std::string(label)](bool ok, std::string payload) {
    if (self->finished_) return;
    self->queue_for(label, "", reply_text(ok, payload), answer);
  });
  if (!handler_) return reply(false, "no command handler");
  AppHandle app = handle();
  // A handler that throws still answers its page; one that already answered keeps its answer.
  try {
    handler_(app, std::move(cmd.name), std::move(cmd.args), reply);
  } catch (const std::exception& e) {
    reply(false, std::string("command failed: ") + e.what());
  } catch (...) {
    reply(false, "command failed");
  }
}

void GtkShell::answer_window_op(ShellWindow& window, const WindowCall& call, PageAnswer& answer) {
  auto op = parse_window_op(call);
  if (!op) return answer.send(reply_text(false, op.error()));
  nlohmann::ordered_json value;  // null unless the operation reports something
  switch (op->kind) {
    case WindowOp::Kind::set_title:
      window.set_title(op->title);
      break;
    case WindowOp::Kind::set_always_on_top:
      window.set_always_on_top(op->on);
      break;
    case WindowOp::Kind::inner_size: {
      auto [w, h] = window.inner_size();
      value = {{"width", w}, {"height", h}};
      break;
    }
    case WindowOp::Kind::outer_position: {
      auto [x, y] = window.outer_position();
      value = {{"x", x}, {"y", y}};
      break;
    }
    case WindowOp::Kind::set_size:
      window.set_size(op->a, op->b);
      break;
    case WindowOp::Kind::set_position:
      window.set_position(op->a, op->b);
      break;
    case WindowOp::Kind::started:
      window.page_started();
      break;
  }
  answer.send(reply_text(true, value.dump()));
}

bool GtkShell::window_close_requested(std::string_view label) {
  std::function<bool()> handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = close_handlers_.find(label); it != close_handlers_.end()) handler = it->second;
  }
  if (!handler) return false;
  try {
    return handler();
  } catch (const std::exception& e) {
    report("close handler of window " + std::string(label) + " failed: " + e.what());
  } catch (...) {
    report("close handler of window " + std::string(label) + " failed");
  }
  return false;
}

void GtkShell::window_destroyed(std::string_view label) {
  std::string gone(label);
  {
    std::lock_guard lock(mu_);
    std::erase(labels_, gone);
  }
  windows_.erase(gone);
  // Nothing left on screen and nothing that could bring a window back: end like a closed app.
  if (windows_.empty() && loop_running_) exit(0);
}

std::expected<int, std::string> GtkShell::run(const WindowSpec& main_window,
                                              const std::function<void(AppHandle&)>& setup,
                                              const std::function<void(GtkShell&)>& started) {
  std::optional<std::string> failure;
  if (auto made = create_window(main_window); !made) {
    failure = "cannot create the main window: " + made.error();
  } else {
    try {
      AppHandle app = handle();
      if (setup) setup(app);
      if (started) started(*this);
    } catch (const std::exception& e) {
      failure = std::string("start-up failed: ") + e.what();
    } catch (...) {
      failure = "start-up failed";
    }
  }
  bool exiting = false;
  {
    std::lock_guard lock(mu_);
    exiting = exit_code_.has_value();
  }
  if (!failure && !exiting) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  shut_down();
  if (failure) return std::unexpected(*failure);
  std::lock_guard lock(mu_);
  return exit_code_.value_or(0);
}

void GtkShell::shut_down() {
  finished_ = true;
  // Windows are destroyed with their signal handlers already detached, so none of them calls
  // back into a shell that is going away.
  auto doomed = std::move(windows_);
  windows_.clear();
  doomed.clear();
  std::map<std::string, std::function<bool()>, std::less<>> handlers;
  {
    std::lock_guard lock(mu_);
    labels_.clear();
    handlers.swap(close_handlers_);  // they hold application handles: drop them outside the lock
  }
  handlers.clear();
  handler_ = nullptr;
  // Let GTK finish unmapping; bounded, in case something keeps scheduling work.
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  if (context_ != nullptr) {
    g_object_unref(context_);
    context_ = nullptr;
  }
}

int run_gtk_shell(const WindowSpec& main_window, CommandHandler handler,
                  const std::function<void(AppHandle&)>& setup, const std::function<void(GtkShell&)>& started) {
  if (g_get_prgname() == nullptr) g_set_prgname(program_invocation_short_name);
  if (!gtk_init_check(nullptr, nullptr)) {
    report("cannot open the display");
    return 1;
  }
  auto shell = std::make_shared<GtkShell>(std::move(handler), embedded_assets());
  auto result = shell->run(main_window, setup, started);
  if (!result) {
    report(result.error());
    return 1;
  }
  return *result;
}

int run_shell(WindowSpec main_window, CommandHandler handler, std::function<void(AppHandle&)> setup) {
  return run_gtk_shell(main_window, std::move(handler), setup, nullptr);
}

}  // namespace corvex::shell
