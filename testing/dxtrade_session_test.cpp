// The DXtrade session thread against the fake platform: events from frames, the heartbeat, the
// keepalive, the session refresh, pings, and the ways the session ends. Durations are cut short;
// one test runs the real cadence (it is registered separately, as slow).
#include "core/broker/test_orders.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/test_dirs.h"
#include "core/dxtrade/vor_log.h"
#include "testing/dxtrade_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using dxtrade::DxTradeBroker;
using dxtrade::testing::StderrCapture;

struct Session {
  // `quiet`: capture connect's lines; leave it off when the test captures standard error itself.
  explicit Session(FakeDxTrade& f, bool quiet = true, dxtrade::ConnectTimings timings = fast_timings()) : fake(f) {
    std::optional<StderrCapture> capture;
    if (quiet) capture.emplace(false);
    auto c = connect_fake(fake, paper_account("ACC-1"), timings);
    EXPECT_TRUE(c) << c.error().display();
    if (!c) return;
    connected.emplace(std::move(*c));
    dx = dynamic_cast<DxTradeBroker*>(connected->broker.get());
    stream = connected->start_events();
  }
  FakeDxTrade& fake;
  std::optional<ConnectedBroker> connected;
  DxTradeBroker* dx = nullptr;
  EventStream stream;
};

int count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

std::vector<std::string> drain_for(EventReceiver& rx, std::chrono::milliseconds d) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    auto e = rx.recv_for(20ms);
    if (e) out.push_back(dxtrade::testing::describe(*e));
    else if (e.error() == rt::RecvError::Closed) break;
  }
  return out;
}

// A quiet stream: a Heartbeat after each quiet read, the keepalive text, and the session refresh,
// each at its cadence (reads of 100 ms, keepalive every 300 ms, refresh 100 ms in and then every
// 400 ms). The events are taken until each has come a few times, however slow the machine; their
// counts may then not exceed what the cadence allows in the time the session has had.
TEST(DxTradeSession, QuietStreamHeartbeatKeepaliveAndRefresh) {
  FakeDxTrade fake;
  const std::size_t before = fake.requests().size();
  const auto not_before = std::chrono::steady_clock::now();  // the session starts later than this
  Session s(fake);
  ASSERT_TRUE(s.dx);
  const std::size_t connect_switches = 1;  // connect's own switch comes first
  auto refresh_count = [&] { return fake.requests_to("/api/accounts/switch").size() - connect_switches; };
  std::vector<std::string> events;
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(5000));
  while ((count_of(events, "Heartbeat") < 6 || count_of(fake.ws_frames(), "X") < 2 || refresh_count() < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    auto e = s.stream.events.recv_for(20ms);
    if (e) events.push_back(dxtrade::testing::describe(*e));
    else if (e.error() == rt::RecvError::Closed) break;
  }
  const auto refreshes = fake.requests_to("/api/accounts/switch");
  const auto ran = std::chrono::steady_clock::now() - not_before;
  const auto at_most = [&](std::chrono::milliseconds every) { return static_cast<int>(ran / every) + 2; };
  const int heartbeats = count_of(events, "Heartbeat");
  const int keepalives = count_of(fake.ws_frames(), "X");
  EXPECT_GE(heartbeats, 6) << ::testing::PrintToString(events);
  EXPECT_LE(heartbeats, at_most(100ms));
  EXPECT_GE(keepalives, 2);
  EXPECT_LE(keepalives, at_most(300ms));
  ASSERT_GE(refreshes.size(), connect_switches + 2);
  EXPECT_LE(static_cast<int>(refreshes.size() - connect_switches), at_most(400ms));
  const auto& r = refreshes[connect_switches];
  EXPECT_EQ(r.query, "accountId=ACC-1");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_header("User-Agent"));
  EXPECT_EQ(set_headers(r), as_fake(dxtrade::session_refresh_headers(fake.base_url(), fake.csrf_token, fake.tracking_id,
                                                                    r.header("Cookie").value_or("?"))));
  EXPECT_GT(fake.requests().size(), before);

  // The refresh names the account the user switched to, not the one chosen at connect.
  ASSERT_TRUE(s.dx->switch_account("ACC-2"));
  const std::size_t switched = fake.requests_to("/api/accounts/switch").size();
  ASSERT_TRUE(fake.wait_until([&] { return fake.requests_to("/api/accounts/switch").size() > switched; },
                              scaled(std::chrono::milliseconds(2000))));
  EXPECT_EQ(fake.requests_to("/api/accounts/switch").back().query, "accountId=ACC-2");
}

TEST(DxTradeSession, FramesBecomeEventsInOrder) {
  FakeDxTrade fake;
  Session s(fake);
  ASSERT_TRUE(s.dx);
  fake.push(atmosphere_frame({ws_message("ORDERS", "[]", "ACC-1"), ws_message("NO_SUCH_TYPE", "{}"),
                              ws_message("ACCOUNT_METRICS", R"({"allMetrics":{"equity":1000}})", "ACC-1")}));
  // A message cut across two frames arrives whole.
  const std::string split = atmosphere_frame({ws_message("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["ETB"]})")});
  fake.push(split.substr(0, 20));
  fake.push(split.substr(20));
  fake.push(atmosphere_frame({fake.tracking_id + "|0|X|"}));  // a tracking id alone: nothing
  auto events = events_until(s.stream.events, "ShortLocateDestinations");
  std::vector<std::string> data;
  for (const auto& e : events)
    if (e != "Heartbeat") data.push_back(e.substr(0, e.find(' ') == std::string::npos ? e.size() : e.find(' ')));
  EXPECT_EQ(data, (std::vector<std::string>{"Orders", "AccountMetrics", "ShortLocateDestinations"}))
      << ::testing::PrintToString(events);
  EXPECT_TRUE(contains(events, "ShortLocateDestinations [\"ETB\"]"));
}

// A message whose length prefix promises far more than comes, then ten good ones: the ten reach
// the event channel at once and in order, in one frame or one frame each.
TEST(DxTradeSession, AWrongLengthDoesNotHoldBackTheMessagesBehindIt) {
  for (const bool one_frame : {true, false}) {
    FakeDxTrade fake;
    Session s(fake);
    ASSERT_TRUE(s.dx);
    const std::string cut = R"(5000|{"type":"ORDERS","accountId":"ACC-1","body":[{"orderId":1,"symbol":"AAPL",)";
    std::vector<std::string> good;
    for (int i = 0; i < 10; ++i)
      good.push_back(ws_message("ACCOUNT_METRICS", R"({"allMetrics":{"equity":)" + std::to_string(1000 + i) + "}}", "ACC-1"));
    const auto sent = std::chrono::steady_clock::now();
    if (one_frame) {
      fake.push(cut + atmosphere_frame(good));
    } else {
      fake.push(cut);
      for (const auto& m : good) fake.push(atmosphere_frame({m}));
    }
    std::vector<std::string> equities;
    const auto deadline = sent + 2s;
    while (equities.size() < 10 && std::chrono::steady_clock::now() < deadline) {
      auto e = s.stream.events.recv_for(20ms);
      if (!e) continue;
      const std::string d = dxtrade::testing::describe(*e);
      if (auto at = d.find("\"equity\":"); at != std::string::npos) equities.push_back(d.substr(at + 9, 6));
    }
    ASSERT_EQ(equities.size(), 10u) << (one_frame ? "one frame" : "a frame each");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(equities[i], std::to_string(1000 + i) + ".0") << i;
  }
}

TEST(DxTradeSession, PingIsAnsweredWithItsPayload) {
  FakeDxTrade fake;
  Session s(fake);
  ASSERT_TRUE(s.dx);
  fake.ping("are-you-there");
  EXPECT_TRUE(fake.wait_until([&] { return !fake.pongs().empty(); }, 2000ms));
  EXPECT_EQ(fake.pongs(), (std::vector<std::string>{"are-you-there"}));
}

TEST(DxTradeSession, EndsOnCloseErrorOrAGoneReceiver) {
  {
    // The server's Close: one line, a reply Close, and the channel ends after the events sent.
    FakeDxTrade fake;
    Session s(fake);
    ASSERT_TRUE(s.dx);
    StderrCapture err(false);
    fake.push_message("ORDERS", "[]", "ACC-1");
    fake.close_socket();
    auto events = events_until(s.stream.events, "no such event");
    EXPECT_TRUE(contains(events, "Orders ACC-1 []"));
    EXPECT_EQ(s.stream.events.recv_for(10ms).error(), rt::RecvError::Closed);
    s.stream.threads.clear();
    const std::string out = err.take();
    EXPECT_EQ(out.find("[ws] Server sent Close frame — stream ending\n"), out.rfind("[ws] Server sent Close frame"));
    EXPECT_NE(out.find("[ws] Server sent Close frame — stream ending\n"), std::string::npos) << out;
    EXPECT_TRUE(fake.wait_until([&] { return fake.sockets_open() == 0; }, 2000ms));
  }
  {
    // A cut connection is a stream error.
    FakeDxTrade fake;
    Session s(fake);
    ASSERT_TRUE(s.dx);
    StderrCapture err(false);
    fake.drop_socket();
    events_until(s.stream.events, "no such event");
    s.stream.threads.clear();
    EXPECT_NE(err.take().find("[ws] Stream error (closing): "), std::string::npos);
  }
  {
    // The receiver goes away on a quiet stream: the next heartbeat fails, and a Close goes out.
    FakeDxTrade fake;
    Session s(fake);
    ASSERT_TRUE(s.dx);
    ASSERT_TRUE(fake.wait_until([&] { return fake.sockets_open() == 1; }, 2000ms));
    const auto start = std::chrono::steady_clock::now();
    s.stream.events = EventReceiver{};
    EXPECT_TRUE(fake.wait_until([&] { return fake.close_frames_received() == 1; }, 2000ms));
    EXPECT_TRUE(fake.wait_until([&] { return fake.sockets_open() == 0; }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(1500ms));
    s.stream.threads.clear();
  }
}

// The session pings the platform; a quiet platform that answers stays connected, one that freezes
// with its sockets open is given up once it has been silent for the limit. The limit is several
// Pings long, and longer in the slower builds, so that only the freeze reaches it.
TEST(DxTradeSession, AFrozenPlatformEndsTheSession) {
  const auto ping = 100ms;
  const auto silence = scaled(std::chrono::milliseconds(600));
  FakeDxTrade fake;
  auto timings = fast_timings();
  timings.session.ping_interval = ping;
  timings.session.silence_limit = silence;
  Session s(fake, true, timings);
  ASSERT_TRUE(s.dx);
  StderrCapture err(false);
  // Quiet but alive for several silence limits: its Pongs keep the session.
  const int pings_before = fake.pings_received();
  auto events = drain_for(s.stream.events, silence * 3);
  EXPECT_GE(fake.pings_received() - pings_before, 8);
  auto alive = s.stream.events.recv_for(200ms);
  EXPECT_TRUE(alive || alive.error() != rt::RecvError::Closed) << ::testing::PrintToString(events);

  fake.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  events_until(s.stream.events, "no such event", silence + scaled(std::chrono::milliseconds(5000)));
  const auto lost = std::chrono::steady_clock::now() - frozen;
  EXPECT_EQ(s.stream.events.recv_for(10ms).error(), rt::RecvError::Closed);
  // The last Pong came at most a Ping or two before the freeze. The end also waits out the Close
  // that the frozen platform never answers.
  EXPECT_GE(lost, silence - 3 * ping);
  EXPECT_LT(lost, silence + timings.ws.close_timeout + scaled(std::chrono::milliseconds(2000)));
  s.stream.threads.clear();
  EXPECT_NE(err.take().find("[ws] Stream error (closing): no frame from the server for " +
                            std::to_string(silence.count()) + " ms\n"),
            std::string::npos);
}

// The session thread may start well after the connect last read the socket (the application has
// its own steps between the two). The platform's silence counts from the start, when the Pings
// begin, not from the connect's last frame.
TEST(DxTradeSession, ALateStartIsNoSilenceOfThePlatform) {
  // Long enough that a session thread kept waiting for its turn on a full machine is no silence.
  const auto silence = scaled(std::chrono::milliseconds(1000));
  FakeDxTrade fake;
  auto timings = fast_timings();
  timings.session.ping_interval = 50ms;
  timings.session.silence_limit = silence;
  std::optional<ConnectedBroker> connected;
  {
    StderrCapture quiet(false);
    auto c = connect_fake(fake, paper_account("ACC-1"), timings);
    ASSERT_TRUE(c) << c.error().display();
    connected.emplace(std::move(*c));
  }
  std::this_thread::sleep_for(silence * 2);  // the connect's last frame is older than the limit
  StderrCapture err(false);
  EventStream stream = connected->start_events();
  const int pings_before = fake.pings_received();
  // Pinged and answered several times over: the session went on past its first reads.
  EXPECT_TRUE(fake.wait_until([&] { return fake.pings_received() >= pings_before + 3; },
                              scaled(std::chrono::milliseconds(5000))));
  auto alive = stream.events.recv_for(10ms);
  EXPECT_TRUE(alive || alive.error() != rt::RecvError::Closed);
  stream.threads.clear();
  EXPECT_EQ(err.take().find("no frame from the server"), std::string::npos);
}

TEST(DxTradeSession, RefreshOutcomesInTheDiagnosticLog) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* line;
    const char* absent;
  };
  const Case cases[] = {
      {"forbidden", reply_with(403, "{}"), "] [ws] HTTP session refresh FAILED: HTTP 403 (cookies updated: false)\n",
       "refresh OK"},
      {"already on the account", reply_with(409, "{}", {{"Set-Cookie", "SRV=b-2"}}),
       "[ws] HTTP session refresh OK (status=409, already on account)\n", "FAILED"},
      {"new cookies", reply_with(200, "{}", {{"Set-Cookie", "SRV=b-3"}, {"Set-Cookie", "junk"}}),
       "] [ws] HTTP session refresh: 2 Set-Cookie headers merged\n", "FAILED"},
      {"no reply", hang_up_reply(), "] [ws] HTTP session refresh FAILED: error sending request", "refresh OK"},
  };
  for (const auto& c : cases) {
    FakeDxTrade fake;
    StderrCapture err(true);
    Session s(fake, false);
    ASSERT_TRUE(s.dx);
    fake.set_reply("POST", "/api/accounts/switch", c.reply);
    // The refresh after it starts once this one has ended, its line written: a stop before that
    // would cut the line off.
    const std::size_t before = fake.requests_to("/api/accounts/switch").size();
    ASSERT_TRUE(fake.wait_until([&] { return fake.requests_to("/api/accounts/switch").size() >= before + 2; }, 3000ms));
    s.stream.threads.clear();
    const std::string out = err.take();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
    const auto tail = out.substr(out.find("VOR diagnostic log initialized"));
    EXPECT_EQ(tail.find(c.absent), std::string::npos) << c.name << "\n" << tail;
  }
}

// Nothing secret reaches standard error or the log file, even when the platform echoes it.
TEST(DxTradeSession, SecretsStayOutOfEveryLog) {
  FakeDxTrade fake;
  StderrCapture err(true);
  Session s(fake, false);
  ASSERT_TRUE(s.dx);
  std::string cookie = fake.requests_to("/api/accounts/switch").at(0).header("Cookie").value_or("");
  const auto auth = cookie.find("DXAUTH=");
  ASSERT_NE(auth, std::string::npos);
  const std::string cookie_value = cookie.substr(auth + 7, 40);
  const std::string echo = "password=" + fake.password + " csrf=" + fake.csrf_token + " cookie=" + cookie_value;
  fake.set_reply("POST", "/api/shortlocate/issue", reply_with(400, R"({"error":")" + echo + R"("})"));
  fake.set_reply("POST", "/api/shortlocate/accept", reply_with(200, echo));
  fake.set_reply("POST", "/api/accounts/switch", reply_with(500, echo));
  fake.set_reply("PUT", "/api/marketdata", reply_with(200, echo));
  EXPECT_FALSE(s.dx->request_short_locate("XYZ", 1, "ETB"));
  EXPECT_TRUE(s.dx->accept_short_locate("L1"));
  EXPECT_FALSE(s.dx->switch_account("ACC-2"));
  EXPECT_TRUE(s.dx->subscribe_quotes(std::vector<std::string>{"AAPL"}));
  // Two refreshes of the session, answered with the echo.
  const std::size_t switches = fake.requests_to("/api/accounts/switch").size();
  EXPECT_TRUE(fake.wait_until([&] { return fake.requests_to("/api/accounts/switch").size() >= switches + 2; }, 3000ms));
  s.stream.threads.clear();
  const std::string out = err.take();
  const auto log_path = dxtrade::vor_log_path();
  ASSERT_TRUE(log_path);
  const std::string file = testing_support::read_text_file(*log_path);
  EXPECT_NE(out.find("[vor] HTTP 400 response body: "), std::string::npos);
  EXPECT_NE(file.find("[vor] HTTP 400 response body: "), std::string::npos);
  for (const std::string& secret : {fake.password, fake.csrf_token, cookie_value}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(testing_support::mode_of(*log_path), 0600u);
}

// The login secrets stay masked however many cookies the platform rotates afterwards, and so do
// the cookies' current values; the stream's own debug lines go through the same mask.
TEST(DxTradeSession, SecretsStayMaskedAfterAHundredRotatedCookies) {
  FakeDxTrade fake;
  StderrCapture err(true);
  auto timings = fast_timings();
  timings.session.first_refresh = 10ms;
  timings.session.refresh = 10ms;
  constexpr int kRotations = 100;
  std::vector<std::string> rotated;
  for (int i = 0; i < kRotations; ++i) {
    rotated.push_back("rot" + std::to_string(1000 + i) + "-q7Zp");
    fake.fail_next("POST", "/api/accounts/switch",
                   reply_with(200, "{}",
                              {{"Set-Cookie", "DXAUTH=" + rotated.back() + "; Path=/"},
                               {"Set-Cookie", "AWSALB=lb" + std::to_string(5000 + i) + "-xY; Path=/"}}),
                   1);
  }
  // Connect's own switch takes the first rotation.
  Session s(fake, false, timings);
  ASSERT_TRUE(s.dx);
  const std::string login_cookie = fake.requests_to("/api/accounts/switch").at(0).header("Cookie").value_or("");
  std::vector<std::string> secrets = {fake.password, fake.csrf_token};
  for (const char* name : {"JSESSIONID=", "DXAUTH="}) {
    const auto at = login_cookie.find(name);
    ASSERT_NE(at, std::string::npos) << login_cookie;
    const auto from = at + std::string_view(name).size();
    secrets.push_back(login_cookie.substr(from, login_cookie.find(';', from) - from));
  }
  ASSERT_TRUE(fake.wait_until([&] { return fake.requests_to("/api/accounts/switch").size() >= kRotations + 1; }, 20s));
  secrets.push_back(rotated.back());
  secrets.push_back("lb" + std::to_string(5000 + kRotations - 1) + "-xY");

  // Now the platform echoes every one of them: in stream messages the debug lines show, in a
  // message that cannot be read, in a pre-check reply and in a refused locate.
  std::string echo;
  for (const auto& secret : secrets) echo += secret + " ";
  fake.push(atmosphere_frame({ws_message("ECHO_TYPE", nlohmann::json({{"text", echo}}).dump()),
                              R"({"type":"ORDERS","body":[)" + echo, ws_message("ACCOUNT_SWITCHED", "{}", echo)}));
  fake.push(atmosphere_frame({ws_message("ORDERS", R"([{"orderId":1,"status":"WORKING"}])", "ACC-1")}));
  auto seen = events_until(s.stream.events, "Orders");
  ASSERT_FALSE(seen.empty());
  ASSERT_NE(seen.back().find("Orders"), std::string::npos) << ::testing::PrintToString(seen);
  fake.set_reply("POST", "/api/prospectiveMetrics/orders/single", reply_with(200, echo));
  fake.set_reply("POST", "/api/shortlocate/issue", reply_with(400, R"({"error":")" + echo + R"("})"));
  EXPECT_TRUE(s.dx->place_order(testing_orders::order("AAPL", "BUY", "MARKET", 1, std::nullopt, std::nullopt, "DAY", std::nullopt, std::nullopt)));
  EXPECT_FALSE(s.dx->request_short_locate("XYZ", 1, "ETB"));
  s.stream.threads.clear();
  const std::string out = err.take();
  const auto log_path = dxtrade::vor_log_path();
  ASSERT_TRUE(log_path);
  const std::string file = testing_support::read_text_file(*log_path);
  // The echoes were written, masked.
  for (const char* line : {"[ws] Unhandled message type=ECHO_TYPE", "[ws] Failed to parse envelope",
                           "[order] pre-check response: ", "[vor] HTTP 400 response body: "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  for (const auto& secret : secrets) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
}

// The session refresh has a thread of its own: while the platform holds its answer, frames are
// read, turned into events and the heartbeat goes on.
TEST(DxTradeSession, FramesKeepFlowingWhileTheRefreshWaits) {
  FakeDxTrade fake;
  auto timings = fast_timings();
  timings.session.refresh_http_timeout = 10s;
  Session s(fake, true, timings);
  ASSERT_TRUE(s.dx);
  FakeReply held = reply_with(200, "{}");
  held.delay = 8s;
  fake.set_reply("POST", "/api/accounts/switch", held);
  const std::size_t before = fake.requests_to("/api/accounts/switch").size();
  ASSERT_TRUE(fake.wait_until([&] { return fake.requests_to("/api/accounts/switch").size() > before; }, 5s));
  const auto refresh_sent = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; ++i) {
    fake.push(atmosphere_frame(
        {ws_message("ORDERS", R"([{"orderId":)" + std::to_string(i) + R"(,"status":"WORKING"}])", "ACC-1")}));
    auto seen = events_until(s.stream.events, R"("orderId":")" + std::to_string(i) + R"(")", 6s);
    ASSERT_FALSE(seen.empty()) << i;
    EXPECT_NE(seen.back().find(R"("orderId":")" + std::to_string(i) + R"(")"), std::string::npos)
        << ::testing::PrintToString(seen);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - refresh_sent, 7s) << "the frames waited for the refresh";
  auto beat = events_until(s.stream.events, "Heartbeat", 6s);
  ASSERT_FALSE(beat.empty());
  EXPECT_EQ(beat.back(), "Heartbeat");
  EXPECT_LT(std::chrono::steady_clock::now() - refresh_sent, 7s) << "the heartbeat waited for the refresh";
  // Ending the session abandons the refresh under way instead of waiting for its answer.
  const auto stopping = std::chrono::steady_clock::now();
  s.stream.threads.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

// A frozen platform at the real cadence: the session ends well within 20 seconds of the freeze.
TEST(DxTradeSessionRealTime, DISABLED_FrozenPlatformIsLostWithinTwentySeconds) {
  FakeDxTrade fake;
  auto timings = fast_timings();
  timings.session = dxtrade::SessionTimings{};
  Session s(fake, true, timings);
  ASSERT_TRUE(s.dx);
  StderrCapture err(false);
  drain_for(s.stream.events, 6s);  // a Ping and its Pong on the way
  ASSERT_GE(fake.pings_received(), 1);
  fake.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  events_until(s.stream.events, "no such event", 25s);
  const auto lost = std::chrono::steady_clock::now() - frozen;
  EXPECT_EQ(s.stream.events.recv_for(10ms).error(), rt::RecvError::Closed);
  EXPECT_LT(lost, 20s);
  ::testing::Test::RecordProperty("lost_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(lost).count()));
  s.stream.threads.clear();
  EXPECT_NE(err.take().find("[ws] Stream error (closing): no frame from the server for 15 s\n"), std::string::npos);
}

// The real cadence, about 26 seconds: heartbeats every 5 s, the first refresh 5 s after the
// start and the next 20 s later, one keepalive at 15 s.
TEST(DxTradeSessionRealTime, DISABLED_QuietStreamAtRealSpeed) {
  FakeDxTrade fake;
  auto timings = fast_timings();
  timings.session = dxtrade::SessionTimings{};
  Session s(fake, true, timings);
  ASSERT_TRUE(s.dx);
  const std::size_t switches_at_start = fake.requests_to("/api/accounts/switch").size();
  auto events = drain_for(s.stream.events, 26s);
  const int heartbeats = count_of(events, "Heartbeat");
  EXPECT_GE(heartbeats, 4);
  EXPECT_LE(heartbeats, 6);
  EXPECT_EQ(count_of(fake.ws_frames(), "X"), 1);
  EXPECT_EQ(fake.requests_to("/api/accounts/switch").size() - switches_at_start, 2u);
}

}  // namespace
}  // namespace corvex::testing
