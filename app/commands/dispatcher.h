#pragma once
// The command dispatcher: recognises the user interface's 41 commands, runs the few that only
// touch windows or return a constant at once, and starts every other one as a task on the runtime.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/command.h"
#include "app/shell/app_handle.h"

namespace corvex {

// The command names in registration order.
std::span<const std::string_view> command_names();

// Answers the call through `reply` exactly once and returns true when `name` is a command (names
// match byte for byte); returns false and leaves `reply` alone otherwise. `args` is absent when the
// call carried raw bytes. Arguments read from text come with the keys the text repeated, so that
// an argument given twice fails the call.
bool dispatch_command(CommandContext ctx, std::string name, std::optional<nlohmann::json> args, shell::Reply reply);
bool dispatch_command(CommandContext ctx, std::string name, json::ParsedJson args, shell::Reply reply);

// The shell's handler: dispatches, and answers "Command {} not found" for anything else. A page's
// arguments are built from a script value, whose object keys cannot repeat.
void handle_command(const std::shared_ptr<SharedAppState>& state, shell::AppHandle& app, std::string name,
                    nlohmann::json args, shell::Reply reply);
void handle_command(const std::shared_ptr<SharedAppState>& state, shell::AppHandle& app, std::string name,
                    json::ParsedJson args, shell::Reply reply);

}  // namespace corvex
