#pragma once
// The per-user base folders of the XDG base-directory convention. A variable counts only when it
// holds an absolute path; otherwise the folder under $HOME applies, and without an absolute $HOME
// there is no folder at all.
#include <filesystem>
#include <optional>

namespace corvex {

// $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<std::filesystem::path> user_config_home();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> user_data_home();

}  // namespace corvex
