// The main window's symbol and window commands, and the panel windows.
#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/commands/bodies.h"
#include "app/events/emit.h"
#include "app/l2/session.h"
#include "app/text/normalize.h"
#include "core/diag/logger.h"

namespace corvex::commands {

using boost::asio::awaitable;

awaitable<CommandOutcome> connect_symbol(CommandContext ctx, CommandArgs args) {
  auto raw = args.text("symbol");
  if (!raw) co_return failure(raw.error());
  std::string symbol = normalize_symbol(*raw);
  if (symbol.empty()) co_return failure("Symbol cannot be empty");
  {
    auto depth = co_await ctx.state->current_depth.lock();
    *depth = session_depth(*depth);
  }
  // A start that fails leaves the symbol active and tells the windows itself, with its reason, before
  // any later start can speak: the command still answers null, and the quotes below still follow.
  auto started = co_await start_l2_session(ctx, symbol);
  if (!started) {
    target_logger("corvex2::config_cmds")
        ->warn("L2 connection failed for {}: {} \u2014 continuing with broker only", symbol, started.error());
  }
  bool broker_connected = false;
  {
    auto c = co_await ctx.state->broker_connected.lock();
    broker_connected = *c;
  }
  if (broker_connected) {
    std::shared_ptr<Broker> broker;
    {
      auto b = co_await ctx.state->broker_session.lock();
      broker = *b;
    }
    if (broker) {
      // The outcome does not matter here: quotes are a convenience on top of the depth session.
      std::vector<std::string> symbols{symbol};
      auto subscribe = [broker, symbols] { return broker->subscribe_quotes(symbols).has_value(); };
      (void)co_await run_blocking(std::move(subscribe));
    }
  }
  co_return null_result();
}

void request_exit(const CommandContext& ctx, int code) {
  if (ctx.state->exiting.exchange(true)) return;  // the one running is the exit
  std::thread([ctx, code] {
    // Queued order updates must reach the disk before the process ends.
    close_order_log(*ctx.state, ctx.state->order_log_exit_limit);
    ctx.app.exit(code);
    ctx.state->exit_ran.set_value();
    if (ctx.state->after_exit) ctx.state->after_exit(code);
  }).detach();
}

bool wait_for_exit(const SharedAppState& state, std::chrono::milliseconds limit) {
  return state.exited.wait_for(limit) == std::future_status::ready;
}

awaitable<CommandOutcome> close_window(CommandContext ctx, CommandArgs) {
  request_exit(ctx, 0);
  // Answered once the exit has run (its wait for the order log is bounded); the answer may never
  // reach the page, which ends with the program. The wait blocks: it stays off the runtime.
  const auto limit = ctx.state->order_log_exit_limit + std::chrono::seconds(1);
  auto wait = [state = ctx.state, limit] { return wait_for_exit(*state, limit); };
  (void)co_await run_blocking(std::move(wait));
  co_return null_result();
}

CommandOutcome get_version(CommandContext&, const CommandArgs&) {
  std::string text;
  json::append_string(text, kBuildVersion);
  return text;
}

namespace {

struct PanelSpec {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width, height, min_width, min_height;
  std::string_view closed_event;
};

constexpr PanelSpec kDetached{"detached-panel", "index.html?view=detached", "Positions & Orders", 420, 600, 300,
                              200, "detached-panel-closed"};
constexpr PanelSpec kLocator{"locator-panel", "index.html?view=locator", "Short Locates", 700, 260, 500, 180,
                             "locator-panel-closed"};

CommandOutcome open_panel(CommandContext& ctx, const CommandArgs& args, const PanelSpec& p) {
  auto on_top = args.boolean("alwaysOnTop");
  if (!on_top) return failure(on_top.error());
  if (ctx.app.has_window(p.label)) {
    // The first operation the shell cannot carry out ends the call with its text.
    if (auto shown = ctx.app.reveal(p.label, *on_top); !shown) return failure(shown.error());
    return null_result();
  }
  shell::WindowSpec spec;
  spec.label = p.label;
  spec.page = p.page;
  spec.title = p.title;
  spec.width = p.width;
  spec.height = p.height;
  spec.min_width = p.min_width;
  spec.min_height = p.min_height;
  spec.resizable = true;
  spec.always_on_top = *on_top;
  auto created = ctx.app.create_window(spec);
  if (!created) return failure(created.error());
  // The close button only hides the panel: its page stays loaded and keeps receiving events.
  shell::AppHandle app = ctx.app;
  std::string label(p.label), event(p.closed_event);
  ctx.app.on_close_requested(label, [app, label, event] {
    (void)app.hide(label);  // best effort: the event goes out whatever became of the window
    (void)emit_null_event(app, event);
    return true;
  });
  return null_result();
}

CommandOutcome close_panel(CommandContext& ctx, const PanelSpec& p) {
  if (!ctx.app.has_window(p.label)) return null_result();  // never opened: nothing to do
  if (auto hidden = ctx.app.hide(p.label); !hidden) return failure(hidden.error());
  return null_result();
}

}  // namespace

CommandOutcome open_detached_panel(CommandContext& ctx, const CommandArgs& args) {
  return open_panel(ctx, args, kDetached);
}
CommandOutcome close_detached_panel(CommandContext& ctx, const CommandArgs&) { return close_panel(ctx, kDetached); }
CommandOutcome open_locator_panel(CommandContext& ctx, const CommandArgs& args) {
  return open_panel(ctx, args, kLocator);
}
CommandOutcome close_locator_panel(CommandContext& ctx, const CommandArgs&) { return close_panel(ctx, kLocator); }

}  // namespace corvex::commands
