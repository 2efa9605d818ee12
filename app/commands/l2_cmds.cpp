// The market-depth commands. Their argument rules hold now; the sessions behind them answer
// "not implemented: NAME" until the market-data sources are wired up.
#include "app/commands/bodies.h"

namespace corvex::commands {

using boost::asio::awaitable;

namespace {
CommandOutcome not_implemented(const CommandArgs& args) { return failure("not implemented: " + args.command()); }
}  // namespace

awaitable<CommandOutcome> connect_l1(CommandContext, CommandArgs args) {
  auto symbol = args.text("symbol");
  if (!symbol) co_return failure(symbol.error());
  co_return not_implemented(args);
}

awaitable<CommandOutcome> connect_l2(CommandContext, CommandArgs args) {
  auto symbol = args.text("symbol");
  if (!symbol) co_return failure(symbol.error());
  auto depth = args.unsigned_integer("depth");
  if (!depth) co_return failure(depth.error());
  co_return not_implemented(args);
}

awaitable<CommandOutcome> disconnect_l2(CommandContext, CommandArgs args) { co_return not_implemented(args); }

awaitable<CommandOutcome> set_l2_depth(CommandContext, CommandArgs args) {
  auto depth = args.unsigned_integer("depth");
  if (!depth) co_return failure(depth.error());
  co_return not_implemented(args);
}

awaitable<CommandOutcome> toggle_depth_off(CommandContext, CommandArgs args) { co_return not_implemented(args); }
awaitable<CommandOutcome> toggle_depth_on(CommandContext, CommandArgs args) { co_return not_implemented(args); }

}  // namespace corvex::commands
