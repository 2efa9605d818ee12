/*
 * Builds the WebKit web context whose pages are all served from embedded assets under the app
 * scheme. Each request to that scheme goes through `serve`, which turns the URI into an asset
 * path, finds and decompresses the asset, and answers with a Content-Security-Policy header and a
 * MIME type chosen from the path. The context stores its site data in a private directory when one
 * can be found, and otherwise keeps it in memory only.
 */
#include "app/shell/gtk_web_context.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <libsoup/soup.h>

#include "app/shell/webview_dir.h"

namespace corvex::shell {

namespace {

// Passed as the scheme handler's user data and deleted by the destroy callback given at
// registration.
struct SchemeSource {
  std::span<const EmbeddedAsset> assets;
};

// Every failure in `serve` ends its request here, with a G_IO_ERROR code chosen by the caller.
void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& reason) {
  GError* error = g_error_new(G_IO_ERROR, code, "%s", reason.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* source = static_cast<const SchemeSource*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A null URI is passed on as an empty string, so asset_path_for_uri decides how to reject it.
  auto path = asset_path_for_uri(uri != nullptr ? uri : "");
  if (!path) return fail_request(request, G_IO_ERROR_INVALID_ARGUMENT, path.error());
  const EmbeddedAsset* asset = find_asset(source->assets, *path);
  if (asset == nullptr) return fail_request(request, G_IO_ERROR_NOT_FOUND, "no file " + *path);
  auto body = decompress_asset(*asset);
  if (!body) return fail_request(request, G_IO_ERROR_FAILED, body.error());

  std::string mime(mime_type_for(*path));
  // The length is read before the body is moved into `holder`.
  auto length = static_cast<gint64>(body->size());
  // The heap string owns the bytes; the GBytes free function deletes it once the last reference is
  // dropped, so the data outlives this call while the stream is read.
  auto* holder = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes, so this one can be released at once.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebsiteDataManager* data_manager() {
  // Passing getenv lets webview_data_dir read the environment.
  auto dir = webview_data_dir([](const char* name) { return std::getenv(name); });
  if (dir) {
    std::error_code ignored;
    // Errors are ignored: if creating the directory or restricting it to the owner fails, the
    // manager is still made with these paths.
    std::filesystem::create_directories(*dir, ignored);
    std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ignored);
    std::string data = dir->string();
    std::string cache = (*dir / "cache").string();
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  // Without a directory, site data is kept in memory and lost when the program ends.
  return webkit_website_data_manager_new_ephemeral();
}

}  // namespace

WebKitWebContext* create_app_web_context(std::span<const EmbeddedAsset> assets) {
  WebKitWebsiteDataManager* manager = data_manager();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // This drops only this function's reference; the context keeps the manager it was given.
  g_object_unref(manager);
  // Every page is local: there is nothing a browser-sized cache would save.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // Copied into a std::string so that c_str gives the terminated string the C calls need.
  std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure and CORS-enabled, or the page's ES modules would not load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The asset span is stored by reference, so the assets must outlive the context.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve, new SchemeSource{assets},
      [](gpointer p) { delete static_cast<SchemeSource*>(p); });
  return context;
}

}  // namespace corvex::shell
