/*
 * Serves the embedded user interface from its build-time table. find_asset looks up a path by
 * binary search in the sorted table, decompress_asset expands one entry and mime_type_for picks
 * its content type. asset_path_for_uri turns a request on the app's own scheme into a table path,
 * refusing other origins and suspicious paths. page_uri builds a window's start URL from a page
 * name by running that same mapping, so a window can only open a page the table holds.
 */
#include "app/shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace corvex::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  // lower_bound depends on the table being sorted by path, which the embedded-asset test checks.
  // Without that order a present path could be missed.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Brotli wants somewhere to write even when the file is empty.
  char empty = 0;
  // The declared size is both the buffer's capacity and the expected result. A stream that decodes
  // to more than this capacity does not report success.
  auto* target = reinterpret_cast<std::uint8_t*>(out.empty() ? &empty : out.data());
  std::size_t written = asset.size;
  auto result = BrotliDecoderDecompress(asset.compressed_size, asset.data, &written, target);
  // Checking `written` catches a stream that decodes cleanly but comes out shorter than recorded.
  // For example, a recorded size of 101 with 100 decoded bytes is refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
    return std::unexpected("embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    // The name must be longer than the extension, so a bare ".js" is served as bytes. Only the
    // part after the last '/' counts, so "src.js/file" is not taken for a script.
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two hex digits after it. "%4" at the end of the text, or "%zz", is refused.
    // "%20" gives 2*16+0 = 32, a space.
    int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected("broken escape in path");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Drops the query and fragment: "src/x.js?v=1#a" gives "src/x.js".
std::string_view path_part(std::string_view s) { return s.substr(0, s.find_first_of("?#")); }

}  // namespace

std::expected<std::string, std::string> asset_path_for_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return std::unexpected("not a page of the application");
  auto rest = uri.substr(kAppOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::unexpected("not a page of the application");
  }
  auto raw = path_part(rest);
  while (raw.starts_with('/')) raw.remove_prefix(1);
  auto path = percent_decoded(raw);
  if (!path) return path;
  if (path->empty()) return std::string("index.html");
  // The table has no folders to escape from, but a path with dot or empty segments is never
  // one the page asked for on purpose.
  std::string_view whole = *path;
  // Segments are checked after percent decoding, so "%2e%2e" is refused as "..", and "%00" as a
  // NUL. A trailing or doubled '/' yields an empty segment. For "src/main.js" the loop sees "src"
  // and "main.js", then start becomes size+1 and the loop ends.
  for (std::size_t start = 0; start <= whole.size();) {
    auto end = std::min(whole.find('/', start), whole.size());
    auto segment = whole.substr(start, end - start);
    if (segment == ".." || segment == "." || segment.empty() || segment.find('\0') != std::string_view::npos) {
      return std::unexpected("unusable path");
    }
    start = end + 1;
  }
  return path;
}

std::expected<std::string, std::string> page_uri(std::span<const EmbeddedAsset> assets, std::string_view page) {
  // The page runs through the same URI mapping a window request would use, so "../index.html" is
  // refused here too.
  std::string uri = std::string(kAppOrigin) + "/" + std::string(page);
  auto path = asset_path_for_uri(uri);
  if (!path || find_asset(assets, *path) == nullptr) {
    // The error names only the page's path part, "nowhere.html" rather than "nowhere.html?view=x".
    return std::unexpected("no page " + std::string(path_part(page)) + " in the embedded user interface");
  }
  return uri;
}

}  // namespace corvex::shell
