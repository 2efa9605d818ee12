#pragma once
// The GTK implementation of the application handle and the event loop behind run_shell.
//
// Threads: GTK and WebKit are touched on the event-loop thread only. Every AppBackend method may
// be called from any thread; there it is checked at once (so errors come back to the caller)
// and its effect is posted to the loop in call order. On the loop thread it takes effect at
// once. Once the loop has ended, posted work is dropped and operations do nothing.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "app/shell/app_handle.h"
#include "app/shell/assets.h"
#include "app/shell/bridge_message.h"
#include "app/shell/event_queue.h"
#include "app/shell/gtk_window.h"

namespace corvex::shell {

class GtkShell final : public AppBackend, public WindowOwner, public std::enable_shared_from_this<GtkShell> {
 public:
  // On the thread that will run the loop, after GTK is initialised.
  GtkShell(CommandHandler handler, std::span<const EmbeddedAsset> assets);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override;

  // Creates the main window, runs `setup`, then `started` (a hook for the smoke test), then the
  // loop until exit; closes every window and returns the exit code. Throws what `setup` throws.
  std::expected<int, std::string> run(const WindowSpec& main_window, const std::function<void(AppHandle&)>& setup,
                                      const std::function<void(GtkShell&)>& started);

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Loop thread only: the window with `label`, or null.
  ShellWindow* find_window(std::string_view label);

  // Events and answers waiting for a page that has not taken them yet.
  std::size_t queued_events() const { return outbox_.size(); }

  // Runs `work` on the loop thread: at once when called there, else queued in call order.
  void post(std::function<void()> work);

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

  void window_message(std::string_view label, std::string json_text, std::shared_ptr<PageAnswer> answer) override;
  bool window_close_requested(std::string_view label) override;
  void window_destroyed(std::string_view label) override;
  void window_ready(std::string_view label) override;

 private:
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
  void build_window(const WindowSpec& spec, const std::string& uri);
  std::expected<void, std::string> with_window(std::string_view label, std::function<void(ShellWindow&)> change);
  void answer_window_op(ShellWindow& window, const WindowCall& call, PageAnswer& answer);
  void quit_loop();
  // Events and command answers travel to the windows through one bounded queue (event_queue.h),
  // emptied on the loop thread as fast as each page takes them.
  void queue_for(std::string label, std::string_view event, std::string payload, std::shared_ptr<void> answer = {});
  void schedule_drain();
  void drain();
  void shut_down();

  const std::thread::id loop_thread_;
  const std::span<const EmbeddedAsset> assets_;
  WebKitWebContext* context_;
  CommandHandler handler_;
  std::atomic<bool> finished_{false};
  bool loop_running_ = false;  // loop thread only
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;  // loop thread only

  std::mutex mu_;  // guards what other threads read
  std::vector<std::string> labels_;  // windows that exist or are being made, in creation order
  std::map<std::string, std::function<bool()>, std::less<>> close_handlers_;
  std::optional<int> exit_code_;

  EventQueue outbox_{EventQueue::kMaxKept, std::chrono::seconds(1)};
  std::atomic<bool> drain_posted_{false};
  bool draining_ = false;  // loop thread only
};

// run_shell with a hook that runs on the loop thread once the main window exists and setup has
// run; the smoke test drives and inspects the shell through it.
int run_gtk_shell(const WindowSpec& main_window, CommandHandler handler,
                  const std::function<void(AppHandle&)>& setup, const std::function<void(GtkShell&)>& started);

}  // namespace corvex::shell
