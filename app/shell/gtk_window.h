#pragma once
// One window of the shell: a GTK toplevel holding a web view that shows one page of the embedded
// user interface, with the page's end of the command bridge. Lives on the event-loop thread only.
//
// A page whose web process ends (a crash, the memory limit, a kill) is loaded again at once and,
// at its first call through the bridge, handed the last state events sent to its window (see
// page_state.h), so it shows the present instead of a frozen last frame. A page says through the
// bridge when it has been built; a load that ends without that (its process ended, the load
// failed, or the page did not say so soon after its load finished: a script that threw) failed,
// and the page is loaded again. A page that keeps failing is reloaded after a growing pause, never
// in a tight loop, and after three failed loads in a row it is not loaded again: the window shows
// a message of its own saying so, with a "Reload" button (page_loads.h).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app_handle.h"
#include "app/shell/page_loads.h"
#include "app/shell/page_state.h"

namespace corvex::shell {

// Answers one bridge message: the text goes back to the page as the value its call resolves
// with. Sent at most once; must be sent on the event-loop thread.
class PageAnswer {
 public:
  PageAnswer(WebKitScriptMessageReply* reply, JSCContext* context);
  PageAnswer(const PageAnswer&) = delete;
  PageAnswer& operator=(const PageAnswer&) = delete;
  ~PageAnswer();
  void send(const std::string& text);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// What a window asks of the shell that owns it.
class WindowOwner {
 public:
  virtual void window_message(std::string_view label, std::string json_text, std::shared_ptr<PageAnswer> answer) = 0;
  virtual bool window_close_requested(std::string_view label) = 0;  // true keeps the window
  virtual void window_destroyed(std::string_view label) = 0;
  // The page has finished an event call and can take more.
  virtual void window_ready(std::string_view label) = 0;

 protected:
  ~WindowOwner() = default;
};

class ShellWindow {
 public:
  ShellWindow(WindowOwner& owner, WebKitWebContext* context, const WindowSpec& spec, const std::string& uri);
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow();

  const std::string& label() const { return label_; }

  void show();
  void hide();
  void focus();
  void set_always_on_top(bool on);
  void set_title(const std::string& title);

  // Sizes and positions in physical pixels, as the page sees them.
  std::pair<int, int> inner_size() const;
  std::pair<int, int> outer_position() const;
  void set_size(int width, int height);
  void set_position(int x, int y);

  // Hands one event to the page's window.__corvexDispatch(name, payloadText). Both go in as
  // string arguments of a function call, never as script text, so no payload can run as code.
  // While the page is being loaded again after its web process ended, events are only kept.
  void dispatch_event(std::string_view event, std::string_view payload);
  // The page called a command (kept state that the call makes stale is dropped; see page_state.h).
  void page_called(std::string_view command) { state_.page_called(command); }
  // How many more events the page can be handed now. A page that falls behind has at most
  // kCallsInFlight events on their way to it; the rest wait in the shell's queue, where newer
  // pictures replace older ones, instead of piling up without bound between the processes.
  static constexpr int kCallsInFlight = 8;
  int room() const { return kCallsInFlight - flight_->calls; }

  // The page has been built and runs.
  void page_started();

  // How long after its load has finished a page may take to say it started before the load counts
  // as failed. Its script has run by then; only the message is still on its way.
  static constexpr std::chrono::milliseconds kStartBound{10000};
  // For tests, which give up on a broken page sooner; applies to windows made after the call.
  static void set_start_bound(std::chrono::milliseconds bound) { start_bound_ = bound; }

  // What the smoke test looks at and does.
  std::string title() const;
  bool visible() const;
  int pages_loaded() const { return pages_loaded_; }
  int pages_lost() const { return pages_lost_; }
  int pages_started() const { return pages_started_; }
  bool crash_message_shown() const { return crash_box_ != nullptr; }
  std::string uri() const;
  void request_close();  // as the window's close button does
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_reload_due(gpointer self);
  static gboolean on_start_overdue(gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_reload_clicked(GtkButton*, gpointer self);
  static void on_call_done(GObject* view, GAsyncResult* result, gpointer flight);

  // The page calls under way; outlives the window, since WebKit reports a call's end later.
  struct Flight {
    ShellWindow* window = nullptr;  // null once the window is gone
    int calls = 0;
  };

  void send_to_page(std::string_view event, std::string_view payload);
  void page_lost(const std::string& what);
  void stop_start_watch();
  void reload_page();
  void hand_over_state();
  void show_crash_message();
  void drop_crash_message();

  WindowOwner& owner_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string page_uri_;
  int pages_loaded_ = 0;
  int pages_lost_ = 0;
  PageState state_;
  std::shared_ptr<Flight> flight_ = std::make_shared<Flight>();
  bool restoring_ = false;  // the page is being loaded again; it gets the kept state at its first call
  guint reload_source_ = 0;
  guint start_watch_ = 0;  // the present load counts as failed when this fires
  std::chrono::milliseconds start_bound_for_window_ = start_bound_;
  inline static std::chrono::milliseconds start_bound_ = kStartBound;
  PageLoads loads_;
  int pages_started_ = 0;
  GtkWidget* crash_box_ = nullptr;  // the message shown in place of the page, or null
  std::pair<int, int> last_size_{-1, -1};
  std::pair<int, int> last_position_{-1, -1};
};

}  // namespace corvex::shell
