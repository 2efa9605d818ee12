#include "app/shell/gtk_window.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/shell/assets.h"

namespace corvex::shell {

namespace {

// The name the page posts to: window.webkit.messageHandlers.corvex
constexpr const char* kHandlerName = "corvex";

constexpr const char* kDispatchBody =
    "const dispatch = window.__corvexDispatch;\n"
    "if (typeof dispatch === 'function') dispatch(name, payload);\n";


const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
}

}  // namespace

PageAnswer::PageAnswer(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageAnswer::~PageAnswer() {
  // An answer that was never sent belongs to a shell that has shut down; its page is gone too,
  // and the references go with the process rather than being dropped on a foreign thread.
}

void PageAnswer::send(const std::string& text) {
  if (reply_ == nullptr) return;
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
  reply_ = nullptr;
  context_ = nullptr;
}

ShellWindow::ShellWindow(WindowOwner& owner, WebKitWebContext* context, const WindowSpec& spec,
                         const std::string& uri)
    : owner_(owner), label_(spec.label), page_uri_(uri) {
  flight_->window = this;
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::corvex", G_CALLBACK(on_script_message), this);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), spec.always_on_top);
  // The minimum is the web view's: the window cannot be made smaller than its content allows.
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec.min_width > 0 ? spec.min_width : -1,
                              spec.min_height > 0 ? spec.min_height : -1);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Before GTK's own handler, which stops the emission.
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (spec.visible) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
}

ShellWindow::~ShellWindow() {
  flight_->window = nullptr;
  if (reload_source_ != 0) g_source_remove(reload_source_);
  stop_start_watch();
  g_signal_handlers_disconnect_by_data(content_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (crash_box_ != nullptr && view_ != nullptr) {
    // Out of the window while the message is shown: the window did not take it along.
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
  g_object_unref(content_);
}

void ShellWindow::show() {
  if (window_ != nullptr) gtk_widget_show(window_);
}

void ShellWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void ShellWindow::focus() {
  // Presenting a hidden window would show it; focus only moves between visible ones.
  if (window_ != nullptr && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

void ShellWindow::set_always_on_top(bool on) {
  if (window_ != nullptr) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

void ShellWindow::set_title(const std::string& title) {
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

std::pair<int, int> ShellWindow::inner_size() const {
  if (window_ == nullptr) return {0, 0};
  int w = 0;
  int h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  int scale = gtk_widget_get_scale_factor(window_);
  return {w * scale, h * scale};
}

std::pair<int, int> ShellWindow::outer_position() const {
  if (window_ == nullptr) return {0, 0};
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  int scale = gtk_widget_get_scale_factor(window_);
  return {x * scale, y * scale};
}

void ShellWindow::set_size(int width, int height) {
  if (window_ == nullptr) return;
  int scale = gtk_widget_get_scale_factor(window_);
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, width / scale), std::max(1, height / scale));
}

void ShellWindow::set_position(int x, int y) {
  if (window_ == nullptr) return;
  int scale = gtk_widget_get_scale_factor(window_);
  gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
}

void ShellWindow::dispatch_event(std::string_view event, std::string_view payload) {
  if (view_ == nullptr) return;
  state_.record(event, payload);
  if (!restoring_) send_to_page(event, payload);
}

void ShellWindow::send_to_page(std::string_view event, std::string_view payload) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "name", g_variant_new_take_string(g_strndup(event.data(), event.size())));
  g_variant_dict_insert_value(&args, "payload",
                              g_variant_new_take_string(g_strndup(payload.data(), payload.size())));
  // The call only reads its arguments and does not take the new value's floating reference: held
  // here and let go after the call, each payload is freed instead of staying for the process's life.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  ++flight_->calls;
  webkit_web_view_call_async_javascript_function(view_, kDispatchBody, -1, arguments, nullptr, nullptr, nullptr,
                                                 on_call_done, new std::shared_ptr<Flight>(flight_));
  g_variant_unref(arguments);
}

void ShellWindow::on_call_done(GObject* view, GAsyncResult* result, gpointer flight) {
  std::unique_ptr<std::shared_ptr<Flight>> held(static_cast<std::shared_ptr<Flight>*>(flight));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that is still loading, or a listener that threw, is the page's own business.
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  Flight& f = **held;
  const bool was_full = f.calls >= kCallsInFlight;
  if (f.calls > 0) --f.calls;
  if (was_full && f.window != nullptr) f.window->owner_.window_ready(f.window->label_);
}

std::string ShellWindow::title() const {
  const char* t = window_ != nullptr ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return t != nullptr ? t : "";
}

bool ShellWindow::visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

std::string ShellWindow::uri() const {
  const char* u = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return u != nullptr ? u : "";
}

void ShellWindow::request_close() {
  if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

gboolean ShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // A page registers its event listeners in the same run of its script that sends its first
  // call, and the events handed over here reach it only after that run: the first call of a
  // page loaded again is the moment to give it the state it missed.
  if (w->restoring_) w->hand_over_state();
  char* text = jsc_value_to_json(value, 0);
  std::string json = text != nullptr ? text : "";
  g_free(text);
  w->owner_.window_message(w->label_, std::move(json),
                           std::make_shared<PageAnswer>(reply, jsc_value_get_context(value)));
  return TRUE;
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  return w->owner_.window_close_requested(w->label_) ? TRUE : FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (w->crash_box_ != nullptr && w->view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(w->view_, w);
    gtk_widget_destroy(GTK_WIDGET(w->view_));
    g_object_unref(w->view_);
    w->crash_box_ = nullptr;
  }
  w->window_ = nullptr;
  w->view_ = nullptr;
  std::string label = w->label_;
  w->owner_.window_destroyed(label);  // may delete w
}

gboolean ShellWindow::on_configure(GtkWidget* widget, GdkEvent* event, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // The window's own size is only updated after this event, so it is read from the event.
  int scale = gtk_widget_get_scale_factor(widget);
  std::pair<int, int> size{event->configure.width * scale, event->configure.height * scale};
  auto position = w->outer_position();
  if (size != w->last_size_) {
    w->last_size_ = size;
    w->dispatch_event("window:resized", nlohmann::ordered_json{{"width", size.first}, {"height", size.second}}.dump());
  }
  if (position != w->last_position_) {
    w->last_position_ = position;
    w->dispatch_event("window:moved", nlohmann::ordered_json{{"x", position.first}, {"y", position.second}}.dump());
  }
  return FALSE;
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The windows only ever show the application's own pages: a link or a script that tries to
  // take one elsewhere is refused rather than given the bridge.
  if (target != nullptr && asset_path_for_uri(target)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    w->stop_start_watch();
    w->loads_.load_begun(std::chrono::steady_clock::now());
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  ++w->pages_loaded_;
  // The page's script has run by now: a page that does not say it started soon is broken.
  if (w->loads_.started() || w->loads_.settled() || w->start_watch_ != 0) return;
  w->start_watch_ =
      g_timeout_add(static_cast<guint>(w->start_bound_for_window_.count()), on_start_overdue, w);
}

gboolean ShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  // A load stopped by a newer one, or a navigation the shell refused, is no fault of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  w->stop_start_watch();
  w->page_lost(std::string("the page's load of ") + (uri != nullptr ? uri : "?") +
               " failed: " + (error != nullptr ? error->message : "unknown error"));
  return TRUE;  // the window's own message or the next load, rather than WebKit's error page
}

gboolean ShellWindow::on_start_overdue(gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->start_watch_ = 0;
  w->page_lost("the page did not say it started within " + std::to_string(w->start_bound_for_window_.count()) +
               " ms of its load finishing (its script failed while starting)");
  return G_SOURCE_REMOVE;
}

void ShellWindow::stop_start_watch() {
  if (start_watch_ != 0) g_source_remove(start_watch_);
  start_watch_ = 0;
}

void ShellWindow::page_started() {
  stop_start_watch();
  if (loads_.settled()) return;  // too late: this load is counted as failed and another is due
  if (!loads_.started()) {
    ++pages_started_;
    if (loads_.failed_in_a_row() > 0) spdlog::info("window {}: the page started", label_);
  }
  loads_.page_started();
}

void ShellWindow::hand_over_state() {
  restoring_ = false;
  for (const auto& [name, payload] : state_.replay()) send_to_page(name, payload);
  spdlog::info("window {}: the page is back and has been given the current state", label_);
}

void ShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  ++w->pages_lost_;
  // The calls under way died with the process: the page that comes back starts with none, and
  // what waited for room is taken now (and kept as the state to hand over).
  w->flight_->window = nullptr;
  w->flight_ = std::make_shared<Flight>();
  w->flight_->window = w;
  w->owner_.window_ready(w->label_);
  w->stop_start_watch();
  w->page_lost(std::string("the page's web process ") + termination_text(reason) +
               (w->loads_.started() ? "" : " before the page started"));
}

void ShellWindow::page_lost(const std::string& what) {
  restoring_ = true;
  const auto next = loads_.lost(std::chrono::steady_clock::now());
  if (next.give_up) {
    spdlog::error("window {}: {}; the page failed to start {} times in a row and is not loaded again until asked",
                  label_, what, loads_.failed_in_a_row());
    if (reload_source_ != 0) g_source_remove(reload_source_);
    reload_source_ = 0;
    show_crash_message();
    return;
  }
  spdlog::error("window {}: {}; loading the page again{}", label_, what,
                next.pause.count() > 0 ? " in " + std::to_string(next.pause.count()) + " ms" : "");
  if (reload_source_ != 0) return;  // a reload is already due
  if (next.pause.count() == 0) {
    reload_page();
    return;
  }
  reload_source_ = g_timeout_add(static_cast<guint>(next.pause.count()), on_reload_due, this);
}

void ShellWindow::show_crash_message() {
  if (crash_box_ != nullptr || window_ == nullptr || view_ == nullptr) return;
  spdlog::info("window {}: showing the message that the view crashed, with a Reload button", label_);
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  crash_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(crash_box_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(crash_box_, GTK_ALIGN_CENTER);
  GtkWidget* text = gtk_label_new("The view crashed while loading, three times in a row, and was not loaded again.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  GtkWidget* button = gtk_button_new_with_label("Reload");
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(on_reload_clicked), this);
  gtk_box_pack_start(GTK_BOX(crash_box_), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(crash_box_), button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), crash_box_);
  gtk_widget_show_all(crash_box_);
}

void ShellWindow::drop_crash_message() {
  if (crash_box_ == nullptr || window_ == nullptr) return;
  gtk_widget_destroy(crash_box_);
  crash_box_ = nullptr;
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_unref(view_);
  gtk_widget_show(GTK_WIDGET(view_));
}

void ShellWindow::on_reload_clicked(GtkButton*, gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  spdlog::info("window {}: loading the page again, as asked", w->label_);
  w->drop_crash_message();
  w->loads_.retry();
  w->reload_page();
}

gboolean ShellWindow::on_reload_due(gpointer self) {
  auto* w = static_cast<ShellWindow*>(self);
  w->reload_source_ = 0;
  w->reload_page();
  return G_SOURCE_REMOVE;
}

void ShellWindow::reload_page() {
  if (view_ == nullptr) return;
  webkit_web_view_load_uri(view_, page_uri_.c_str());
}

}  // namespace corvex::shell
