/*
 * Builds the web views' storage folder from an injected environment lookup: the XDG_DATA_HOME
 * base, else HOME with .local/share added, then corvex2/webview under it.
 */
#include "app/shell/webview_dir.h"

#include <string_view>

namespace corvex::shell {

namespace {

std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  // Unset, empty and (below) relative values all count as absent, sending the caller to its
  // fallback.
  if (value == nullptr || std::string_view(value).empty()) return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> webview_data_dir(const EnvLookup& env) {
  auto base = absolute_value(env, "XDG_DATA_HOME");
  if (!base) {
    auto home = absolute_value(env, "HOME");
    if (!home) return std::nullopt;
    base = *home / ".local" / "share";
  }
  return *base / "corvex2" / "webview";
}

}  // namespace corvex::shell
