// DXtrade connect against the fake platform on loopback: login, the first socket, the account
// switch with the second socket, the live-account guard, the default stock route, redirects, TLS,
// faults, and what reaches the diagnostic log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/config/test_dirs.h"
#include "core/credentials/memory_store.h"
#include "core/dxtrade/connect.h"
#include "core/dxtrade/vor_log.h"
#include "testing/dxtrade_test_support.h"
#include "testing/test_pki.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using dxtrade::DxTradeBroker;
using dxtrade::testing::StderrCapture;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The diagnostic log of this test process lives in a folder of its own.
class LogFolder : public ::testing::Environment {
 public:
  // Creates a fresh temporary folder and points APPDATA at it before the first test runs, so the
  // diagnostic log path built from APPDATA lands inside this folder; the third argument of setenv
  // replaces any value already set.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("APPDATA", dir_->path().c_str(), 1);
  }
  // Releases the folder object after the last test; APPDATA keeps naming its path.
  void TearDown() override { dir_.reset(); }
  // Reads APPDATA at each call rather than caching it, so the path follows whatever SetUp stored
  // there.
  static std::filesystem::path log_file() { return std::filesystem::path(std::getenv("APPDATA")) / "corvex" / "vor_debug.log"; }

 private:
  // Held through a pointer so the folder is made in SetUp, not when the environment object is
  // constructed at registration.
  std::unique_ptr<TempDir> dir_;
};
// Registration runs during static initialization; gtest takes ownership of the environment and
// calls SetUp before the first test and TearDown after the last. The returned pointer is kept only
// so the registration expression has somewhere to go.
[[maybe_unused]] auto* const g_log_folder = ::testing::AddGlobalTestEnvironment(new LogFolder);

// Two accounts; the platform session starts on ACC-1. The first socket brings two locate
// destinations and a locate request, the second (ACC-2) none, and routes for both accounts.
void locate_scenario(FakeDxTrade& fake) {
  // The fake calls this once per socket with that socket's account and index (0 for the first).
  // Every socket gets the default frames plus one routing frame that covers both accounts. The
  // lambda captures the fake by reference, so it must not outlive the fake.
  fake.snapshot = [&fake](const std::string& account, int index) {
    auto frames = fake.default_snapshot(account);
    frames.push_back(atmosphere_frame(
        {ws_message("RARE_DEFAULT_BROKERAGE_ROUTING",
                    R"({"defaultRoutes":{"ACC-1":{"STOCK":"NSDQ"},"ACC-2":{"STOCK":"ARCA","ETF":"BATS"}}})")}));
    // Only the first socket carries locate data. That lets the test show that data from before the
    // account switch survives the second socket.
    if (index == 0) {
      frames.push_back(atmosphere_frame(
          {ws_message("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["ETB","HTB"]})"),
           ws_message("SHORT_LOCATE_UPDATE", R"({"id":"L0","symbol":"XYZ","status":"PENDING","createdTime":0})")}));
    }
    return frames;
  };
}

// The session starts on ACC-1 but the configuration names ACC-2, so connect has to switch accounts
// and open a second socket.
TEST(DxTradeConnect, SwitchesToTheConfiguredAccountOverASecondSocket) {
  FakeDxTrade fake;
  locate_scenario(fake);
  // Captures stderr for the whole connect, so the diagnostic lines can be matched further down.
  StderrCapture err(true);
  auto connected = connect_fake(fake, paper_account("ACC-2"));
  // The captured text is added to the assertion messages, so a failing check prints the whole
  // connect log.
  const std::string out = err.take();
  ASSERT_TRUE(connected) << connected.error().display() << out;
  auto& state = connected->state;

  // Two sockets were opened, and the first has to close within two seconds, which leaves exactly
  // one open.
  EXPECT_EQ(fake.sockets_opened(), 2);
  EXPECT_TRUE(fake.wait_until([&] { return fake.sockets_open() == 1; }, 2000ms));
  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "ACC-2");
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.status, "Connected");
  // The second socket brought no short-locate data: the first one's is kept.
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"ETB", "HTB"}));
  ASSERT_EQ(state.short_locate_requests.size(), 1u);
  EXPECT_EQ(state.short_locate_requests[0].id, "L0");
  // The position comes from the second socket's snapshot, so its code names the target account.
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].positionKey->positionCode, std::optional<std::string>("P-ACC-2"));

  // connect returns a generic broker; the cast reaches the broker-specific accessors. A null
  // result would mean some other broker type came back.
  auto* dx = dynamic_cast<DxTradeBroker*>(connected->broker.get());
  ASSERT_NE(dx, nullptr);
  EXPECT_EQ(dx->account_id(), std::optional<std::string>("ACC-2"));
  EXPECT_EQ(dx->csrf_token(), fake.csrf_token);
  EXPECT_EQ(dx->tracking_id(), fake.tracking_id);
  EXPECT_EQ(dx->base_url(), fake.base_url());
  // The routing frame gives ACC-2 the STOCK route ARCA, and that must be chosen over NSDQ, the
  // route of the account the session started on.
  EXPECT_EQ(dx->default_stock_route(), std::optional<std::string>("ARCA"));
  // The fake's session of the last request now sits on the target account.
  EXPECT_EQ(fake.session_account(fake.requests().back().session), "ACC-2");

  // No STOCK route in the user's settings: it is saved over the socket for the target account.
  EXPECT_TRUE(fake.wait_until([&] { return !fake.ws_frames().empty(); }, 2000ms));
  // The settings frame is written only after the snapshot shows no STOCK route in the user's
  // settings, so the test waits for it. It has to name the target account and the ARCA route.
  EXPECT_EQ(fake.ws_frames().front(),
            R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_ACC-2 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"})");

  // Each fragment only has to appear somewhere in the captured text; the order is not checked.
  // Fragments whose counts may vary are matched as prefixes. The last one starts with "] " because
  // that line follows a bracketed prefix.
  for (const char* line : {"[connect] Account switch: target=ACC-2, current=Some(\"ACC-1\"), needs_new_ws=true\n",
                           // Before the drain the first socket's snapshot may still be on its way.
                           "[connect] Pre-drain short locate: ",
                           "[connect] Post-drain short locate: 2 destinations, 1 requests\n",
                           "[connect] Saved 2 destinations and 1 locates before new WS\n",
                           "[connect] New WS handshake: 0 destinations, 0 requests\n",
                           "[connect] Merging 2 saved short locate destinations from pre-switch WS\n",
                           "[connect] Merging 1 saved short locate requests from pre-switch WS\n",
                           "[connect] Final short locate: 2 destinations, 1 requests\n",
                           "[connect] default_stock_route=Some(\"ARCA\") user_has_stock_route=false\n",
                           "[connect] USER_SETTINGS missing STOCK route — setting DEFAULT_ORDER_ROUTE_ACC-2 STOCK=ARCA\n",
                           "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route\n",
                           "] [connect] VOR diagnostic log initialized\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Accepts any three of the listed cookie names in any order, each optionally followed by a comma
  // and a space.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"re(\] \[connect\] Final cookie keys: \[("(JSESSIONID|DXAUTH|lang)"(, )?){3}\])re")))
      << out;
}

// Each request's header set is compared with the broker's own header builders, so the builders and
// the real requests cannot drift apart.
TEST(DxTradeConnect, RequestsCarryTheBrowserHeaderSets) {
  FakeDxTrade fake;
  auto connected = connect_fake(fake, paper_account("ACC-1"), fast_timings(), "//");
  ASSERT_TRUE(connected) << connected.error().display();
  const auto reqs = fake.requests();
  // At least the page, the login and the switch must have been sent.
  ASSERT_GE(reqs.size(), 3u);
  const std::string base = fake.base_url();

  // The login page: a browser navigation, no cookie yet.
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/");
  // as_fake converts the builder's headers into the fake's form, so the whole header set is
  // compared, not single values.
  EXPECT_EQ(set_headers(reqs[0]), as_fake(dxtrade::navigation_headers()));
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string(dxtrade::kBrowserUserAgent));

  // The login: the page's cookie, no token, the password first in the body.
  ASSERT_FALSE(reqs[1].session.empty());
  // The login's cookie is exactly the session id that the fake handed out on the page request.
  const std::string first_cookie = "JSESSIONID=" + reqs[1].session;
  EXPECT_EQ(reqs[1].path, "/api/auth/login");
  // The builder is given the cookie that was actually sent, and "?" when none was. The comparison
  // then checks every other header, and a missing cookie still shows up as a mismatch.
  EXPECT_EQ(set_headers(reqs[1]), as_fake(dxtrade::login_headers(base, reqs[1].header("Cookie").value_or("?"))));
  EXPECT_EQ(reqs[1].header("Cookie"), first_cookie);
  // This is an exact string compare, so the key order (password before username) is part of what
  // is checked.
  EXPECT_EQ(reqs[1].body, R"({"password":")" + fake.password + R"(","username":")" + fake.username + R"("})");

  // The account switch (already on ACC-1: answered 409, and connect goes on without a new socket).
  EXPECT_EQ(reqs[2].path, "/api/accounts/switch");
  // The target account travels in the query; the body stays empty.
  EXPECT_EQ(reqs[2].query, "accountId=ACC-1");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(set_headers(reqs[2]),
            as_fake(dxtrade::account_switch_headers(base, fake.csrf_token, reqs[2].header("Cookie").value_or("?"))));
  // After the login, the cookie sent with the switch carries DXAUTH as well.
  EXPECT_NE(reqs[2].header("Cookie")->find("DXAUTH="), std::string::npos);
  EXPECT_EQ(fake.sockets_opened(), 1);

  // The upgrade: exactly the connector's query and the handshake headers, no user agent.
  const auto up = fake.upgrades();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].path, "/client/connector");
  // The query must match character for character, including the percent-encoded content type.
  EXPECT_EQ(up[0].query,
            "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
            "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
            "&sessionState=dx-new&guest-mode=false");
  // The names are sorted so the check does not depend on the order in which the client sent its
  // headers.
  std::vector<std::string> names;
  for (const auto& [k, v] : up[0].headers) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Cookie", "Host", "Origin", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  // Host names the loopback address and the fake's port.
  EXPECT_EQ(up[0].header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(up[0].header("Origin"), base);
  EXPECT_EQ(up[0].header("Sec-WebSocket-Version"), "13");
  // 24 characters is the length of a base64-encoded 16-byte key, as the WebSocket handshake uses.
  EXPECT_EQ(up[0].header("Sec-WebSocket-Key")->size(), 24u);
}

TEST(DxTradeConnect, EmptyValuedHeadersAreSentEmpty) {
  FakeDxTrade fake;
  // The page sets a cookie whose session the fake does not know. The login then fails, but the
  // cookie still has to be forwarded unchanged.
  fake.set_reply("GET", "/", reply_with(200, "<html>no token here</html>", {{"Set-Cookie", "JSESSIONID=none"}}));
  auto connected = connect_fake(fake, paper_account("ACC-1"));
  ASSERT_FALSE(connected);  // an unknown session cannot log in
  const auto login = fake.requests_to("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].header("Cookie"), "JSESSIONID=none");

  // A page without the token: the login goes on and the token header is sent empty.
  FakeDxTrade second;
  // An empty token stands for a login page that carries none.
  second.csrf_token = "";
  auto ok = connect_fake(second, paper_account("ACC-1"));
  ASSERT_TRUE(ok) << ok.error().display();
  const auto sw = second.requests_to("/api/accounts/switch");
  ASSERT_EQ(sw.size(), 1u);
  // header() returns an optional, so this checks that the header was present with an empty value,
  // not left out.
  EXPECT_EQ(sw[0].header("X-CSRF-Token"), "");
}

// Table-driven: each setup changes one thing on an otherwise working fake, and the error kind plus
// a pattern over the displayed text must follow from it.
TEST(DxTradeConnect, FailuresBecomeTheirErrors) {
  struct Case {
    const char* name;
    void (*setup)(FakeDxTrade&);
    CoreError::Kind kind;
    const char* text;  // a regular expression over the display text
  };
  // Example: in "wrong password" the setup changes the fake's username after the test has read it,
  // so connect logs in under the old name and the fake rejects it.
  const Case cases[] = {
      {"wrong password", [](FakeDxTrade& f) { f.username = "intruder"; }, CoreError::Kind::Login,
       "^login failed: Invalid credentials$"},
      {"success as text",
       [](FakeDxTrade& f) { f.set_reply("POST", "/api/auth/login", reply_with(200, R"({"loginInfoTO":{"successful":"true"}})")); },
       CoreError::Kind::Login,
       "^login failed: the platform did not confirm the login: \\{\"loginInfoTO\":\\{\"successful\":\"true\"\\}\\}$"},
      {"login refused with a status",
       [](FakeDxTrade& f) {
         f.set_reply("POST", "/api/auth/login", reply_with(401, R"({"message":"Invalid username or password"})"));
       },
       CoreError::Kind::Login, "^login failed: Invalid username or password$"},
      {"login not JSON",
       [](FakeDxTrade& f) { f.set_reply("POST", "/api/auth/login", reply_with(200, "<html>")); },
       CoreError::Kind::Io, "^IO error: Failed to read JSON: "},
      {"login page error",
       [](FakeDxTrade& f) { f.set_reply("GET", "/", reply_with(503, "maintenance")); },
       CoreError::Kind::Login, "^login failed: HTTP 503: maintenance$"},
      {"login page hangs up",
       [](FakeDxTrade& f) { f.set_reply("GET", "/", hang_up_reply()); },
       CoreError::Kind::Http, "^HTTP error: error sending request"},
      {"upgrade refused",
       [](FakeDxTrade& f) { f.refuse_next_upgrade(503); },
       CoreError::Kind::WebSocket, "^WebSocket error: .*503"},
      {"four redirects", [](FakeDxTrade& f) { f.redirect_next_upgrades(4); }, CoreError::Kind::WebSocket,
       "^WebSocket error: too many redirects$"},
      {"switch without a reply",
       [](FakeDxTrade& f) { f.set_reply("POST", "/api/accounts/switch", hang_up_reply()); },
       CoreError::Kind::Http, "^HTTP error: error sending request"},
  };
  // A new fake per case, so no setup leaks into the next case.
  for (const auto& c : cases) {
    FakeDxTrade fake;
    // Read before setup runs, so a setup that changes the fake's username makes the credentials
    // below stop matching.
    const std::string user = fake.username;
    c.setup(fake);
    StderrCapture err(false);
    BrokerConfig broker;
    broker.base_url = fake.base_url();
    // connect_with takes the credentials directly, so no credential store is involved here.
    auto connected =
        DxTradeBroker::connect_with(broker, paper_account("ACC-1"), BrokerLogin{user, fake.password}, fast_timings());
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().kind(), c.kind) << c.name;
    // regex_search with the ^ anchors makes each pattern match from the start of the text;
    // patterns without a trailing $ allow any detail after the prefix.
    EXPECT_TRUE(std::regex_search(connected.error().display(), std::regex(c.text)))
        << c.name << ": " << connected.error().display();
  }
}

// A peer that accepts the connection and never answers must be ended by the per-request or socket
// connect time-out, not waited on for ever.
TEST(DxTradeConnect, SilentPeersCannotHangConnect) {
  struct Case {
    const char* name;
    void (*setup)(FakeDxTrade&);
    CoreError::Kind kind;
  };
  const Case cases[] = {
      {"login page", [](FakeDxTrade& f) { f.set_reply("GET", "/", silent_reply()); }, CoreError::Kind::Http},
      {"upgrade", [](FakeDxTrade& f) { f.silence_next_upgrade(); }, CoreError::Kind::WebSocket},
  };
  for (const auto& c : cases) {
    FakeDxTrade fake;
    c.setup(fake);
    auto timings = fast_timings();
    // Both time-outs are cut to 700 ms, so a silent peer fails the connect well inside the bound
    // below.
    timings.http.timeout = 700ms;
    timings.ws.connect_timeout = 700ms;
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_fake(fake, paper_account("ACC-1"), timings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().kind(), c.kind) << c.name << ": " << connected.error().display();
    // scaled adjusts the bound to the test time scale; three seconds leaves room for the 700 ms
    // time-out plus the steps before it.
    EXPECT_LT(took, scaled(3s)) << c.name;
  }
}

// The whole connect has one bound: a platform that holds every reply (each within its own
// request time-out) fails the connect at the bound with a plain text, not minutes later.
TEST(DxTradeConnect, SlowRepliesEndTheConnectAtItsBound) {
  EXPECT_EQ(dxtrade::ConnectTimings{}.whole_connect, 45s);  // the bound the program runs with
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // every reply; zero: the login is never answered
  };
  // A tenth of the real figures: replies held 25 s against a 45 s bound.
  const Case cases[] = {{"every reply held", 2500ms}, {"login never answered", 0ms}};
  // Each case gets its own fake, with the same four endpoints held back.
  for (const auto& c : cases) {
    FakeDxTrade fake;
    const std::pair<const char*, const char*> held[] = {
        {"GET", "/"}, {"POST", "/api/auth/login"}, {"POST", "/api/accounts/switch"}, {"PUT", "/api/users/settings"}};
    for (const auto& [method, path] : held) {
      FakeReply reply;
      reply.act_first = true;
      // In the first case every held reply waits 2500 ms. The page and the login alone then need
      // 5000 ms, which is past the 4500 ms bound.
      reply.delay = c.held;
      // Only the login goes silent, and only when the hold is zero. In the second case every other
      // reply comes at once and the login never comes.
      reply.silent = c.held == 0ms && std::string_view(path) == "/api/auth/login";
      fake.set_reply(method, path, reply);
    }
    auto timings = fast_timings();
    // The per-request time-outs of 30 s and the 12 s snapshot window are all longer than the 4500
    // ms whole-connect bound, so only that bound can end the connect.
    timings.whole_connect = 4500ms;
    timings.http.timeout = 30s;
    timings.ws.connect_timeout = 30s;
    timings.snapshot_window = 12s;
    dxtrade::testing::StderrCapture quiet(false);
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_fake(fake, paper_account("ACC-2"), timings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().kind(), CoreError::Kind::TimedOut) << c.name << ": " << connected.error().display();
    // The text states the bound in milliseconds and nothing about which step was slow.
    EXPECT_EQ(connected.error().display(),
              "The platform did not complete the login and the stream within 4500 ms: try again later");
    // One second of slack above the bound for teardown and scheduling.
    EXPECT_LE(took, 4500ms + 1000ms) << c.name;
  }
}

TEST(DxTradeConnect, UpgradeRedirects) {
  {
    FakeDxTrade fake;
    // Three redirects give four upgrade requests, the first plus three hops. Four redirects fail,
    // as the error table above shows.
    fake.redirect_next_upgrades(3);
    auto connected = connect_fake(fake, paper_account("ACC-1"));
    ASSERT_TRUE(connected) << connected.error().display();
    const auto up = fake.upgrades();
    ASSERT_EQ(up.size(), 4u);
    for (const auto& u : up) {  // the same handshake values on every hop
      EXPECT_EQ(u.header("Host"), up[0].header("Host"));
      EXPECT_EQ(u.header("Cookie"), up[0].header("Cookie"));
      EXPECT_EQ(u.header("Origin"), fake.base_url());
    }
    // The last upgrade went to the third redirect target, whose query starts with hop=3, not to
    // the first URL again.
    EXPECT_EQ(up[3].query.substr(0, 6), "hop=3&");
  }
  {
    // Another host (same machine under another name): the session cookies stay behind, and the
    // platform there refuses the unknown visitor.
    FakeDxTrade fake;
    // Same machine and port under another host name, so the cookies tied to the first host are not
    // sent on the redirected upgrade.
    fake.redirect_next_upgrades(1, "ws://localhost:" + std::to_string(fake.port()));
    auto connected = connect_fake(fake, paper_account("ACC-1"));
    ASSERT_FALSE(connected);
    const auto up = fake.upgrades();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_TRUE(up[0].has_header("Cookie"));
    EXPECT_FALSE(up[1].has_header("Cookie"));
  }
}

TEST(DxTradeConnect, LiveAccountGuard) {
  struct Case {
    const char* name;
    std::vector<FakeAccount> accounts;
    std::optional<std::string> configured;
    bool allow_live;
    bool switch_fails;
    std::optional<std::string> refused;  // the guard's text, or nothing when connect succeeds
  };
  // The guard checks the configured account's paper flag as the platform lists it. An absent flag
  // or an account that is not listed counts as not paper.
  const Case cases[] = {
      {"paper", {{"ACC-1", true}}, "ACC-1", false, false, std::nullopt},
      {"live refused", {{"ACC-1", false}}, "ACC-1", false, false,
       "live account guard: account ACC-1 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
       "to trade on live accounts."},
      {"flag absent refused", {{"ACC-1", std::nullopt}}, std::nullopt, false, false,
       "live account guard: account ACC-1 is not a paper account (paperMoney=None). Set allow_live = true to trade "
       "on live accounts."},
      {"live allowed", {{"ACC-1", false}}, "ACC-1", true, false, std::nullopt},
      // The switch to the live account fails: the session stays on the paper one, but orders would
      // name the configured account, and that is what the guard checks.
      {"failed switch to a live account", {{"ACC-1", true}, {"LIVE-9", false}}, "LIVE-9", false, true,
       "live account guard: account LIVE-9 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
       "to trade on live accounts."},
      {"account the platform never listed", {{"ACC-1", true}}, "GHOST", false, true,
       "live account guard: account GHOST is not a paper account (paperMoney=None). Set allow_live = true to trade "
       "on live accounts."},
  };
  for (const auto& c : cases) {
    FakeDxTrade fake;
    fake.accounts = c.accounts;
    // A 500 on the switch leaves the session on its first account while the configuration still
    // names the other one.
    if (c.switch_fails) fake.set_reply("POST", "/api/accounts/switch", reply_with(500, R"({"error":"busy"})"));
    AccountConfig account = paper_account(c.configured);
    // Set after paper_account builds the configuration, so each case chooses whether live accounts
    // are allowed.
    account.allow_live = c.allow_live;
    StderrCapture err(false);
    auto connected = connect_fake(fake, account);
    if (!c.refused) {
      EXPECT_TRUE(connected) << c.name << ": " << connected.error().display();
    } else {
      ASSERT_FALSE(connected) << c.name;
      EXPECT_EQ(connected.error().kind(), CoreError::Kind::LiveAccountGuard) << c.name;
      // The full display text is compared, including the flag shown as Some(false) or None.
      EXPECT_EQ(connected.error().display(), *c.refused) << c.name;
    }
  }
  // No account at all: nothing to switch to, and the guard names "unknown".
  FakeDxTrade fake;
  // An empty initial account means the session starts with no account, and none is configured
  // either.
  fake.initial_account = "";
  StderrCapture err(false);
  auto connected = connect_fake(fake, paper_account(std::nullopt));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().account(), "unknown");
  // With no target account, connect sends no switch request at all.
  EXPECT_TRUE(fake.requests_to("/api/accounts/switch").empty());
}

TEST(DxTradeConnect, StockRouteAlreadySetOrSavedOverRest) {
  {
    FakeDxTrade fake;
    // The user's settings already hold a STOCK route for ACC-1, so no settings frame should be
    // written.
    fake.snapshot = [&fake](const std::string& account, int) {
      auto frames = fake.default_snapshot(account);
      frames.push_back(atmosphere_frame(
          {ws_message("USER_SETTINGS", R"({"settings":{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK":"NSDQ"}})")}));
      return frames;
    };
    auto connected = connect_fake(fake, paper_account("ACC-1"));
    ASSERT_TRUE(connected);
    // Waits 300 ms for any frame on the socket and expects none to come.
    EXPECT_FALSE(fake.wait_until([&] { return !fake.ws_frames().empty(); }, 300ms));
  }
  {
    // The socket is gone before the settings can be written: the REST fallback, answered with an
    // error, is reported and connect still succeeds with the fallback route.
    FakeDxTrade fake;
    fake.snapshot = [&fake](const std::string& account, int) {
      auto frames = fake.default_snapshot(account);
      // Empty settings, so connect has to write the STOCK route.
      frames.push_back(atmosphere_frame({ws_message("USER_SETTINGS", R"({"settings":{}})")}));
      return frames;
    };
    // The REST fallback answers 500, so connect has to report that failure and still succeed.
    fake.set_reply("PUT", "/api/users/settings", reply_with(500, "{}"));
    fake.set_reply("POST", "/api/accounts/switch", reply_with(200, "{}"));
    fake.after_switch = [](const std::string&) { return std::vector<std::string>{}; };
    auto timings = fast_timings();
    StderrCapture err(true);
    // Cut the socket once the snapshot is in, before connect writes the settings.
    std::thread cutter([&] {
      // Waits up to three seconds for the switch request, then cuts the socket, so the write over
      // the socket fails and the REST fallback is tried.
      fake.wait_until([&] { return !fake.requests_to("/api/accounts/switch").empty(); }, 3000ms);
      fake.drop_socket();
    });
    auto connected = connect_fake(fake, paper_account("ACC-1"), timings);
    // Joined before any assertion, so an early return cannot leave the thread running.
    cutter.join();
    const std::string out = err.take();
    ASSERT_TRUE(connected) << connected.error().display();
    const auto put = fake.requests_to("/api/users/settings");
    ASSERT_EQ(put.size(), 1u) << out;
    // The fallback route SMART for the configured account, sent as the PUT body.
    EXPECT_EQ(put[0].body, R"({"settings":{"DEFAULT_ORDER_ROUTE_ACC-1 STOCK":"SMART"}})");
    // The exact header set of the PUT: content type, token and the session cookie actually sent.
    EXPECT_EQ(set_headers(put[0]), (FakeHeaders{{"Content-Type", "application/json; charset=UTF-8"},
                                                {"X-CSRF-Token", fake.csrf_token},
                                                {"Cookie", put[0].header("Cookie").value_or("?")}}));
    // Both failures show in the log: first the socket write, then the REST status.
    EXPECT_NE(out.find("[connect] WS settings write failed: WebSocket error: "), std::string::npos) << out;
    EXPECT_NE(out.find("[connect] WARNING: Could not set default stock route via REST: HTTP status 500"),
              std::string::npos)
        << out;
    auto* dx = dynamic_cast<DxTradeBroker*>(connected->broker.get());
    // The broker keeps the fallback route even though saving it failed.
    EXPECT_EQ(dx->default_stock_route(), std::optional<std::string>("SMART"));
  }
}

TEST(DxTradeConnect, CredentialsComeFromTheStore) {
  FakeDxTrade fake;
  auto store = std::make_shared<MemoryCredentialStore>();
  // The store is installed process-wide, so dxtrade::connect reads credentials from it.
  install_credential_store(store);
  Config config;
  config.broker.base_url = fake.base_url();
  config.account = paper_account("ACC-1");
  // With the store still empty, connect fails with a configuration error before sending any
  // request.
  auto missing = dxtrade::connect(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Config);
  EXPECT_TRUE(fake.requests().empty());

  // Stores the fake's credentials, so the next connect can log in.
  ASSERT_TRUE(save_broker_credentials(fake.username, fake.password, *store));
  // The real timings: one snapshot and one drain, a few seconds.
  auto connected = dxtrade::connect(config);
  // Uninstalled before the checks that follow, so their early return does not leave the store
  // installed.
  install_credential_store(nullptr);
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(connected->broker->broker_name(), "dxtrade");
}

TEST(DxTradeConnect, OverTlsWithTheTestAuthority) {
  // The certificate names localhost and the loopback address, so the host name used below matches
  // it.
  const TestPki pki = make_test_pki({"localhost"}, {"127.0.0.1"});
  TempDir dir;
  // The authority's certificate is written to a file that the TLS client can be pointed at.
  testing_support::write_text_file(dir / "ca.pem", pki.ca_pem);
  FakeDxTrade::Options options;
  options.tls = true;
  options.cert_chain_pem = pki.server_cert_pem;
  options.key_pem = pki.server_key_pem;
  // The fake serves under the host name, so the client checks the certificate against that name.
  options.host = "localhost";
  FakeDxTrade fake(options);
  {
    ScopedEnv env;
    // SSL_CERT_FILE makes TLS verification trust the test authority for this block.
    env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
    auto connected = connect_fake(fake, paper_account("ACC-1"));
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(fake.upgrades().at(0).header("Origin"), fake.base_url());
    // The Host header carries the host name, not the address.
    EXPECT_EQ(fake.upgrades().at(0).header("Host"), "localhost:" + std::to_string(fake.port()));
  }
  // Without the authority the certificate is refused before anything is sent.
  ScopedEnv env;
  // A file that does not exist leaves the test authority unknown, so the server certificate cannot
  // be verified.
  env.set("SSL_CERT_FILE", (dir / "missing.pem").string());
  auto refused = connect_fake(fake, paper_account("ACC-1"));
  ASSERT_FALSE(refused);
  // The failure surfaces as an HTTP error from the very first request.
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Http);
}

}  // namespace
}  // namespace corvex::testing
