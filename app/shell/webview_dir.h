#pragma once
// Where the web views keep their local storage: one folder for all windows, kept across runs.
#include <filesystem>
#include <functional>
#include <optional>

namespace corvex::shell {

using EnvLookup = std::function<const char*(const char* name)>;

// $XDG_DATA_HOME/corvex2/webview, else $HOME/.local/share/corvex2/webview. Only absolute
// values count, as the base-directory convention says; with neither there is no folder and the
// pages keep their storage for the run only.
std::optional<std::filesystem::path> webview_data_dir(const EnvLookup& env);

}  // namespace corvex::shell
