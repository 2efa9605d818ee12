// The shared plumbing of the DXtrade back end: cookies, header sets, reply helpers, query values,
// URL pieces and the diagnostic log.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config/test_dirs.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/dxtrade_broker.h"
#include "core/dxtrade/rest_support.h"
#include "core/dxtrade/test_support.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

using testing::StderrCapture;
using testing_support::read_text_file;
using testing_support::TempDir;

// Builds a reply header list with one Set-Cookie per value. A Content-Type row comes first, so the
// helpers have to skip headers that are not cookies.
HeaderList set_cookies(std::initializer_list<const char*> values) {
  HeaderList h{{"Content-Type", "text/html"}};
  for (const char* v : values) h.emplace_back("Set-Cookie", v);
  return h;
}

// merge reports 4 while count reports 5. The value-less "flag" is counted but not stored, and the
// lower-case header name still matches. Names and values are trimmed, only the first '=' splits,
// so b becomes "x=y". An empty value is stored even with Max-Age=0.
TEST(Cookies, SetCookieHeadersFoldIntoTheStore) {
  CookieMap map;
  HeaderList headers = set_cookies({"a=1; Path=/; HttpOnly", " b = x=y ;", "flag; Secure", "empty=; Max-Age=0"});
  headers.emplace_back("set-cookie", "lower=case");
  EXPECT_EQ(merge_set_cookies(map, headers), 4u);
  EXPECT_EQ(count_set_cookies(headers), 5u);
  EXPECT_EQ(map, (CookieMap{{"a", "1"}, {"b", "x=y"}, {"empty", ""}, {"lower", "case"}}));
  // A later value for the same name replaces the earlier one.
  merge_set_cookies(map, set_cookies({"a=2"}));
  EXPECT_EQ(map.at("a"), "2");
}

// An empty map renders as an empty header but as a name list holding one empty string. With two
// cookies, either order is accepted, so the test does not rely on the map's order. A quote inside
// a name is escaped in the list.
TEST(Cookies, HeaderAndNameList) {
  CookieMap empty;
  EXPECT_EQ(cookie_header(empty), "");
  EXPECT_EQ(cookie_name_list(empty), R"([""])");
  CookieMap one{{"JSESSIONID", "abc"}};
  EXPECT_EQ(cookie_header(one), "JSESSIONID=abc");
  EXPECT_EQ(cookie_name_list(one), R"(["JSESSIONID"])");
  CookieMap two{{"a", "1"}, {"q\"b", "2"}};
  const std::string header = cookie_header(two);
  EXPECT_TRUE(header == "a=1; q\"b=2" || header == "q\"b=2; a=1") << header;
  const std::string names = cookie_name_list(two);
  EXPECT_TRUE(names == R"(["a", "q\"b"])" || names == R"(["q\"b", "a"])") << names;

  // log_cookie_keys writes through the vor log, which puts a bracketed timestamp first; the search
  // starts at the closing bracket.
  StderrCapture err(false);
  log_cookie_keys(empty);
  EXPECT_NE(err.take().find(R"(] [vor] Cookie keys: [""] (len=0))"), std::string::npos);
}

// Order is checked by position in the API set. Index 7 is Sec-CH-UA, whose fixed value is 65
// characters long. Indexes 13 and 14 are Origin and Referer, and 15 is the rendered cookie.
TEST(HeaderSets, EachSetInItsOrder) {
  CookieStore store;
  store.map = {{"k", "v"}};
  auto names = [](const HeaderList& h) {
    std::vector<std::string> out;
    for (const auto& [n, v] : h) out.push_back(n);
    return out;
  };
  const auto api = json_api_headers("https://h.example", "tok", "trk", store);
  EXPECT_EQ(names(api), (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                                  "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                                                  "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                                  "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin",
                                                  "Referer", "Cookie"}));
  EXPECT_EQ(api[7].second.size(), 65u);
  EXPECT_EQ(api[9].second, "\"Linux\"");
  EXPECT_EQ(api[13].second, "https://h.example");
  EXPECT_EQ(api[14].second, "https://h.example/");
  EXPECT_EQ(api[15].second, "k=v");
  // Without the tracking row, X-CSRF-Token is still at index 5. Without both optional rows,
  // Sec-CH-UA moves up to index 5.
  EXPECT_EQ(account_switch_headers("b", "t", "").size(), 15u);
  EXPECT_EQ(names(account_switch_headers("b", "t", ""))[5], "X-CSRF-Token");
  EXPECT_EQ(login_headers("b", "").size(), 14u);
  EXPECT_EQ(names(login_headers("b", ""))[5], "Sec-CH-UA");
  const auto nav = names(navigation_headers());
  EXPECT_EQ(nav.size(), 11u);
  EXPECT_EQ(std::count(nav.begin(), nav.end(), "Cookie") + std::count(nav.begin(), nav.end(), "Origin") +
                std::count(nav.begin(), nav.end(), "Referer"),
            0);
}

// A 600-byte body shows the split: the log holds 500 x's and then the line break, while the return
// is all 600 bytes. A reply-less error returns empty text and is still logged. The error reply's
// Set-Cookie reaches the shared store.
TEST(HttpErrorBody, LogsAShortBodyAndReturnsAllOfIt) {
  CookieStore store;
  HttpResponse r;
  r.status = 400;
  r.url = "https://h/api";
  r.body = std::string(600, 'x');
  r.headers = set_cookies({"fresh=1"});
  StderrCapture err(false);
  EXPECT_EQ(http_error_body(HttpError{r, "HTTP status 400"}, store), r.body);
  EXPECT_EQ(http_error_body(HttpError{std::nullopt, "connection refused"}, store), "");
  const std::string out = err.take();
  EXPECT_NE(out.find("[vor] HTTP 400 response body: " + std::string(500, 'x') + "\n"), std::string::npos);
  EXPECT_NE(out.find("[vor] Non-HTTP error (connection/timeout): connection refused"), std::string::npos);
  EXPECT_EQ(store.map.at("fresh"), "1");
}

// Letters, digits, '.', '-', '_' and '~' pass through unchanged. Every other byte is
// percent-encoded, so a two-byte UTF-8 character becomes two escapes.
TEST(QueryValues, OrdinaryValuesStayAndOthersAreEscaped) {
  for (const char* plain : {"AAPL", "BRK.B", "ACC-123", "a_b~c", "1700000000000", "-1"}) EXPECT_EQ(query_value(plain), plain);
  EXPECT_EQ(query_value("a b&c=d+e#f?%"), "a%20b%26c%3Dd%2Be%23f%3F%25");
  EXPECT_EQ(query_value("Zü"), "Z%C3%BC");
}

// https maps to wss and http to ws. The path stays in the WebSocket base but is dropped from the
// host, which keeps its port. A base without a scheme comes back unchanged as the WebSocket base.
TEST(ConnectorAddress, WebSocketBaseAndHost) {
  struct Case {
    const char* base;
    const char* ws;
    const char* host;
  };
  const Case cases[] = {
      {"https://trade.example.com", "wss://trade.example.com", "trade.example.com"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080", "127.0.0.1:8080"},
      {"https://h.example:8443/dx", "wss://h.example:8443/dx", "h.example:8443"},
      {"trade.example.com/x", "trade.example.com/x", "trade.example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws_base_of(c.base), c.ws);
    EXPECT_EQ(host_of(c.base), c.host);
  }
}

TEST(VorLog, StandardErrorAlwaysTheFileOnceSet) {
  TempDir dir;
  const auto file = dir / "vor_debug.log";
  // The path is reset first so that a path left by another test does not decide the outcome.
  set_vor_log_path_for_tests(std::nullopt);
  {
    StderrCapture err(false);
    vor_log("[vor] before");
    EXPECT_NE(err.take().find("] [vor] before\n"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // Once a path is set, lines go to both standard error and the file. The earlier line is not
  // copied into the file afterwards.
  set_vor_log_path_for_tests(file);
  {
    StderrCapture err(false);
    vor_log("[vor] ends in a break\n");
    const std::string out = err.take();
    EXPECT_NE(out.find("] [vor] ends in a break\n"), std::string::npos);
    // A trailing line break is not doubled on standard error, but the file gets an extra break
    // after it, and the file is created with mode 0600.
    EXPECT_EQ(out.find("break\n\n"), std::string::npos);
  }
  const std::string text = read_text_file(file);
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("] [vor] ends in a break\n\n"), std::string::npos);
  ASSERT_EQ(text.front(), '[');
  EXPECT_EQ(text.find("] "), 24u);  // "[YYYY-MM-DD HH:MM:SS.mmm] "
  EXPECT_EQ(testing_support::mode_of(file), 0600u);
  // Cleared again so that later tests log only to standard error.
  set_vor_log_path_for_tests(std::nullopt);
}

// Secrets are masked whatever their length; short ones where they stand by themselves.
TEST(VorLog, RegisteredSecretsAreMasked) {
  // Starts from an empty registry so that secrets noted by other tests cannot mask text here.
  forget_secrets_for_tests();
  for (const char* secret : {"hunter2-password", "session-cookie-value-0123456789", "pw1", "7", "en", "abcd"})
    note_secret(secret);
  struct Case {
    const char* line;
    const char* masked;
  };
  // Long secrets are masked anywhere: "abcd", four characters, is masked inside "xxabcdxx".
  // Shorter ones such as pw1, 7 and en are masked only where quotes, '=', ';', a space or the
  // line's end bound them, so "17" and "spw1" stay.
  const Case cases[] = {
      {"pw=hunter2-password c=session-cookie-value-0123456789", "pw=*** c=***"},
      {R"({"password":"pw1","pin":"7"})", R"({"password":"***","pin":"***"})"},
      {"Cookie: lang=en; id=7", "Cookie: lang=***; id=***"},
      {"login?user=x&password=pw1", "login?user=x&password=***"},
      {"long ones anywhere: xxabcdxx", "long ones anywhere: xx***xx"},
      {"short ones inside words stay: open 17 spw1", "short ones inside words stay: open 17 spw1"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_secrets(c.line), c.masked) << c.line;
  // Both log writers mask. dx_stderr_line writes the line without a timestamp and vor_log writes
  // it after one.
  StderrCapture err(false);
  dx_stderr_line("[auth] echo hunter2-password pw1");
  vor_log("[vor] echo session-cookie-value-0123456789 \"7\"");
  const std::string out = err.take();
  EXPECT_NE(out.find("[auth] echo *** ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] [vor] echo *** \"***\"\n"), std::string::npos) << out;
  forget_secrets_for_tests();
}

// The login secrets and every cookie's current value stay masked however many values rotate
// past; a body cut for a line is masked before it is cut.
TEST(VorLog, LoginSecretsAndCurrentCookiesOutliveAnyNumberOfRotations) {
  forget_secrets_for_tests();
  pin_secret("login-password-1");
  pin_secret("csrf-token-abcdef");
  note_cookie("JSESSIONID", "session-at-login-42");
  pin_secret("session-at-login-42");
  note_cookie("SESSION", "first-session-value");
  // The noise here is 300 rotating AWSALB values and 300 other noted secrets, ending with
  // balancer-1299. The pinned secrets, the current cookie values and SESSION's previous value all
  // stay masked through it.
  for (int i = 0; i < 300; ++i) {
    note_cookie("AWSALB", "balancer-" + std::to_string(1000 + i));
    note_secret("other-" + std::to_string(1000 + i));
  }
  note_cookie("SESSION", "second-session-value");
  const std::string line = scrub_secrets(
      "login-password-1 csrf-token-abcdef session-at-login-42 second-session-value balancer-1299 "
      "first-session-value");
  EXPECT_EQ(line, "*** *** *** *** *** ***") << line;
  // Earlier values of a rotating cookie are kept for the newest of them only.
  EXPECT_EQ(scrub_secrets("balancer-1000"), "balancer-1000");
  // masked_cut masks first and then cuts the masked text. A 12-character cut gives "head *** tai",
  // so the cut never splits a secret into readable pieces.
  EXPECT_EQ(masked_cut("head login-password-1 tail", 12), "head *** tai");
  EXPECT_EQ(masked_cut("head login-password-1", 8), "head ***");
  forget_secrets_for_tests();
}

}  // namespace
}  // namespace corvex::dxtrade
