#pragma once
// The command bodies, grouped by what they work on. Each takes its arguments from the call first;
// an argument that cannot be taken ends the call before the body runs.
#include <expected>
#include <string>

#include "app/commands/command.h"
#include "app/config/app_config.h"
#include "app/shell/app_handle.h"

namespace corvex::commands {

// Trading (broker) commands.
boost::asio::awaitable<CommandOutcome> connect_broker(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> disconnect_broker(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> switch_account(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_trading_state(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> place_order(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> cancel_order(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> close_position(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> close_symbol_position(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> search_symbol(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> subscribe_quotes(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> refresh(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_short_locate_destinations(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_short_locate_requests(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> request_short_locate(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> accept_short_locate(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> decline_short_locate(CommandContext ctx, CommandArgs args);

// Orders log, hotkeys, page diagnostics.
boost::asio::awaitable<CommandOutcome> get_hotkeys(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_session_orders(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> diag_log(CommandContext ctx, CommandArgs args);

// Market-depth commands.
boost::asio::awaitable<CommandOutcome> connect_l1(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> connect_l2(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> disconnect_l2(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> set_l2_depth(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> toggle_depth_off(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> toggle_depth_on(CommandContext ctx, CommandArgs args);

// Settings.
// Tells every window, in "config-notice", what was kept aside of the user's own settings file (in
// the trader's words); nothing when nothing was, so that an earlier word stands.
void tell_config_kept(const shell::AppHandle& app, const std::optional<std::string>& kept);
// Every save of the configuration goes through here: it writes the file and tells every window, in
// "config-notice", what it kept aside of the user's own (a version edited by hand outside the
// program); a save that keeps nothing leaves the last word standing.
std::expected<void, std::string> save_config_telling(const shell::AppHandle& app, const Corvex2Config& config);
boost::asio::awaitable<CommandOutcome> get_config(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> save_config(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_l2_settings(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> save_l2_settings(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> save_theme(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_ui_settings(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> get_order_settings(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> save_order_settings(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> save_hotkeys(CommandContext ctx, CommandArgs args);

// Symbol and window.
boost::asio::awaitable<CommandOutcome> connect_symbol(CommandContext ctx, CommandArgs args);
boost::asio::awaitable<CommandOutcome> close_window(CommandContext ctx, CommandArgs args);

// Inline: constant and panel windows.
CommandOutcome get_version(CommandContext& ctx, const CommandArgs& args);
CommandOutcome open_detached_panel(CommandContext& ctx, const CommandArgs& args);
CommandOutcome close_detached_panel(CommandContext& ctx, const CommandArgs& args);
CommandOutcome open_locator_panel(CommandContext& ctx, const CommandArgs& args);
CommandOutcome close_locator_panel(CommandContext& ctx, const CommandArgs& args);

// Runs `fn` on the blocking pool; a call that throws becomes "Task join error: {}". Pass a named
// callable: g++ 12 destroys a capturing lambda built inside the co_await expression twice.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>> run_blocking(F&& fn);

// The program's one exit, for every way to end it: the main window's close, close_window, the end
// signals, the end of the headless driver's input. The first request starts it on a thread of its
// own and returns at once, so that the caller (the GUI thread, a signal's watcher) is never held by
// it; every later request joins the one running and starts nothing. The exit has the broker
// stream hand over what it holds and the order-log writer write it out (bounded), tells the shell
// to end with `code`, then runs the state's `after_exit` with that code.
void request_exit(const CommandContext& ctx, int code);

// Waits at most `limit` until the exit has run; true when it has.
bool wait_for_exit(const SharedAppState& state, std::chrono::milliseconds limit);

}  // namespace corvex::commands

#include "app/commands/run_blocking.h"
