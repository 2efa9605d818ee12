/*
 * Checks the folder choice against a table of environments, each served to webview_data_dir by a
 * lookup lambda over a map, comparing the path text or its absence.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/webview_dir.h"

namespace corvex::shell {
namespace {

TEST(WebviewDataDir, FollowsTheBaseDirectoryConvention) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> dir;
  };
  // A relative or empty XDG_DATA_HOME falls back to HOME; a relative HOME, or no variables at all,
  // gives no folder.
  for (const auto& c : {
           Case{{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/corvex2/webview"},
           Case{{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/corvex2/webview"},
           Case{{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/corvex2/webview"},
           Case{{{"HOME", "/home/u"}}, "/home/u/.local/share/corvex2/webview"},
           Case{{{"HOME", "home"}}, std::nullopt},
           Case{{}, std::nullopt},
       }) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // A name missing from the map yields nullptr, as an unset variable would.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto dir = webview_data_dir(lookup);
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.dir);
  }
}

}  // namespace
}  // namespace corvex::shell
