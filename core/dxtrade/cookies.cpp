/*
 * Parses "Set-Cookie" response headers into a name -> value map, renders that map as the outgoing
 * "Cookie" header, and builds a log line of cookie names. `cookie_name_list` re-splits the
 * rendered header instead of walking the map, so the names it logs are exactly the pieces that
 * were sent.
 */
#include "core/dxtrade/cookies.h"

#include "core/diag/debug_format.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

std::string_view trim_space(std::string_view s) {
  // These are the six characters std::isspace accepts in the C locale, tested directly so the
  // current locale plays no part.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t merge_set_cookies(CookieMap& cookies, const HeaderList& headers) {
  std::size_t stored = 0;
  for (const auto& value : header_values(headers, "Set-Cookie")) {
    std::string_view pair = value;
    // Attributes after the first ";" are dropped; "sid=abc; Path=/" leaves "sid=abc".
    if (auto semi = pair.find(';'); semi != std::string_view::npos) pair = pair.substr(0, semi);
    // The split is at the first "=", so "a=b=c" stores name "a" with value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim_space(pair.substr(0, eq)));
    std::string cookie(trim_space(pair.substr(eq + 1)));
    note_cookie(name, cookie);
    // A later header with the same name overwrites the earlier value, yet each one still counts
    // toward `stored`.
    cookies.insert_or_assign(std::move(name), std::move(cookie));
    ++stored;
  }
  return stored;
}

std::size_t count_set_cookies(const HeaderList& headers) { return header_values(headers, "Set-Cookie").size(); }

std::string cookie_header(const CookieMap& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string cookie_name_list(const CookieMap& cookies) {
  const std::string header = cookie_header(cookies);
  std::string out = "[";
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto end = header.find("; ", start);
    std::string_view piece = std::string_view(header).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!first) out += ", ";
    // A piece without "=" gives npos here, so the whole piece is used as the name.
    out += diag::quoted(piece.substr(0, piece.find('=')));
    first = false;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out + "]";
}

void log_cookie_keys(const CookieMap& cookies) {
  vor_log("[vor] Cookie keys: " + cookie_name_list(cookies) + " (len=" + std::to_string(cookie_header(cookies).size()) +
          ")");
}

}  // namespace corvex::dxtrade
