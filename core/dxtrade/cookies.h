#pragma once
// The DXtrade session cookies: a plain name -> value map, kept by the back end itself (no domain,
// path or expiry; nothing is ever removed), rendered into the "Cookie" header of every request.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/dxtrade/http_client.h"

namespace corvex::dxtrade {

using CookieMap = std::unordered_map<std::string, std::string>;

// The store shared by the broker's REST operations and the session thread: one mutex, held only
// for a header build, a merge or a cookie-key line (and across `switch_account`'s request).
struct CookieStore {
  std::mutex mutex;
  CookieMap map;
};
using SharedCookies = std::shared_ptr<CookieStore>;

// Folds every "Set-Cookie" header (name without regard to case) into the map: the text before the
// first ";" split at its first "=", both sides trimmed; a header without "=" there is skipped.
// Returns the number of cookies stored. Their values are registered with the secret filter.
std::size_t merge_set_cookies(CookieMap& cookies, const HeaderList& headers);

// The number of "Set-Cookie" headers of a response.
std::size_t count_set_cookies(const HeaderList& headers);

// "name=value" pairs joined with "; ", in the map's order; empty for an empty map.
std::string cookie_header(const CookieMap& cookies);

// ["name1", "name2"]: the names of `cookie_header`'s pieces (an empty map gives [""]).
std::string cookie_name_list(const CookieMap& cookies);

// vor_log "[vor] Cookie keys: {names} (len={cookie header length})". The caller holds the lock.
void log_cookie_keys(const CookieMap& cookies);

}  // namespace corvex::dxtrade
