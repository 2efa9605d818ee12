// The trading commands. Their argument rules hold now; the broker bodies are filled in by the
// trading side, and until then they answer "not implemented: NAME".
#include "app/commands/bodies.h"

namespace corvex::commands {

using boost::asio::awaitable;

namespace {

// Every stub answers with this failure, its text built from whatever args.command() names, so the
// caller sees which command has no body yet rather than a generic error.
CommandOutcome not_implemented(const CommandArgs& args) { return failure("not implemented: " + args.command()); }

// Takes every listed argument in order; the first one that cannot be taken is the answer.
template <class... Checks>
std::optional<std::string> first_bad(Checks&&... checks) {
  // Stays empty unless some check fails; with no checks at all the fold below is false and nothing
  // is reported.
  std::optional<std::string> err;
  (void)((checks ? false : (err = checks.error(), true)) || ...);
  return err;
}

}  // namespace

awaitable<CommandOutcome> connect_broker(CommandContext, CommandArgs args) { co_return not_implemented(args); }
awaitable<CommandOutcome> disconnect_broker(CommandContext, CommandArgs args) { co_return not_implemented(args); }

awaitable<CommandOutcome> switch_account(CommandContext, CommandArgs args) {
  // A missing or malformed accountId answers with its own error ahead of the not-implemented
  // failure.
  if (auto bad = first_bad(args.text("accountId"))) co_return failure(*bad);
  co_return not_implemented(args);
}

// The one command here with a body: it answers {connected, account, state}, where account and
// state are both null while no trading state exists, and account alone is null when the state has
// no current account.
awaitable<CommandOutcome> get_trading_state(CommandContext ctx, CommandArgs) {
  bool connected = false;
  {
    // Copied out in its own scope so this lock is released before trading_state's is taken; the
    // two are never held together.
    auto c = co_await ctx.state->broker_connected.lock();
    connected = *c;
  }
  nlohmann::json result = nlohmann::json::object();
  result["connected"] = connected;
  {
    auto ts = co_await ctx.state->trading_state.lock();
    if (*ts) {
      auto id = (*ts)->current_account_id();
      result["account"] = id ? nlohmann::json(*id) : nlohmann::json(nullptr);
      result["state"] = trading_state_to_value(**ts);
    } else {
      result["account"] = nullptr;
      result["state"] = nullptr;
    }
  }
  co_return value_result(result);
}

awaitable<CommandOutcome> place_order(CommandContext, CommandArgs args) {
  // Checked in this order, so with side missing and quantity also bad the answer is side's error;
  // price and stopPrice go through optional_number while the rest use their required readers.
  if (auto bad = first_bad(args.text("symbol"), args.text("side"), args.text("orderType"), args.number("quantity"),
                           args.optional_number("price"), args.optional_number("stopPrice"), args.text("tif")))
    co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> cancel_order(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("orderChainId"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> close_position(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("positionCode"), args.text("symbol"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> close_symbol_position(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("symbol"), args.number("fraction"), args.optional_number("price")))
    co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> search_symbol(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("query"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> subscribe_quotes(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text_list("symbols"))) co_return failure(*bad);
  co_return not_implemented(args);
}

// Stubs with no arguments to check answer not implemented straight away.
awaitable<CommandOutcome> refresh(CommandContext, CommandArgs args) { co_return not_implemented(args); }
awaitable<CommandOutcome> get_short_locate_destinations(CommandContext, CommandArgs args) {
  co_return not_implemented(args);
}
awaitable<CommandOutcome> get_short_locate_requests(CommandContext, CommandArgs args) {
  co_return not_implemented(args);
}

awaitable<CommandOutcome> request_short_locate(CommandContext, CommandArgs args) {
  // Here quantity is read as an integer, unlike the number place_order reads.
  if (auto bad = first_bad(args.text("symbol"), args.integer("quantity"), args.text("destination")))
    co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> accept_short_locate(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("locateId"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> decline_short_locate(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("locateId"))) co_return failure(*bad);
  co_return not_implemented(args);
}

// Market-depth commands.
awaitable<CommandOutcome> connect_l1(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.text("symbol"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> connect_l2(CommandContext, CommandArgs args) {
  // As in set_l2_depth, depth goes through unsigned_integer.
  if (auto bad = first_bad(args.text("symbol"), args.unsigned_integer("depth"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> disconnect_l2(CommandContext, CommandArgs args) { co_return not_implemented(args); }

awaitable<CommandOutcome> set_l2_depth(CommandContext, CommandArgs args) {
  if (auto bad = first_bad(args.unsigned_integer("depth"))) co_return failure(*bad);
  co_return not_implemented(args);
}

awaitable<CommandOutcome> toggle_depth_off(CommandContext, CommandArgs args) { co_return not_implemented(args); }
awaitable<CommandOutcome> toggle_depth_on(CommandContext, CommandArgs args) { co_return not_implemented(args); }

}  // namespace corvex::commands
