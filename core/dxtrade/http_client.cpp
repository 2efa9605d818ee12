#include "core/dxtrade/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvex::dxtrade {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header lines of every response arrive here, redirects included; a status line starts the list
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

bool is_ascii_alpha_num(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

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
  static constexpr std::string_view kKept = "-._~:@/!$'()*,";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (is_ascii_alpha_num(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

HttpResult HttpClient::send(HttpMethod method, const std::string& url, const HeaderList& headers,
                            std::optional<std::string_view> body) const {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{std::nullopt, "could not create an HTTP handle"});
  CURL* c = curl.get();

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

  std::string response_body;
  HeaderList response_headers;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // decode whatever the server compressed
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  if (options_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response_headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const std::string_view payload = body.value_or(std::string_view{});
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
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError{std::nullopt, "error sending request for url (" + url + "): " + text});
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
  response.url = final_url ? final_url : url;
  response.headers = std::move(response_headers);
  response.body = std::move(response_body);
  if (response.status >= 400) {
    std::string description =
        "HTTP status " + std::to_string(response.status) + " for url (" + response.url + ")";
    return std::unexpected(HttpError{std::move(response), std::move(description)});
  }
  return response;
}

}  // namespace corvex::dxtrade
