#pragma once
// The blocking HTTP client of the DXtrade back end, on libcurl.
//
// One client serves one DXtrade connection: it keeps a small pool of transfer handles, each with
// its open keep-alive connection, shares TLS sessions and name lookups between them, and loads the
// certificate authorities once. Calls made one after another go over the same connection; calls
// made at once take separate handles of the pool. Copies of a client share its pool.
//
// libcurl's own cookie engine stays off: the session cookies live in the back end's cookie store
// and travel in the "Cookie" header that every header set carries. Headers are set in the order
// given; a header with an empty value is sent as "Name:" with nothing after it (not dropped).
// Certificates are verified against the system store, or the bundle named by SSL_CERT_FILE.
//
// A request is sent once. libcurl would send it again on a fresh connection when a reused one
// closes before any reply; that happens only for a GET here: anything else may already have been
// acted on (an order placed), so it fails instead.
//
// Redirects are followed only within the origin of the request (scheme, host and port); a redirect
// anywhere else fails the call before anything is sent there. A request other than a GET follows
// only a redirect that repeats it as it is (307, 308): one that would turn it into a GET (301, 302,
// 303) fails the call with that answer. A reply body larger than
// `max_body_bytes` once decoded fails the call as soon as it grows past that size.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker/core_error.h"

namespace corvex::dxtrade {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string url;     // the final URL, after redirects
  HeaderList headers;  // of the final response, in the order received
  std::string body;    // decoded (gzip, deflate, br, zstd)
};

// A request that failed: an error status (400 and above) with its response, a redirect of a request
// other than a GET that is not followed (301, 302, 303, with its response), or a transport failure
// (name resolution, connection, TLS, time-out, a refused redirect, an oversized reply) without one.
struct HttpError {
  std::optional<HttpResponse> response;
  std::string description;  // the client's own words, for both kinds
  // A transport failure after the request began to go out (a time-out or a closed connection
  // while waiting for the reply): the server may have read it and acted on it.
  bool maybe_delivered = false;
  // What failed, in words without the address (which may carry ids and is the log's to keep);
  // empty for an error status.
  std::string reason = {};

  // The form that `http_status_error` turns into a CoreError.
  HttpFailure failure() const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

enum class HttpMethod { Get, Post, Put, Delete };

inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{64} << 20;  // 64 MiB

struct HttpClientOptions {
  std::optional<std::string> user_agent;
  std::chrono::milliseconds timeout{30000};  // the whole request: connect, send, receive, redirects
  long max_redirects = 5;
  std::size_t max_body_bytes = kMaxReplyBodyBytes;
};

// The browser the back end presents itself as.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36";

HttpClientOptions browser_client_options();

class HttpPool;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = browser_client_options());

  // Sends one request; `body` absent sends none (a POST or PUT without a body sends zero bytes).
  // Safe to call from several threads at once.
  HttpResult send(HttpMethod method, const std::string& url, const HeaderList& headers,
                  std::optional<std::string_view> body = std::nullopt) const;
  // The same, bounded by `timeout` instead of the client's time-out, and abandoned (within about a
  // second) once `stop` is requested.
  HttpResult send_within(std::chrono::milliseconds timeout, HttpMethod method, const std::string& url,
                         const HeaderList& headers, std::optional<std::string_view> body = std::nullopt,
                         std::stop_token stop = {}) const;

  const HttpClientOptions& options() const { return options_; }
  // A client with other settings over this client's pool (its connections and authorities).
  HttpClient sharing(HttpClientOptions options) const;

 private:
  HttpClient(HttpClientOptions options, std::shared_ptr<HttpPool> pool)
      : options_(std::move(options)), pool_(std::move(pool)) {}

  HttpClientOptions options_;
  std::shared_ptr<HttpPool> pool_;
};

// Values of the response headers with this name (compared without regard to case), in order.
std::vector<std::string> header_values(const HeaderList& headers, std::string_view name);

// A query value made safe for a URL: letters, digits and "-._~:@/!$'()*," stay as they are, every
// other byte becomes %XX. Ordinary symbols and ids therefore come out unchanged.
std::string query_value(std::string_view value);

}  // namespace corvex::dxtrade
