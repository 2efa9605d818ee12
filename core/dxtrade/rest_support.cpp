/*
 * Builds the header lists that the REST calls send, and wraps the account-switch POST and the
 * logging of failed replies. The three XHR-style sets come from one ordered table in browser_set,
 * which toggles the CSRF and tracking rows. The navigation, session-refresh and settings sets are
 * written out on their own. Outgoing sets take an already rendered Cookie header. Replies,
 * including error replies, have their Set-Cookie headers merged back into the cookie map, under
 * the CookieStore mutex wherever the shared store is used.
 */
#include "core/dxtrade/rest_support.h"

#include "core/diag/diag.h"
#include "core/dxtrade/text_cut.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

// Picks the optional rows of browser_set; both are off unless set.
struct BrowserSet {
  bool csrf = false;
  bool tracking = false;
};

// One table, three sets: the JSON API set has every row, the account switch drops the tracking id,
// the login drops both.
HeaderList browser_set(BrowserSet which, std::string_view base_url, std::string_view csrf_token,
                       std::string_view tracking_id, std::string cookie_header_value) {
  HeaderList h;
  // Sixteen is the size of the fullest set, so no set grows past this reservation.
  h.reserve(16);
  h.emplace_back("Content-Type", kJsonContentType);
  h.emplace_back("Accept", "*/*");
  h.emplace_back("Accept-Language", "en-US,en;q=0.9");
  h.emplace_back("Accept-Encoding", "gzip, deflate, br, zstd");
  h.emplace_back("X-Requested-With", "XMLHttpRequest");
  // The optional rows sit between X-Requested-With and Sec-CH-UA. Leaving one out shifts every
  // later header one place up, and the tests check those positions.
  if (which.csrf) h.emplace_back("X-CSRF-Token", csrf_token);
  if (which.tracking) h.emplace_back("X-Atmosphere-tracking-id", tracking_id);
  h.emplace_back("Sec-CH-UA", kSecChUa);
  h.emplace_back("Sec-CH-UA-Mobile", "?0");
  h.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
  h.emplace_back("Sec-Fetch-Dest", "empty");
  h.emplace_back("Sec-Fetch-Mode", "cors");
  h.emplace_back("Sec-Fetch-Site", "same-origin");
  h.emplace_back("Origin", base_url);
  h.emplace_back("Referer", std::string(base_url) + "/");
  h.emplace_back("Cookie", std::move(cookie_header_value));
  return h;
}

}  // namespace

HeaderList json_api_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                            CookieStore& cookies) {
  std::string header;
  {
    // The lock covers only the rendering of the cookie header; the headers are built after it is
    // released.
    std::lock_guard lock(cookies.mutex);
    header = cookie_header(cookies.map);
  }
  return json_api_headers(base_url, csrf_token, tracking_id, std::move(header));
}

HeaderList json_api_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                            std::string cookie_header_value) {
  return browser_set({true, true}, base_url, csrf_token, tracking_id, std::move(cookie_header_value));
}

HeaderList account_switch_headers(std::string_view base_url, std::string_view csrf_token,
                                  std::string cookie_header_value) {
  return browser_set({true, false}, base_url, csrf_token, {}, std::move(cookie_header_value));
}

HeaderList login_headers(std::string_view base_url, std::string cookie_header_value) {
  return browser_set({false, false}, base_url, {}, {}, std::move(cookie_header_value));
}

HeaderList navigation_headers() {
  // Marks a user-started top-level page load. It carries no CSRF token, tracking id, Cookie,
  // Origin or Referer.
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

HeaderList session_refresh_headers(std::string_view base_url, std::string_view csrf_token,
                                   std::string_view tracking_id, std::string cookie_header_value) {
  // A shorter set than json_api_headers: it has both tokens, the cookie, Origin and Referer, but
  // no Accept-Language, Accept-Encoding or client-hint rows.
  return {
      {"Content-Type", std::string(kJsonContentType)},
      {"Accept", "*/*"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"X-CSRF-Token", std::string(csrf_token)},
      {"X-Atmosphere-tracking-id", std::string(tracking_id)},
      {"Cookie", std::move(cookie_header_value)},
      {"Origin", std::string(base_url)},
      {"Referer", std::string(base_url) + "/"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
  };
}

HeaderList settings_headers(std::string_view csrf_token, std::string cookie_header_value) {
  // Only three rows: the content type, the CSRF token and the cookie.
  return {
      {"Content-Type", std::string(kJsonContentType)},
      {"X-CSRF-Token", std::string(csrf_token)},
      {"Cookie", std::move(cookie_header_value)},
  };
}

std::expected<AccountSwitchReply, CoreError> post_account_switch(const HttpClient& client, std::string_view base_url,
                                                                 std::string_view csrf_token,
                                                                 std::string_view account_id, CookieMap& cookies) {
  // query_value percent-escapes the account id, so an id containing '&' or a space cannot split
  // the query; "a b&c" becomes "a%20b%26c".
  const std::string url = std::string(base_url) + "/api/accounts/switch?accountId=" + query_value(account_id);
  // Renders the cookie header straight from the caller's map, with no lock, unlike the CookieStore
  // overload of json_api_headers.
  auto reply = client.send(HttpMethod::Post, url, account_switch_headers(base_url, csrf_token, cookie_header(cookies)),
                           std::string_view{});
  if (reply) {
    // Success and error replies both merge their Set-Cookie headers before returning, so cookies
    // from a rejected switch are kept as well.
    merge_set_cookies(cookies, reply->headers);
    return AccountSwitchReply{reply->status, std::nullopt};
  }
  // No response at all means the request got no reply; this is the only case that becomes a
  // CoreError.
  if (!reply.error().response) return std::unexpected(CoreError::http(reply.error().description));
  const HttpResponse& r = *reply.error().response;
  merge_set_cookies(cookies, r.headers);
  dx_stderr_line("[auth] switch_account got " + std::to_string(r.status) + " for account " + std::string(account_id) +
                 ": " + r.body);
  // The status and the whole HttpError come back as a value, and the caller decides what the
  // status means.
  return AccountSwitchReply{r.status, reply.error()};
}

std::string http_error_body(const HttpError& failure, CookieStore& cookies) {
  // Without a response there are no cookies to merge, so only the description is logged and empty
  // text is returned.
  if (!failure.response) {
    vor_log("[vor] Non-HTTP error (connection/timeout): " + failure.description);
    return {};
  }
  const HttpResponse& r = *failure.response;
  {
    std::lock_guard lock(cookies.mutex);
    merge_set_cookies(cookies.map, r.headers);
  }
  // The log line is masked and cut to 500 characters, while the full body is what gets returned.
  vor_log("[vor] HTTP " + std::to_string(r.status) + " response body: " + masked_cut(r.body, 500));
  return r.body;
}

}  // namespace corvex::dxtrade
