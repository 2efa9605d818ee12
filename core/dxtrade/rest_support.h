#pragma once
// What every DXtrade REST request shares: the browser header sets, the account-switch request,
// and the helpers that turn failed replies into diagnostic text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/core_error.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"

namespace corvex::dxtrade {

inline constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// The 16 headers of the platform's JSON API calls, the cookie header taken under the store's lock.
HeaderList json_api_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                            CookieStore& cookies);
// The same without the lock, from a cookie header already rendered.
HeaderList json_api_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                            std::string cookie_header_value);
// The 15 headers of the account switch (no tracking id).
HeaderList account_switch_headers(std::string_view base_url, std::string_view csrf_token,
                                  std::string cookie_header_value);
// The 14 headers of the login request (no CSRF token, no tracking id).
HeaderList login_headers(std::string_view base_url, std::string cookie_header_value);
// What a browser sends when it opens a page: no Cookie, Origin or Referer.
HeaderList navigation_headers();
// The session thread's refresh of the platform session.
HeaderList session_refresh_headers(std::string_view base_url, std::string_view csrf_token,
                                   std::string_view tracking_id, std::string cookie_header_value);
// The REST fallback that saves the user's settings.
HeaderList settings_headers(std::string_view csrf_token, std::string cookie_header_value);

// POST "{base}/api/accounts/switch?accountId={id}" with the account-switch headers and no body.
// The reply's cookies are merged into `cookies`. An error status is written to standard error as
// "[auth] switch_account got {status} for account {id}: {body}" and handed back in the result's
// `error_status` for the caller to judge; only a request without a reply fails.
struct AccountSwitchReply {
  long status = 0;
  std::optional<HttpError> error_status;  // set for a status of 400 and above
};
std::expected<AccountSwitchReply, CoreError> post_account_switch(const HttpClient& client, std::string_view base_url,
                                                                 std::string_view csrf_token,
                                                                 std::string_view account_id, CookieMap& cookies);

// For a failed short-locate request: logs it and returns the reply body (empty without a reply).
// An error reply's cookies are merged into the shared store.
std::string http_error_body(const HttpError& failure, CookieStore& cookies);

}  // namespace corvex::dxtrade
