#include "core/dxtrade/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/text/secret_mask.h"
#include "core/tls/tls_library.h"

namespace corvex::dxtrade {
namespace {

[[maybe_unused]] const bool kTlsLibrary = init_tls_library();

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The body of one response, refused once it grows past the limit. The text grows by doubling but
// never reserves past the limit, so an oversized reply costs at most the limit in memory.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * n;
  if (bytes > sink->limit - sink->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  const std::size_t needed = sink->body.size() + bytes;
  if (needed > sink->body.capacity())
    sink->body.reserve(std::min(sink->limit, std::max(needed, sink->body.capacity() * 2)));
  sink->body.append(data, bytes);
  return bytes;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header lines arrive here; a status line (an interim "100 Continue" one included) starts the list
// anew so that only the final response's headers remain.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}


std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "scheme://host:port" of a URL, the port filled in from the scheme when the URL has none;
// absent for text that is no URL.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which[i], &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return std::nullopt;
    parts[i] = lower(text);
    curl_free(text);
  }
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && lower(std::string(url.substr(0, 8))) == "https://";
}

std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A failure without an answer: the client's description names the address (for the log), the
// reason does not (for the trader, who needs what failed, not where it was sent).
HttpError transport_failure(const std::string& url, const std::string& what) {
  HttpError failed{std::nullopt, "error sending request for url (" + url + "): " + what};
  failed.reason = what;
  return failed;
}

// Counts the times a request goes out on a connection; a request that may not be repeated is
// stopped before its second sending.
struct SendGuard {
  bool repeatable = false;
  int sent = 0;
  bool stopped = false;
};

int before_sending(void* user, char*, char*, int, int) {
  auto* guard = static_cast<SendGuard*>(user);
  if (++guard->sent > 1 && !guard->repeatable) {
    guard->stopped = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Ends a transfer whose caller no longer waits for it (libcurl asks about once a second, and on
// every piece of data).
int keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

CURLcode use_shared_authorities(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

// The transfer handles of one client, the TLS sessions and name lookups they share, and the
// certificate authorities every TLS connection of the client verifies against.
class HttpPool {
 public:
  HttpPool() {
    global_init();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpPool::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpPool::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~HttpPool() {
    for (CURL* c : idle_) curl_easy_cleanup(c);
    if (share_ != nullptr) curl_share_cleanup(share_);
    if (store_ != nullptr) X509_STORE_free(store_);
  }
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // The most recently used idle handle (its connection is the warmest), or a new one.
  CURL* take() {
    {
      std::lock_guard guard(mutex_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    CURL* c = curl_easy_init();
    if (c != nullptr && share_ != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, share_);
    return c;
  }

  void give_back(CURL* c) {
    {
      std::lock_guard guard(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  // The authorities, read at the first TLS request: the bundle named by SSL_CERT_FILE, else the
  // system's bundle and folder as libcurl knows them.
  std::expected<X509_STORE*, std::string> authorities() {
    std::call_once(store_once_, [this] {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) {
        store_error_ = "could not create a certificate store";
        return;
      }
      bool ok = true;
      std::string named;
      if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        named = file;
        ok = X509_STORE_load_file(store, file) == 1;
      } else {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        const char* file_path = info != nullptr ? info->cainfo : nullptr;
        const char* dir_path = info != nullptr ? info->capath : nullptr;
        ok = false;
        if (file_path != nullptr) {
          named = file_path;
          ok = X509_STORE_load_file(store, file_path) == 1;
        }
        if (dir_path != nullptr) {
          if (named.empty()) named = dir_path;
          ok = X509_STORE_load_path(store, dir_path) == 1 || ok;
        }
        if (file_path == nullptr && dir_path == nullptr) ok = X509_STORE_set_default_paths(store) == 1;
      }
      if (!ok) {
        X509_STORE_free(store);
        store_error_ = "could not load the certificate authorities" + (named.empty() ? "" : " from " + named);
        return;
      }
      store_ = store;
    });
    if (store_ == nullptr) return std::unexpected(store_error_);
    return store_;
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpPool*>(user)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpPool*>(user)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  std::mutex mutex_;
  std::vector<CURL*> idle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::once_flag store_once_;
  X509_STORE* store_ = nullptr;
  std::string store_error_;
};

namespace {

// A handle of the pool for the length of one call.
class Lease {
 public:
  explicit Lease(std::shared_ptr<HttpPool> pool) : pool_(std::move(pool)), handle_(pool_->take()) {}
  ~Lease() {
    if (handle_ != nullptr) pool_->give_back(handle_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return handle_; }

 private:
  std::shared_ptr<HttpPool> pool_;
  CURL* handle_;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpFailure HttpError::failure() const {
  HttpFailure f;
  f.description = description;
  if (response) f.response = HttpFailure::Response{response->status, response->url, response->body};
  return f;
}

HttpClientOptions browser_client_options() {
  HttpClientOptions o;
  o.user_agent = std::string(kBrowserUserAgent);
  return o;
}

std::vector<std::string> header_values(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) out.push_back(v);
  }
  return out;
}

std::string query_value(std::string_view value) {
  return text::percent_encoded(value, "-._~:@/!$'()*,");
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<HttpPool>()) {}

HttpClient HttpClient::sharing(HttpClientOptions options) const { return HttpClient(std::move(options), pool_); }

HttpResult HttpClient::send(HttpMethod method, const std::string& url, const HeaderList& headers,
                            std::optional<std::string_view> body) const {
  return send_within(options_.timeout, method, url, headers, body);
}

HttpResult HttpClient::send_within(std::chrono::milliseconds timeout, HttpMethod method, const std::string& url,
                                   const HeaderList& headers, std::optional<std::string_view> body,
                                   std::stop_token stop) const {
  const auto deadline = Clock::now() + timeout;
  const std::optional<std::string> origin = origin_of(url);
  X509_STORE* authorities = nullptr;
  if (is_https(url)) {
    auto store = pool_->authorities();
    if (!store) return std::unexpected(transport_failure(url, store.error()));
    authorities = *store;
  }
  Lease lease(pool_);
  CURL* c = lease.get();
  if (c == nullptr) return std::unexpected(HttpError{std::nullopt, "could not create an HTTP handle"});

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value; "Name:" would drop it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Name:" removes a header libcurl would add by itself: every request carries exactly its set.
  add("Expect:");
  if (header_values(headers, "Accept").empty()) add("Accept:");
  if (header_values(headers, "Accept-Encoding").empty()) add("Accept-Encoding:");

  std::string current = url;
  std::string_view payload = body.value_or(std::string_view{});
  for (long hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          transport_failure(current, "timed out after " + std::to_string(timeout.count()) + " ms"));

    BodySink sink;
    sink.limit = options_.max_body_bytes;
    HeaderList response_headers;
    char error_text[CURL_ERROR_SIZE] = {0};
    SendGuard guard;
    guard.repeatable = method == HttpMethod::Get;

    curl_easy_reset(c);  // keeps the handle's open connections, TLS sessions and share
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, within the origin only
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // decode whatever the server compressed
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (authorities != nullptr) {
      // The client's own store replaces what libcurl would read from disk for every connection.
      if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &use_shared_authorities) == CURLE_OK) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, authorities);
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
      }
    }
    if (options_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent->c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response_headers);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, before_sending);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &guard);
    if (stop.stop_possible()) {
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, keep_going);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    switch (method) {
      case HttpMethod::Get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
      case HttpMethod::Post:
      case HttpMethod::Put:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data() ? payload.data() : "");
        if (method == HttpMethod::Put) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
      case HttpMethod::Delete: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      std::string text;
      if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        text = "the reply body is larger than " + size_text(options_.max_body_bytes);
      else if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested())
        text = "abandoned: the caller stopped waiting";
      else if (guard.stopped)
        text = "the connection closed before any reply (the request is not sent again)";
      else
        text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
      HttpError failed = transport_failure(current, text);
      // libcurl asks before it sends a request: once it did, the bytes may have reached the server.
      // An earlier hop that got its redirect had reached it as well.
      failed.maybe_delivered = guard.sent > 0 || hop > 0;
      return std::unexpected(std::move(failed));
    }
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* final_url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    response.url = final_url ? final_url : current;

    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(response.status) && location != nullptr) {
      const std::string next = location;
      if (hop >= options_.max_redirects)
        return std::unexpected(
            transport_failure(url, "too many redirects (more than " + std::to_string(options_.max_redirects) + ")"));
      // Nothing of this request (its cookies, its body, a password) goes to another origin.
      if (!origin || origin_of(next) != origin)
        return std::unexpected(transport_failure(url, "refused a redirect to another origin (" + next + ")"));
      // A browser would turn the request into a GET of the new place (always for 303, for a POST
      // on 301 and 302). An order, a cancel or a close is never sent on as something else: the
      // server sent it elsewhere instead of acting on it, and the caller is told so with its
      // answer. 307 and 308 repeat the request as it was, which a browser does as well.
      if (method != HttpMethod::Get && response.status != 307 && response.status != 308) {
        response.headers = std::move(response_headers);
        response.body = std::move(sink.body);
        std::string description = "HTTP status " + std::to_string(response.status) + " for url (" + response.url +
                                  "): redirected to " + next + ", not followed";
        HttpError redirected{std::move(response), std::move(description)};
        redirected.reason = "the server sent the request elsewhere instead of taking it";
        return std::unexpected(std::move(redirected));
      }
      current = next;
      continue;
    }

    response.headers = std::move(response_headers);
    response.body = std::move(sink.body);
    if (response.status >= 400) {
      std::string description =
          "HTTP status " + std::to_string(response.status) + " for url (" + response.url + ")";
      return std::unexpected(HttpError{std::move(response), std::move(description)});
    }
    return response;
  }
}

}  // namespace corvex::dxtrade
