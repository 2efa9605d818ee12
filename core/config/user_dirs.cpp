/*
 * Finds the user's XDG config and data base folders from the environment, each falling back to a
 * fixed folder under HOME.
 */
#include "core/config/user_dirs.h"

#include <cstdlib>
#include <string_view>

namespace corvex {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Only a value starting with '/' counts, so an unset, empty or relative variable is treated as
  // absent.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> base_dir(const char* variable, std::string_view under_home) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = absolute_env("HOME")) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace corvex
