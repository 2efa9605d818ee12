/*
 * Checks the generated asset table against the user-interface folder it was built from. It also
 * follows the page's references to prove that every file the page loads is embedded. Beyond that
 * it checks that damaged entries are refused, that content types come from the extension, and how
 * app-scheme URLs and window pages map to table paths.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/assets.h"

namespace corvex::shell {
namespace {

// CORVEX_UI_DIR is a macro not defined in this file. It names the folder whose files are read and
// compared with the decompressed table entries.
const std::filesystem::path kUiDir = CORVEX_UI_DIR;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedUi, EveryFileIsTheUiFileByteForByte) {
  auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
  for (const auto& asset : assets) {
    auto body = decompress_asset(asset);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, read_file(kUiDir / asset.path)) << asset.path;
    // The lookup must land on this very entry. If two entries shared a path, lower_bound would
    // return the first one and the later entry would fail here.
    EXPECT_EQ(find_asset(assets, asset.path), &asset);
    // Tests, packages and tooling stay out of the binary.
    for (const char* outside : {"test/", "tests/", "node_modules/", "test-results/"}) {
      EXPECT_FALSE(asset.path.starts_with(outside)) << asset.path;
    }
    EXPECT_NE(asset.path, "package.json");
    EXPECT_NE(asset.path, "package-lock.json");
  }
  EXPECT_EQ(find_asset(assets, "missing.js"), nullptr);
}

// Follows the page from index.html through its style sheets, scripts and module imports: every
// file it would ask the shell for must be in the table, or a window shows a broken page.
TEST(EmbeddedUi, EverythingThePageLoadsIsEmbedded) {
  auto assets = embedded_assets();
  // Only quoted src and href values with no '#', '?' or ':' are captured. References to other
  // schemes, and those carrying queries or fragments, are not followed.
  const std::regex html_ref(R"re((?:src|href)="([^"#?:]+)")re");
  // Matches relative specifiers starting with "./" or "../" after import or from, including the
  // call form import("./x.js"). Bare package names are not followed.
  const std::regex js_import(R"re((?:import|from)\s*\(?\s*['"](\.{1,2}/[^'"]+)['"])re");
  std::vector<std::string> pending{"index.html"};
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    // The seen set stops cycles between modules that import each other, and keeps each file from
    // being visited twice.
    if (!seen.insert(path).second) continue;
    const EmbeddedAsset* asset = find_asset(assets, path);
    ASSERT_NE(asset, nullptr) << path << " is loaded by the page but not embedded";
    auto body = decompress_asset(*asset);
    ASSERT_TRUE(body);
    auto dir = std::filesystem::path(path).parent_path();
    // Files that are not HTML are scanned for module imports, whatever their extension.
    const std::regex& refs = path.ends_with(".html") ? html_ref : js_import;
    for (std::sregex_iterator it(body->begin(), body->end(), refs), end; it != end; ++it) {
      // References are resolved against the referring file's folder and normalised to
      // '/'-separated table paths. For example, "./ui/x.js" in src/main.js gives "src/ui/x.js",
      // and "../style.css" from src gives "style.css".
      pending.push_back((dir / (*it)[1].str()).lexically_normal().generic_string());
    }
  }
  EXPECT_TRUE(seen.contains("src/main.js"));
  EXPECT_TRUE(seen.contains("style.css"));
}

TEST(EmbeddedUi, DamagedFilesAreReportedNotServed) {
  const EmbeddedAsset& real = embedded_assets().front();
  EmbeddedAsset truncated = real;
  // Cutting the compressed stream in half leaves it incomplete, so decoding does not report
  // success.
  truncated.compressed_size /= 2;
  EXPECT_FALSE(decompress_asset(truncated));
  EmbeddedAsset wrong_size = real;
  // The buffer now has room for one byte more than the stream yields. Decoding succeeds, but the
  // written count falls short and is refused.
  wrong_size.size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
}

TEST(EmbeddedUi, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const auto& c : {
           Case{"index.html", "text/html"},
           Case{"src/main.js", "text/javascript"},
           Case{"style.css", "text/css"},
           Case{"icons/logo.svg", "image/svg+xml"},
           Case{"data.json", "application/json"},
           Case{"notes.unknown", "application/octet-stream"},
           Case{"src.js/file", "application/octet-stream"},
       }) {
    EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
  }
}

TEST(AppScheme, UrlsMapToTablePaths) {
  struct Case {
    const char* uri;
    const char* path;  // null: refused
  };
  for (const auto& c : {
           Case{"corvex://app", "index.html"},
           Case{"corvex://app/", "index.html"},
           Case{"corvex://app/?view=locator", "index.html"},
           Case{"corvex://app/index.html?view=detached", "index.html"},
           Case{"corvex://app/src/main.js#top", "src/main.js"},
           Case{"corvex://app/src/my%20file.js", "src/my file.js"},
           Case{"corvex://application/index.html", nullptr},
           Case{"https://app/index.html", nullptr},
           Case{"corvex://app/../secret", nullptr},
           Case{"corvex://app/src/./main.js", nullptr},
           Case{"corvex://app/src//main.js", nullptr},
           Case{"corvex://app/%zz", nullptr},
           Case{"corvex://app/a%00b", nullptr},
           Case{"corvex://app/%2e%2e/secret", nullptr},
       }) {
    auto path = asset_path_for_uri(c.uri);
    if (c.path == nullptr) {
      // The message is built only when the expectation fails, which is when the path holds a
      // value, so dereferencing it is valid there.
      EXPECT_FALSE(path) << c.uri << " gave " << *path;
    } else {
      ASSERT_TRUE(path) << c.uri << ": " << path.error();
      EXPECT_EQ(*path, c.path) << c.uri;
    }
  }
}

TEST(AppScheme, WindowPagesMustBeEmbedded) {
  auto assets = embedded_assets();
  auto uri = page_uri(assets, "index.html?view=locator");
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_EQ(*uri, "corvex://app/index.html?view=locator");
  auto missing = page_uri(assets, "nowhere.html?view=x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("nowhere.html"), std::string::npos);
  EXPECT_FALSE(page_uri(assets, "../index.html"));
}

}  // namespace
}  // namespace corvex::shell
