// The real shell under a (virtual) display, driven end to end: the embedded page loads, calls a
// command through the bridge and sets its window title with the answer; events reach the page
// intact; a panel window opens from a page command, hides on its close button and comes back
// with its page still loaded; a page whose web process ends comes back with the state it was told,
// and one that dies or throws while loading three times in a row is given up with a Reload button;
// navigation away from the app is refused; closing the main window ends the process with code 0.
//
// Usage: shell_smoke [--screenshot FILE.png]   (run under xvfb-run -a when there is no display)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/shell/assets.h"
#include "app/shell/gtk_shell.h"

namespace corvex::shell {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kVersion = "0.1.1370 (dafbd0cd-dirty)";
constexpr const char* kMainTitle = "Corvex2 v0.1.1370 (dafbd0cd-dirty)";

// A payload that would break any delivery that pasted it into script text.
const std::string kAwkwardPayload =
    json{{"text", "quote \" apostrophe ' backslash \\ </script> ${x} `tick` \xE2\x80\xA8 line \n \xC3\xBCml"}}.dump();

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

WindowSpec detached_panel() {
  return WindowSpec{.label = "detached-panel", .page = "index.html?view=detached", .title = "Positions & Orders",
                    .width = 420, .height = 600, .min_width = 300, .min_height = 200};
}

// The page's commands as far as this test needs them: get_version and the panel's open command
// as the program has them, and a few that exercise the bridge's reply rules.
class Commands {
 public:
  void handle(AppHandle& app, const std::string& name, const json& args, const Reply& reply) {
    if (name == "get_version") return reply(true, json(kVersion).dump());
    if (name == "open_detached_panel") return open_panel(app, args, reply);
    if (name == "worker_echo") {
      int delay = args.value("delayMs", 50);
      bool late = delay > 100;
      if (late) ++late_started;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, reply, late, delay, text = args.value("text", std::string())] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        reply(true, json(text).dump());
        if (late) ++late_answered;
      });
      return;
    }
    if (name == "never_answered") return;
    if (name == "throws") throw std::runtime_error("boom");
    reply(false, "not implemented: " + name);
  }

  // `threads` threads each emit `count` events [thread, n] to the main window, as fast as they can.
  void emit_from_threads(const AppHandle& app, int threads, int count) {
    std::lock_guard lock(mu_);
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([app, t, count] {
        for (int i = 0; i < count; ++i) (void)app.emit_to("main", "smoke:burst", json::array({t, i}).dump());
      });
    }
  }

  // One thread emits `count` "state-update" pictures of about 10 KB to the main window, numbered
  // from 0, noting the most events the shell ever held for the windows.
  void emit_pictures(const AppHandle& app, GtkShell& shell, int count) {
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, app, &shell, count] {
      const std::string filler(10 * 1024, 'x');
      for (int i = 0; i < count; ++i) {
        (void)app.emit_to("main", "state-update", json{{"state", nullptr}, {"seq", i}, {"filler", filler}}.dump());
        most_queued = std::max(most_queued.load(), shell.queued_events());
      }
      pictures_done = true;
    });
  }

  void join() {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

 private:
  static void open_panel(AppHandle& app, const json& args, const Reply& reply) {
    bool on_top = args.value("alwaysOnTop", false);
    if (app.has_window("detached-panel")) {
      auto done = app.reveal("detached-panel", on_top);
      return done ? reply(true, "null") : reply(false, done.error());
    }
    WindowSpec spec = detached_panel();
    spec.always_on_top = on_top;
    if (auto made = app.create_window(spec); !made) return reply(false, made.error());
    app.on_close_requested("detached-panel", [app] {
      (void)app.hide("detached-panel");
      (void)app.emit_all("detached-panel-closed", "null");
      return true;
    });
    reply(true, "null");
  }

  std::mutex mu_;
  std::vector<std::thread> workers_;

 public:
  std::atomic<int> late_started{0};
  std::atomic<int> late_answered{0};
  std::atomic<std::size_t> most_queued{0};
  std::atomic<bool> pictures_done{false};
};

// One check of the run. `start` runs once; `check` is polled until it says yes or no, or the
// step times out. A check that needs the page's view of things evaluates `script` in a window
// first and is handed its JSON result.
struct Step {
  std::string name{};
  std::function<void()> start = [] {};
  std::function<std::optional<bool>()> check{};
  std::string script_window{};  // with `script`: polled through the page
  std::string script{};
  std::function<bool(const json&)> page_check{};
  std::chrono::milliseconds settle{0};  // wait at least this long before checking
  std::chrono::seconds timeout{20};
};

class Smoke {
 public:
  Smoke(GtkShell& shell, std::optional<std::string> screenshot)
      : shell_(shell), app_(shell.handle()), screenshot_(std::move(screenshot)) {}

  void begin(std::vector<Step> steps) {
    steps_ = std::move(steps);
    g_timeout_add(50, tick, this);
    g_timeout_add_seconds(240, watchdog, this);
  }

  bool reached_end = false;  // the last step, closing the main window, has begun

  int passed() const { return passed_; }
  bool failed() const { return failed_; }
  bool finished() const { return current_ == steps_.size(); }

  // Null until the loop has made the window.
  ShellWindow* window_if_made(const std::string& label) { return shell_.find_window(label); }

  ShellWindow& window(const std::string& label) {
    ShellWindow* w = shell_.find_window(label);
    if (w == nullptr) throw std::runtime_error("no window " + label);
    return *w;
  }

  // Runs `body` as an async function in the window's page; the result arrives as JSON text.
  void evaluate(const std::string& label, const std::string& body) {
    ShellWindow* w = shell_.find_window(label);
    if (w == nullptr) {
      page_result_ = std::string("\"no window\"");
      return;
    }
    page_result_.reset();
    eval_pending_ = true;
    webkit_web_view_call_async_javascript_function(w->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, evaluated, this);
  }

  void save_screenshot() {
    if (!screenshot_) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    if (shot == nullptr || !gdk_pixbuf_save(shot, screenshot_->c_str(), "png", &error, nullptr)) {
      say("# screenshot failed: " + std::string(error != nullptr ? error->message : "no image"));
    } else {
      say("# screenshot saved to " + *screenshot_);
    }
    if (error != nullptr) g_error_free(error);
    if (shot != nullptr) g_object_unref(shot);
  }

 private:
  static void evaluated(GObject* view, GAsyncResult* result, gpointer self) {
    auto* smoke = static_cast<Smoke*>(self);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::string text;
    if (value != nullptr) {
      char* j = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
      text = j != nullptr ? j : "null";
      g_free(j);
      g_object_unref(value);
    } else {
      text = json("script failed: " + std::string(error != nullptr ? error->message : "?")).dump();
    }
    if (error != nullptr) g_error_free(error);
    smoke->page_result_ = text;
    smoke->eval_pending_ = false;
  }

  static gboolean tick(gpointer self) {
    auto* smoke = static_cast<Smoke*>(self);
    try {
      return smoke->advance() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (const std::exception& e) {
      smoke->fail(e.what());
      return G_SOURCE_REMOVE;
    }
  }

  static gboolean watchdog(gpointer self) {
    auto* smoke = static_cast<Smoke*>(self);
    if (!smoke->finished()) smoke->fail("the run took too long");
    return G_SOURCE_REMOVE;
  }

  // False once there is nothing more to do.
  bool advance() {
    if (failed_ || finished()) return false;
    Step& step = steps_[current_];
    auto now = Clock::now();
    if (!started_) {
      started_ = true;
      started_at_ = now;
      page_result_.reset();
      eval_pending_ = false;
      step.start();
    }
    if (now - started_at_ < step.settle) return true;
    std::optional<bool> verdict;
    if (step.check) verdict = step.check();
    if (!step.script.empty() && verdict.value_or(true)) {
      verdict.reset();
      if (page_result_ && !eval_pending_) {
        json seen = json::parse(*page_result_, nullptr, false);
        last_seen_ = *page_result_;
        if (step.page_check(seen)) verdict = true;
        page_result_.reset();
      }
      if (!verdict && !eval_pending_) evaluate(step.script_window, step.script);
    }
    if (verdict == true) {
      say("ok - " + step.name);
      ++passed_;
      ++current_;
      started_ = false;
      last_seen_.clear();
      return !finished();
    }
    if (verdict == false || now - started_at_ > step.timeout) {
      fail(step.name + (last_seen_.empty() ? std::string() : " (page said " + last_seen_ + ")"));
      return false;
    }
    return true;
  }

  void fail(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    say("not ok - " + what);
    app_.exit(1);
  }

  GtkShell& shell_;
  AppHandle app_;
  std::optional<std::string> screenshot_;
  std::vector<Step> steps_;
  std::size_t current_ = 0;
  bool started_ = false;
  Clock::time_point started_at_;
  std::optional<std::string> page_result_;
  bool eval_pending_ = false;
  std::string last_seen_;
  int passed_ = 0;
  bool failed_ = false;
};

// Ends the page's web process as each of its next `left` loads is committed: a page that dies
// while it loads, every time, as one that crashes its process at start-up does.
struct KillAtLoad {
  int left = 0;
  int starts = 0;  // loads begun since the hook was set
};

void kill_at_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* k = static_cast<KillAtLoad*>(data);
  if (event == WEBKIT_LOAD_STARTED) ++k->starts;
  if (event != WEBKIT_LOAD_COMMITTED || k->left == 0) return;
  --k->left;
  webkit_web_view_terminate_web_process(view);
}

// The texts of the labels and buttons the window shows in place of a web view, in order.
std::vector<std::string> native_texts(GtkWidget* widget) {
  std::vector<std::string> out;
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    out.push_back(std::string("[") + (label != nullptr ? label : "") + "]");
  } else if (GTK_IS_LABEL(widget)) {
    out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  } else if (GTK_IS_CONTAINER(widget) && !WEBKIT_IS_WEB_VIEW(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) {
      auto inner = native_texts(GTK_WIDGET(c->data));
      out.insert(out.end(), inner.begin(), inner.end());
    }
    g_list_free(children);
  }
  return out;
}

// What a window shows once it has given up on its page.
const std::vector<std::string> kGivenUpTexts = {
    "The view crashed while loading, three times in a row, and was not loaded again.", "[Reload]"};

// The window's button of that label, or null.
GtkWidget* find_button(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    return text != nullptr && label == text ? widget : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget) || WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_button(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

std::vector<Step> smoke_steps(Smoke& s, GtkShell& shell, AppHandle app, Commands& commands) {
  const std::string post = "const post = (m) => window.webkit.messageHandlers.corvex.postMessage(m);\n";
  std::vector<Step> steps;

  steps.push_back({.name = "the main page loads and titles its window from get_version",
                   .check = [&s]() -> std::optional<bool> {
                     if (s.window("main").title() == kMainTitle) return true;
                     return std::nullopt;
                   },
                   .timeout = std::chrono::seconds(60)});

  // The policy arrives as a response header of the app's scheme (read back through fetch) and
  // is enforced: a script element added at run time does not run.
  steps.push_back({.name = "pages come with the content security policy, which blocks inline scripts",
                   .script_window = "main",
                   .script = "const served = await fetch('index.html');\n"
                             "const el = document.createElement('script');\n"
                             "el.textContent = 'window.__inlineRan = true';\n"
                             "document.head.appendChild(el);\n"
                             "return [served.headers.get('Content-Security-Policy'),\n"
                             "        window.__inlineRan === true ? 'ran' : 'blocked'];",
                   .page_check = [](const json& r) {
                     return r == json::array({std::string(kContentSecurityPolicy), "blocked"});
                   }});

  steps.push_back({.name = "events reach the page with their payload text intact; bad names are refused",
                   .start =
                       [&s, app] {
                         s.evaluate("main",
                                    "window.__smokeSeen = [];\n"
                                    "const deliver = window.__corvexDispatch;\n"
                                    "window.__corvexDispatch = (n, p) => { window.__smokeSeen.push([n, p]); "
                                    "return deliver(n, p); };\n"
                                    "return true;");
                         // Queued behind the script above, so the recorder is in place first.
                         (void)app.emit_to("main", "smoke:check", kAwkwardPayload);
                         (void)app.emit_all("smoke:check", "null");
                         if (app.emit_all("smoke check", "null")) throw std::runtime_error("bad event name sent");
                       },
                   .script_window = "main",
                   .script = "return window.__smokeSeen.filter((e) => e[0] === 'smoke:check').map((e) => e[1]);",
                   .page_check = [](const json& r) { return r == json::array({kAwkwardPayload, "null"}); }});

  steps.push_back({.name = "resizing the window reaches the page, which saves its geometry through the bridge",
                   .start = [&s] { s.window("main").set_size(1200, 700); },
                   .script_window = "main",
                   .script = "return JSON.parse(localStorage.getItem('corvex2-window-geo') || 'null');",
                   .page_check =
                       [](const json& r) {
                         return r.is_object() && r.value("width", 0) == 1200 && r.value("height", 0) == 700;
                       }});

  steps.push_back({.name = "a page command opens the panel, which shares the main window's local storage",
                   .start = [&s, post] {
                     s.evaluate("main", post + "return await post({cmd: 'open_detached_panel', "
                                               "args: {alwaysOnTop: false}});");
                   },
                   .check = [&s]() -> std::optional<bool> {
                     ShellWindow* p = s.window_if_made("detached-panel");
                     if (p == nullptr || !p->visible() || p->pages_loaded() != 1) return std::nullopt;
                     return p->title() == "Positions & Orders";
                   },
                   .script_window = "detached-panel",
                   .script = "window.__smokeMarker = 'kept';\n"
                             "return JSON.parse(localStorage.getItem('corvex2-window-geo') || 'null');",
                   .page_check = [](const json& r) { return r.is_object() && r.value("width", 0) == 1200; }});

  steps.push_back({.name = "the panel's close button hides it and every window hears of it",
                   .start = [&s] { s.window("detached-panel").request_close(); },
                   .check = [&s]() -> std::optional<bool> {
                     if (s.window("detached-panel").visible()) return std::nullopt;
                     return true;
                   },
                   .script_window = "main",
                   .script = "return window.__smokeSeen.filter((e) => e[0] === 'detached-panel-closed');",
                   .page_check =
                       [](const json& r) { return r == json::array({json::array({"detached-panel-closed", "null"})}); }});

  steps.push_back({.name = "opening the panel again shows the same page, still loaded",
                   .start = [&s, post] {
                     s.evaluate("main", post + "return await post({cmd: 'open_detached_panel', "
                                               "args: {alwaysOnTop: true}});");
                   },
                   .check = [&s]() -> std::optional<bool> {
                     ShellWindow& p = s.window("detached-panel");
                     if (!p.visible()) return std::nullopt;
                     return p.pages_loaded() == 1;
                   },
                   .script_window = "detached-panel",
                   .script = "return window.__smokeMarker ?? null;",
                   .page_check = [](const json& r) { return r == "kept"; },
                   .settle = std::chrono::milliseconds(300)});

  json answers = json::array({
      R"({"ok":"from a worker"})",
      json{{"err", std::string(kDroppedReplyText)}}.dump(),
      R"({"err":"command failed: boom"})",
      R"({"err":"not implemented: get_trading_state"})",
      R"({"err":"malformed bridge message: \"args\" must be an object"})",
      R"({"err":"set_size: \"width\" must be a number from 1 to 32767"})",
      R"({"ok":{"width":1200,"height":700}})",
  });
  steps.push_back({.name = "every page call is answered once: from worker threads, when dropped, when the "
                           "handler throws, and on bad arguments",
                   .start = [&s] { s.save_screenshot(); },
                   .script_window = "main",
                   .script = post +
                             "const results = [];\n"
                             "for (const m of [{cmd: 'worker_echo', args: {text: 'from a worker'}},\n"
                             "                 {cmd: 'never_answered'}, {cmd: 'throws'},\n"
                             "                 {cmd: 'get_trading_state'}, {cmd: 'get_version', args: [1]},\n"
                             "                 {win: 'set_size', args: {width: 0, height: 1}},\n"
                             "                 {win: 'inner_size'}]) results.push(await post(m));\n"
                             "return results;",
                   .page_check = [answers](const json& r) { return r == answers; }});

  steps.push_back({.name = "events emitted by several threads at once all arrive, each thread's in its order",
                   .start = [&commands, app] { commands.emit_from_threads(app, 4, 100); },
                   .script_window = "main",
                   .script = "return window.__smokeSeen.filter((e) => e[0] === 'smoke:burst')"
                             ".map((e) => JSON.parse(e[1]));",
                   .page_check = [](const json& r) {
                     if (!r.is_array() || r.size() != 400) return false;
                     std::vector<int> next(4, 0);
                     for (const auto& e : r) {
                       if (e.at(1).get<int>() != next.at(e.at(0).get<std::size_t>())++) return false;
                     }
                     return true;
                   }});

  // The page is kept busy for a while as a slow machine would keep it, while the pictures pour in:
  // the shell holds a bounded number of events for it, and the page ends on the last picture, the
  // ones it gets in the order they were sent.
  constexpr int kPictures = 20000;
  steps.push_back({.name = "a page that falls behind gets the latest picture, and the shell's queue stays bounded",
                   .start =
                       [&s, &shell, &commands, app] {
                         s.evaluate("main", "const t = Date.now(); while (Date.now() - t < 1500) {} return true;");
                         commands.emit_pictures(app, shell, kPictures);
                       },
                   .check = [&commands]() -> std::optional<bool> {
                     if (!commands.pictures_done) return std::nullopt;
                     return commands.most_queued <= 2 * static_cast<std::size_t>(ShellWindow::kCallsInFlight);
                   },
                   .script_window = "main",
                   .script = "return window.__smokeSeen.filter((e) => e[0] === 'state-update')"
                             ".map((e) => JSON.parse(e[1]).seq);",
                   .page_check = [](const json& r) {
                     if (!r.is_array() || r.empty() || r.back() != kPictures - 1) return false;
                     for (std::size_t i = 1; i < r.size(); ++i)
                       if (r[i].get<int>() <= r[i - 1].get<int>()) return false;
                     say("# the page took " + std::to_string(r.size()) + " of " + std::to_string(kPictures) + " pictures");
                     return true;
                   },
                   .timeout = std::chrono::seconds(60)});

  WindowSpec scratch{.label = "scratch", .page = "index.html?view=locator", .title = "Scratch", .width = 500,
                     .height = 200};
  steps.push_back({.name = "a window opened from another thread shows its page",
                   .start =
                       [app, scratch] {
                         std::expected<void, std::string> made;
                         std::thread opener([&made, app, scratch] { made = app.create_window(scratch); });
                         opener.join();
                         if (!made) throw std::runtime_error("scratch window refused: " + made.error());
                         if (!app.has_window("scratch")) throw std::runtime_error("label not taken at once");
                         if (app.create_window(scratch)) throw std::runtime_error("label taken twice");
                       },
                   .check = [&s]() -> std::optional<bool> {
                     ShellWindow* w = s.window_if_made("scratch");
                     if (w != nullptr && w->pages_loaded() == 1) return true;
                     return std::nullopt;
                   }});

  steps.push_back({.name = "a command is in flight from the scratch window",
                   .start = [&s, post] {
                     s.evaluate("scratch", post + "post({cmd: 'worker_echo', args: {text: 'late', delayMs: 600}});\n"
                                                  "return true;");
                   },
                   .check = [&commands]() -> std::optional<bool> {
                     if (commands.late_started == 1) return true;
                     return std::nullopt;
                   }});

  steps.push_back({.name = "closing that window first leaves its late answer and later events harmless",
                   .start =
                       [&s, app] {
                         s.window("scratch").request_close();
                         std::thread late([app] {
                           (void)app.emit_to("scratch", "smoke:late", "null");
                           (void)app.emit_all("smoke:late", "null");
                           (void)app.set_title("scratch", "gone");
                         });
                         late.join();
                       },
                   .check = [&commands, app]() -> std::optional<bool> {
                     if (commands.late_answered == 0) return std::nullopt;
                     return !app.has_window("scratch");
                   },
                   .settle = std::chrono::milliseconds(300)});

  // The page's web process ends while the program goes on: the shell loads the page again and
  // hands it what it was last told, the book sent while it was gone and the tape's last prints
  // included. (The program's own test kills the process from outside; here the same signal comes
  // from WebKit's call.)
  steps.push_back(
      {.name = "a page whose web process ends is loaded again and shows the current state",
       .start =
           [&s, app] {
             (void)app.emit_all("connection-status", R"({"connected":true,"account":"ACC-1","status":"dxTrade: Connected"})");
             (void)app.emit_to("main", "l2-connection-status",
                               R"({"connected":true,"symbol":"ACME","protocol":"quic","level":"l2"})");
             (void)app.emit_to("main", "trades-batch", R"([{"time":"09:30:00.000","price":10.01,"size":100,"exchange":"Q"}])");
             webkit_web_view_terminate_web_process(s.window("main").web_view());
           },
       .check = [&s, app]() -> std::optional<bool> {
         ShellWindow& m = s.window("main");
         if (m.pages_lost() != 1) return std::nullopt;
         static bool sent = false;
         if (!sent) {
           sent = true;
           (void)app.emit_to("main", "depth-update",
                             R"({"bids":[{"price":10.0,"total_size":300,"exchanges":[["Q",300]]}],)"
                             R"("asks":[{"price":10.02,"total_size":200,"exchanges":[["N",200]]}],)"
                             R"("best_bid":10.0,"best_ask":10.02,"spread":0.02,"update_count":7})");
         }
         if (m.pages_loaded() < 2) return std::nullopt;
         return m.pages_loaded() == 2;
       },
       .script_window = "main",
       .script = "const text = (q) => document.querySelector(q)?.textContent ?? null;\n"
                 "return [text('.broker-status'), document.querySelector('.symbol-input')?.placeholder ?? null,\n"
                 "        [...document.querySelectorAll('.book tbody tr td')].map((c) => c.textContent),\n"
                 "        document.querySelectorAll('.tape tbody tr').length];",
       .page_check =
           [](const json& r) {
             return r == json::array({"dxTrade: Connected", "ACME",
                                      json::array({"300", "NASDAQ", "10.00", "10.02", "NYSE", "200"}), 1});
           },
       .timeout = std::chrono::seconds(60)});

  // Dying again within seconds of the reload (a page that crashes as it loads) waits before the
  // next load instead of spinning, and the page still comes back with the state.
  auto killed_again = std::make_shared<Clock::time_point>();
  steps.push_back(
      {.name = "a page that dies again soon after is loaded again after a pause",
       .start =
           [&s, killed_again] {
             *killed_again = Clock::now();
             webkit_web_view_terminate_web_process(s.window("main").web_view());
           },
       .check = [&s, killed_again]() -> std::optional<bool> {
         ShellWindow& m = s.window("main");
         if (m.pages_lost() != 2 || m.pages_loaded() < 3) return std::nullopt;
         return Clock::now() - *killed_again >= std::chrono::milliseconds(900);
       },
       .script_window = "main",
       .script = "return document.querySelector('.broker-status')?.textContent ?? null;",
       .page_check = [](const json& r) { return r == "dxTrade: Connected"; },
       .timeout = std::chrono::seconds(60)});

  // A page whose web process dies while it loads, three loads in a row, is not loaded again: the
  // window shows its own message with a Reload button, and no further load starts by itself.
  auto killer = std::make_shared<KillAtLoad>();
  auto given_up = std::make_shared<std::optional<Clock::time_point>>();
  auto lost_before = std::make_shared<int>(0);
  auto loaded_before = std::make_shared<int>(0);
  steps.push_back(
      {.name = "a page that dies while loading three times in a row is given up with a message and a Reload button",
       .start =
           [&s, killer, lost_before, loaded_before] {
             ShellWindow& m = s.window("main");
             *lost_before = m.pages_lost();
             *loaded_before = m.pages_loaded();
             killer->left = 3;
             g_signal_connect(m.web_view(), "load-changed", G_CALLBACK(kill_at_commit), killer.get());
             webkit_web_view_reload(m.web_view());
           },
       .check = [&s, killer, given_up, lost_before, loaded_before]() -> std::optional<bool> {
         ShellWindow& m = s.window("main");
         if (m.pages_lost() < *lost_before + 3 || !m.crash_message_shown()) return std::nullopt;
         if (!*given_up) {
           *given_up = Clock::now();
           killer->starts = 0;
         }
         // Every one of the three died before its load finished, and none is started after them
         // for longer than a fourth load's pause would be (a page that keeps dying waits twice as
         // long each time: a few seconds by now).
         if (killer->starts > 0 || m.pages_lost() != *lost_before + 3 || m.pages_loaded() != *loaded_before)
           return false;
         if (Clock::now() - **given_up < std::chrono::seconds(10)) return std::nullopt;
         return native_texts(GTK_WIDGET(m.gtk_window())) == kGivenUpTexts;
       },
       .timeout = std::chrono::seconds(60)});

  // Its Reload button loads the page again, which comes back with the state it was last told.
  steps.push_back(
      {.name = "the message's Reload button loads the page again with the current state",
       .start =
           [&s] {
             GtkWidget* button = find_button(GTK_WIDGET(s.window("main").gtk_window()), "Reload");
             if (button == nullptr) throw std::runtime_error("no Reload button");
             gtk_button_clicked(GTK_BUTTON(button));
           },
       .check = [&s, loaded_before]() -> std::optional<bool> {
         ShellWindow& m = s.window("main");
         if (m.crash_message_shown() || m.pages_loaded() <= *loaded_before) return std::nullopt;
         return true;
       },
       .script_window = "main",
       .script = "return document.querySelector('.broker-status')?.textContent ?? null;",
       .page_check = [](const json& r) { return r == "dxTrade: Connected"; },
       .timeout = std::chrono::seconds(60)});

  // A page whose script throws while it is built leaves its process running and sends no word
  // that it started: three such loads in a row are given up as well, with nothing but the load's
  // end to tell, and none starts after them.
  auto counter = std::make_shared<KillAtLoad>();
  auto thrown_up = std::make_shared<std::optional<Clock::time_point>>();
  auto started_before = std::make_shared<int>(0);
  steps.push_back(
      {.name = "a page that throws while it starts three loads in a row is given up with the message",
       .start =
           [&s, counter, lost_before, started_before] {
             ShellWindow& m = s.window("main");
             *lost_before = m.pages_lost();
             *started_before = m.pages_started();
             WebKitUserScript* broken = webkit_user_script_new(
                 "Element.prototype.replaceChildren = function () { throw new Error('broken while starting'); };",
                 WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
             webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(m.web_view()), broken);
             webkit_user_script_unref(broken);
             g_signal_connect(m.web_view(), "load-changed", G_CALLBACK(kill_at_commit), counter.get());
             webkit_web_view_reload(m.web_view());
           },
       .check = [&s, counter, thrown_up, lost_before, started_before]() -> std::optional<bool> {
         ShellWindow& m = s.window("main");
         if (!m.crash_message_shown()) return std::nullopt;
         if (!*thrown_up) {
           *thrown_up = Clock::now();
           if (counter->starts != 3) return false;
           counter->starts = 0;
         }
         if (m.pages_lost() != *lost_before || m.pages_started() != *started_before || counter->starts > 0)
           return false;
         // A fourth load would have begun by now: the pauses before the third and a fourth are
         // 2 and 4 seconds.
         if (Clock::now() - **thrown_up < std::chrono::seconds(6)) return std::nullopt;
         return native_texts(GTK_WIDGET(m.gtk_window())) == kGivenUpTexts;
       },
       .timeout = std::chrono::seconds(90)});

  steps.push_back(
      {.name = "once the page is whole again, Reload brings it back running",
       .start =
           [&s] {
             ShellWindow& m = s.window("main");
             webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(m.web_view()));
             GtkWidget* button = find_button(GTK_WIDGET(m.gtk_window()), "Reload");
             if (button == nullptr) throw std::runtime_error("no Reload button");
             gtk_button_clicked(GTK_BUTTON(button));
           },
       .check = [&s, counter, started_before]() -> std::optional<bool> {
         ShellWindow& m = s.window("main");
         if (m.crash_message_shown() || m.pages_started() == *started_before) return std::nullopt;
         return m.pages_started() == *started_before + 1 && counter->starts == 1;
       },
       .script_window = "main",
       .script = "return [document.querySelector('.broker-status')?.textContent ?? null,\n"
                 "        document.documentElement.dataset.view ?? null];",
       .page_check = [](const json& r) { return r == json::array({"dxTrade: Connected", "main"}); },
       .timeout = std::chrono::seconds(60)});

  // about:blank rather than a web address, so that even a broken refusal sends nothing out;
  // WebKit has no rule of its own against it, so only the shell's refusal keeps the page.
  steps.push_back({.name = "navigation away from the application is refused",
                   .start = [&s] { s.evaluate("main", "location.href = 'about:blank'; return true;"); },
                   .check = [&s]() -> std::optional<bool> {
                     ShellWindow& m = s.window("main");
                     return m.uri().starts_with(std::string(kAppOrigin) + "/") && m.title() == kMainTitle;
                   },
                   .settle = std::chrono::milliseconds(800)});

  steps.push_back({.name = "the main window's close button ends the loop",
                   .start = [&s] {
                     s.reached_end = true;
                     s.window("main").request_close();
                   },
                   .check = []() -> std::optional<bool> { return std::nullopt; },
                   .timeout = std::chrono::seconds(10)});
  return steps;
}

}  // namespace
}  // namespace corvex::shell

int main(int argc, char** argv) {
  using namespace corvex::shell;
  std::optional<std::string> screenshot;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--screenshot FILE.png]\n", argv[0]);
      return 2;
    }
  }

  // Local storage goes to a folder of this run only, which also shows that it is kept on disk.
  char data_home[] = "/tmp/corvex-shell-smoke-XXXXXX";
  if (mkdtemp(data_home) == nullptr) return 2;
  setenv("XDG_DATA_HOME", data_home, 1);

  // A page that never says it started is given up on sooner than in the program, not to make the
  // run long; a page that is whole says so before its load has even finished.
  ShellWindow::set_start_bound(std::chrono::milliseconds(3000));

  Commands commands;
  std::optional<AppHandle> kept;
  std::unique_ptr<Smoke> smoke;
  WindowSpec main_window{.label = "main", .page = "index.html", .title = "corvex2", .width = 1400, .height = 800,
                         .min_width = 800, .min_height = 400};
  int code = run_gtk_shell(
      main_window,
      [&commands](AppHandle& app, std::string name, nlohmann::json args, Reply reply) {
        commands.handle(app, name, args, reply);
      },
      [&kept](AppHandle& app) {
        kept = app;
        app.on_close_requested("main", [app] {
          app.exit(0);
          return false;
        });
      },
      [&](GtkShell& shell) {
        smoke = std::make_unique<Smoke>(shell, screenshot);
        smoke->begin(smoke_steps(*smoke, shell, shell.handle(), commands));
      });
  commands.join();

  int passed = smoke ? smoke->passed() : 0;
  int failed = smoke && !smoke->failed() ? 0 : 1;
  auto check = [&](bool ok, const std::string& what) {
    say((ok ? "ok - " : "not ok - ") + what);
    ok ? ++passed : ++failed;
  };
  check(code == 0 && smoke && smoke->reached_end && !smoke->failed(),
        "closing the main window ended the shell with exit code 0 (got " + std::to_string(code) + ")");
  check(kept && !kept->emit_all("state-update", "null") && !kept->has_window("main"),
        "a handle kept past the end of the shell is harmless");
  check(std::filesystem::is_directory(std::filesystem::path(data_home) / "corvex2" / "webview"),
        "the pages' storage folder is under XDG_DATA_HOME");
  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
  say("shell smoke: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
  return failed == 0 ? 0 : 1;
}
