#pragma once
// What every command body receives and returns.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/shell/app_handle.h"
#include "app/state/shared_app_state.h"
#include "core/json/record.h"

namespace corvex {

inline constexpr std::string_view kBuildVersion = "0.1.1370 (dafbd0cd-dirty)";

struct CommandContext {
  std::shared_ptr<SharedAppState> state;
  shell::AppHandle app;
};

// Success carries the result as compact JSON text (records keep their declared key order, which a
// dynamic value would lose); failure carries the text the user interface shows unchanged.
using CommandOutcome = std::expected<std::string, std::string>;

inline CommandOutcome null_result() { return std::string("null"); }
inline CommandOutcome value_result(const nlohmann::json& v) { return json::dump_value(v); }
inline CommandOutcome failure(std::string text) { return std::unexpected(std::move(text)); }

using TaskCommand = boost::asio::awaitable<CommandOutcome> (*)(CommandContext ctx, CommandArgs args);
using InlineCommand = CommandOutcome (*)(CommandContext& ctx, const CommandArgs& args);

}  // namespace corvex
