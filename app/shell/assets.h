#pragma once
// The web user interface carried inside the binary. Every file of app/ui that the page loads is
// brotli-compressed at build time into a generated table (see app/CMakeLists.txt) and
// decompressed when a window asks for it.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvex::shell {

// The scheme and host the pages are served from: corvex://app/index.html
inline constexpr std::string_view kAppScheme = "corvex";
inline constexpr std::string_view kAppOrigin = "corvex://app";

// Sent with every embedded file.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

struct EmbeddedAsset {
  std::string_view path;  // relative to app/ui, '/'-separated: "src/main.js"
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;  // before compression
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type for a file name, by its extension; unknown ones are served as bytes.
std::string_view mime_type_for(std::string_view path);

// Maps a page URL of the app's own scheme to a table path: "corvex://app/src/x.js?v=1" gives
// "src/x.js" and the bare origin gives "index.html". Anything else (another scheme or host, an
// escape out of the folder, a broken escape) is refused with a reason.
std::expected<std::string, std::string> asset_path_for_uri(std::string_view uri);

// The URL a window loads for a page of the table: "index.html?view=locator" gives
// "corvex://app/index.html?view=locator". The page must name a file of the table.
std::expected<std::string, std::string> page_uri(std::span<const EmbeddedAsset> assets, std::string_view page);

}  // namespace corvex::shell
