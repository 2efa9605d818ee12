// Cutting text frames into messages: the length-prefixed framing, the plain "|" split it falls
// back to, the tracking id, and messages that a frame leaves unfinished.
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/dispatcher.h"
#include "core/dxtrade/frame_parser.h"
#include "core/dxtrade/test_support.h"
#include "testing/time_scale.h"

namespace corvex::dxtrade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::describe_message;

// The CPU time this thread has used. The parser's cost is what these bounds are about: measured in
// CPU time, a machine busy with other work does not stretch it, and the sanitizer builds get their
// usual room.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

const std::string kTracking = "0b6e7f3c-51a2-4c4d-9e8f-a1b2c3d4e5f6";

// The length the server announces: UTF-16 code units, counted here from the code points.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
  }
  return units;
}

std::string framed(std::string_view message) { return std::to_string(utf16_units(message)) + "|" + std::string(message); }
std::string byte_framed(std::string_view message) { return std::to_string(message.size()) + "|" + std::string(message); }

// "tracking id or -" followed by one description per message.
std::vector<std::string> summary(ParsedFrame frame) {
  std::vector<std::string> out{frame.tracking_id.value_or("-")};
  for (auto& m : frame.messages) out.push_back(describe_message(std::move(m)));
  return out;
}

const std::string kOrders = R"({"type":"ORDERS","accountId":"A1","body":[]})";
const std::string kSwitch = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B|2"}})";
const std::string kWide = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"Zürich 😀 | ok"}})";

TEST(FrameParser, PlainShapes) {
  struct Case {
    std::string frame;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      // The opening of a connection: tracking id, heartbeat interval, padding.
      {framed(kTracking + "|0|X|"), {kTracking}},
      {"10|" + kTracking + "|0|X|", {kTracking}},  // a prefix that does not fit: split on "|"
      {framed(kOrders), {"-", "Orders: Orders A1 []"}},
      {framed(kOrders) + "|" + framed(kSwitch) + "|", {"-", "Orders: Orders A1 []", "AccountSwitched: AccountSwitched B|2"}},
      {framed(kOrders) + framed(kSwitch), {"-", "Orders: Orders A1 []", "AccountSwitched: AccountSwitched B|2"}},
      {kOrders, {"-", "Orders: Orders A1 []"}},
      {kOrders + "|" + kOrders, {"-", "Orders: Orders A1 []", "Orders: Orders A1 []"}},
      {kOrders + "7|" + kOrders, {"-", "Orders: Orders A1 []"}},  // the first part has trailing characters
      {kSwitch, {"-"}},                                           // "|" inside a string, and no prefix to go by
      {R"({"type":"ORDERS"})", {"-", "Unhandled ORDERS null"}},
      {R"({"type":5,"body":[]})", {"-"}},
      {std::string(36, '7') + "|" + kOrders, {"-", "Orders: Orders A1 []"}},
      {"0b6e7f3c-51a2-4c4d-9e8f-a1b2c3d4e5fg|" + kOrders, {"-", "Orders: Orders A1 []"}},
      {kTracking + "|" + "ffffffff-ffff-ffff-ffff-ffffffffffff", {kTracking}},
      {R"(["ORDERS","A1",[]])", {"-", "Orders: Orders A1 []"}},
      {"", {"-"}},
      {"|", {"-"}},
      {"||12||", {"-"}},
      {"9999|" + kOrders, {"-", "Orders: Orders A1 []"}},  // a wrong length, but a whole message
      {"99999999999|" + kOrders, {"-", "Orders: Orders A1 []"}},
      {framed(kWide), {"-", "AccountSwitched: AccountSwitched Zürich 😀 | ok"}},
      {byte_framed(kWide), {"-", "AccountSwitched: AccountSwitched Zürich 😀 | ok"}},
      {byte_framed(kWide) + byte_framed(kOrders),
       {"-", "AccountSwitched: AccountSwitched Zürich 😀 | ok", "Orders: Orders A1 []"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(summary(parse_ws_frame(c.frame)), ::testing::ElementsAreArray(c.expect)) << c.frame;
    WsFrameParser parser;
    EXPECT_THAT(summary(parser.parse(c.frame)), ::testing::ElementsAreArray(c.expect)) << c.frame;
  }
}

TEST(FrameParser, BadMessagesAreSetAsideAndTheRestOfTheFrameIsRead) {
  const std::string frame = framed(R"({"type":"QUOTE","body":{}})") + framed("{not json}") + framed(kOrders) +
                            framed(R"({"type":"NEWS","body":1})") + framed("X") + framed(kSwitch);
  EXPECT_THAT(summary(parse_ws_frame(frame)),
              ElementsAre("-", "Unhandled QUOTE {}", "Orders: Orders A1 []", "Unhandled NEWS 1",
                          "AccountSwitched: AccountSwitched B|2"));
}

TEST(FrameParser, DebugLinesForEachPart) {
  testing::StderrCapture capture(true);
  const std::string long_bad = "{" + std::string(400, 'a');
  parse_ws_frame(framed(kTracking + "|0|X|") + framed(kOrders) + "|" + long_bad + "|Zz");
  EXPECT_EQ(capture.take(),
            "[ws] Non-JSON frame part (1 chars): X\n"
            "[ws] Got message type=ORDERS accountId=\"A1\"\n"
            "[ws] ORDERS raw body: []\n"
            "[ws] Failed to parse envelope: " +
                read_ws_envelope(long_bad).error() + " | raw: " + long_bad.substr(0, 300) +
                "\n"
                "[ws] Non-JSON frame part (2 chars): Zz\n");
  testing::StderrCapture again(true);
  parse_ws_frame(R"({"type":"X"})");
  EXPECT_EQ(again.take(), "[ws] Got message type=X accountId=null\n");
}

// A platform's texts reach the debug lines cut, with their control characters written out: a type
// or an account id of 200 KB, with a bell and a line break in it, takes a line of its own that
// stays readable.
TEST(FrameParser, APlatformsTextsAreCutAndCleanedInTheDebugLines) {
  std::string huge(200 * 1024, 'x');
  huge[3] = '\a';
  huge[5] = '\n';
  const std::string typed = nlohmann::json(huge).dump();
  testing::StderrCapture capture(true);
  const auto parsed = parse_ws_frame(framed(R"({"type":)" + typed + R"(,"accountId":)" + typed + R"(,"body":1})"));
  ASSERT_EQ(parsed.messages.size(), 1u);
  ws_message_to_events(parsed.messages.front());
  // The first 300 characters; the account id is cut as the JSON text the line shows of it.
  const std::string type = "xxx\\x07x\\n" + std::string(294, 'x');
  const std::string account = "\"xxx\\u0007x\\n" + std::string(287, 'x');
  EXPECT_EQ(capture.take(), "[ws] Got message type=" + type + " accountId=" + account +
                                "\n[ws] Unhandled message type=" + type + " body=1\n");
}

TEST(FrameParser, MessageContinuedInLaterFrames) {
  const std::string whole = framed(kWide) + framed(kOrders);
  const std::size_t cut1 = whole.find("rich");  // inside the first message, after a two-byte letter
  const std::size_t cut2 = whole.find("ok");
  WsFrameParser parser;
  EXPECT_THAT(summary(parser.parse(whole.substr(0, cut1))), ElementsAre("-"));
  EXPECT_GT(parser.pending_size(), 0u);
  EXPECT_THAT(summary(parser.parse(whole.substr(cut1, cut2 - cut1))), ElementsAre("-"));
  EXPECT_THAT(summary(parser.parse(whole.substr(cut2))),
              ElementsAre("-", "AccountSwitched: AccountSwitched Zürich 😀 | ok", "Orders: Orders A1 []"));
  EXPECT_EQ(parser.pending_size(), 0u);

  // Cut inside the length prefix, and right after it.
  const std::string two = framed(kOrders);
  WsFrameParser digits;
  EXPECT_THAT(summary(digits.parse(framed(kSwitch) + two.substr(0, 1))),
              ElementsAre("-", "AccountSwitched: AccountSwitched B|2"));
  EXPECT_THAT(summary(digits.parse(two.substr(1))), ElementsAre("-", "Orders: Orders A1 []"));
  WsFrameParser bar;
  EXPECT_THAT(summary(bar.parse(two.substr(0, two.find('|') + 1))), ElementsAre("-"));
  EXPECT_THAT(summary(bar.parse(two.substr(two.find('|') + 1))), ElementsAre("-", "Orders: Orders A1 []"));
}

TEST(FrameParser, UnfinishedMessageWithoutALaterFrame) {
  const std::string start = framed(kOrders).substr(0, 20);
  // On its own a frame has no later frame: the rest is read by the plain split and dropped.
  EXPECT_THAT(summary(parse_ws_frame(start)), ElementsAre("-"));
  EXPECT_THAT(summary(parse_ws_frame(framed(kOrders) + "|" + start + "|" + kOrders)),
              ElementsAre("-", "Orders: Orders A1 []", "Orders: Orders A1 []"));

  // A held message that the next frame does not continue is given up at once, and the messages
  // that follow it arrive with their own frames.
  WsFrameParser parser;
  EXPECT_THAT(summary(parser.parse(R"(120|{"type":"ORDERS","body":[)")), ElementsAre("-"));
  EXPECT_THAT(summary(parser.parse(framed(kSwitch))), ElementsAre("-", "AccountSwitched: AccountSwitched B|2"));
  EXPECT_EQ(parser.pending_size(), 0u);
  EXPECT_THAT(summary(parser.parse(framed(kOrders) + framed(kOrders))),
              ElementsAre("-", "Orders: Orders A1 []", "Orders: Orders A1 []"));
  EXPECT_EQ(parser.pending_size(), 0u);

  // A prefix far beyond any real message is not waited for.
  WsFrameParser huge;
  EXPECT_THAT(summary(huge.parse(R"(99999999|{"type":"ORDERS","body":[)")), ElementsAre("-"));
  EXPECT_EQ(huge.pending_size(), 0u);
}

// Frames built so that every prefix promises a long message that never fits: cutting them must
// stay linear in their size (a quadratic cutter needs minutes here, a linear one milliseconds).
TEST(FrameParser, HostileFramesStayCheap) {
  const std::string ascii = [] {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += "9999999|a|";
    return s;
  }();
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += "9999999|\xC3\xA9|";
    return s;
  }();
  const std::string open_json = [] {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += "9999999|{[|";
    return s;
  }();
  const auto started = thread_cpu();
  for (const std::string* frame : {&ascii, &wide, &open_json}) {
    EXPECT_THAT(parse_ws_frame(*frame).messages, IsEmpty());
    WsFrameParser parser;
    EXPECT_THAT(parser.parse(*frame).messages, IsEmpty());
    EXPECT_THAT(parser.parse(*frame).messages, IsEmpty());
  }
  EXPECT_LT(thread_cpu() - started, corvex::testing::scaled(std::chrono::seconds(10)));
}

// Ten well-formed messages, each for its own account, in order.
std::vector<std::string> ten_good() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i)
    out.push_back(R"({"type":"ORDERS","accountId":"A)" + std::to_string(i) + R"(","body":[]})");
  return out;
}

std::vector<std::string> ten_good_summaries() {
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) out.push_back("Orders: Orders A" + std::to_string(i) + " []");
  return out;
}

// A message whose length prefix is wrong, then ten good ones: the bad one costs at most itself,
// and the ten arrive with the frames that carry them, in order.
TEST(FrameParser, AWrongLengthCostsOneMessage) {
  const std::string whole = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B-7"}})";
  struct Case {
    const char* name;
    std::string bad;  // the wrongly framed message, prefix included
    bool delivered;   // whether the bad message itself still reads
  };
  const Case cases[] = {
      {"length too large, message whole", "5000|" + whole, true},
      {"length too small, message whole", "7|" + whole, true},
      {"length zero", "0|" + whole, true},
      {"cut off between values", R"(5000|{"type":"ORDERS","body":[{"orderId":1,)", false},
      {"cut off inside a string", R"(5000|{"type":"ORDERS","body":[{"orderId":"12)", false},
      {"cut off after an escape", R"(5000|{"type":"ORDERS","body":[{"text":"a\)", false},
      {"cut off inside a number", R"(5000|{"type":"ORDERS","body":[{"orderId":12)", false},
      {"cut off inside a literal", R"(5000|{"type":"ORDERS","body":[{"final":tr)", false},
      {"length too small, cut off", R"(9|{"type":"ORDERS","body":[)", false},
      {"garbage after the value", "5000|" + whole + "garbage", false},
      {"not JSON at all", "5000|{nonsense", false},
  };
  std::vector<std::string> with_bad{"-"};
  std::vector<std::string> without_bad{"-"};
  with_bad.push_back("AccountSwitched: AccountSwitched B-7");
  for (const auto& g : ten_good_summaries()) {
    with_bad.push_back(g);
    without_bad.push_back(g);
  }
  std::string good_frame;
  for (const auto& m : ten_good()) good_frame += framed(m);

  for (const auto& c : cases) {
    const auto& expected = c.delivered ? with_bad : without_bad;
    // All in one frame, on its own and on a connection.
    EXPECT_THAT(summary(parse_ws_frame(c.bad + good_frame)), ::testing::ElementsAreArray(expected)) << c.name;
    WsFrameParser one;
    EXPECT_THAT(summary(one.parse(c.bad + good_frame)), ::testing::ElementsAreArray(expected)) << c.name;
    EXPECT_EQ(one.pending_size(), 0u) << c.name;

    // The bad message in a frame of its own, then one frame per good message: each good message
    // comes out of the very frame that carries it.
    WsFrameParser apart;
    std::vector<std::string> got = summary(apart.parse(c.bad));
    for (const auto& m : ten_good()) {
      auto step = summary(apart.parse(framed(m)));
      ASSERT_GE(step.size(), 2u) << c.name << ": nothing came out of the frame for " << m;
      got.insert(got.end(), step.begin() + 1, step.end());
      EXPECT_EQ(apart.pending_size(), 0u) << c.name;
    }
    EXPECT_THAT(got, ::testing::ElementsAreArray(expected)) << c.name;
  }
}

// Good messages with wrongly framed ones among them, cut into frames at random places: every good
// message arrives, in order, on a connection and from the whole text read at once.
TEST(FrameParser, RandomCutsAroundWrongLengths) {
  const std::string bad[] = {
      R"(5000|{"type":"ORDERS","body":[{"orderId":1,)", R"(5000|{"type":"ORDERS","body":[{"orderId":"12)",
      R"(3|{"type":"ORDERS","body":[)", "77|{nonsense", R"(4|{"a")", R"(900|{"type":"ORDERS","body":[{"t":"a\)",
      R"(5000|{"type":"X","body":1})", R"(2|{"type":"X","body":1})", R"(12|{"a":1}junk)", R"(5|{"a":"b|c")", "3|[[[",
      R"(8|{"a":nul)", R"(60|{"a":"\u00)"};
  auto good_only = [](ParsedFrame frame, std::vector<std::string>& into) {
    for (auto& m : frame.messages) {
      std::string d = describe_message(std::move(m));
      if (d.starts_with("Orders: Orders G")) into.push_back(std::move(d));
    }
  };
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::vector<std::string> expected;
    const int count = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < count; ++i) {
      if (rng() % 4 == 0) text += bad[rng() % std::size(bad)];
      const std::string account = "G" + std::to_string(round) + "_" + std::to_string(i) + (rng() % 3 == 0 ? "é|😀" : "");
      text += framed(R"({"type":"ORDERS","accountId":")" + account + R"(","body":[]})");
      expected.push_back("Orders: Orders " + account + " []");
    }
    WsFrameParser parser;
    std::vector<std::string> got;
    std::string frames;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.size(), at + rng() % 60 + 1);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;  // whole characters
      frames += "[" + text.substr(at, end - at) + "]";
      good_only(parser.parse(std::string_view(text).substr(at, end - at)), got);
      at = end;
    }
    ASSERT_EQ(got, expected) << frames;
    std::vector<std::string> at_once;
    good_only(parse_ws_frame(text), at_once);
    ASSERT_EQ(at_once, expected) << text;
  }
}

// The shape met on a real connection: thousands of frames, each a message cut off behind a
// length that promises far more, then good ones. Nothing is held back behind the broken ones, and
// the work grows with the text, not with the text times the promised length.
TEST(FrameParser, BrokenMessagesInARowAreCheap) {
  const std::string cut = R"(5000|{"type":"ORDERS","accountId":"X","body":[{"orderId":1,"symbol":"AAPL","quantity":)";
  WsFrameParser parser;
  const auto started = thread_cpu();
  for (int i = 0; i < 20000; ++i) {
    EXPECT_THAT(parser.parse(cut).messages, IsEmpty());
    ASSERT_LE(parser.pending_size(), cut.size());
  }
  std::vector<std::string> got{"-"};
  for (const auto& m : ten_good()) {
    auto step = summary(parser.parse(framed(m)));
    got.insert(got.end(), step.begin() + 1, step.end());
  }
  EXPECT_THAT(got, ElementsAre("-", "Orders: Orders A0 []", "Orders: Orders A1 []", "Orders: Orders A2 []",
                               "Orders: Orders A3 []", "Orders: Orders A4 []", "Orders: Orders A5 []",
                               "Orders: Orders A6 []", "Orders: Orders A7 []", "Orders: Orders A8 []",
                               "Orders: Orders A9 []"));
  EXPECT_LT(thread_cpu() - started, corvex::testing::scaled(std::chrono::seconds(5)));
}

// A long message continued over thousands of frames is read once, not again with every frame.
TEST(FrameParser, LongMessageOverManyFramesIsReadOnce) {
  std::string body = "[";
  for (int i = 0; i < 40000; ++i) body += (i ? "," : "") + std::string(R"({"symbol":"S)") + std::to_string(i) + R"(","note":"a|b"})";
  body += "]";
  const std::string message = R"({"type":"NEWS","body":)" + body + "}";
  const std::string frame = framed(message) + framed(kOrders);
  WsFrameParser parser;
  std::vector<std::string> got{"-"};
  const auto started = thread_cpu();
  for (std::size_t at = 0; at < frame.size(); at += 200) {
    auto step = summary(parser.parse(std::string_view(frame).substr(at, 200)));
    got.insert(got.end(), step.begin() + 1, step.end());
  }
  // Reading the held text again with every frame would take tens of seconds here.
  EXPECT_LT(thread_cpu() - started, corvex::testing::scaled(std::chrono::seconds(2)));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].substr(0, 15), "Unhandled NEWS ");
  EXPECT_EQ(got[2], "Orders: Orders A1 []");
  EXPECT_EQ(parser.pending_size(), 0u);
}

// The syntax check that finds where a message's JSON ends, fed whole and one byte at a time.
TEST(JsonScan, EndsAndBreaks) {
  using State = JsonScan::State;
  struct Case {
    std::string text;
    State state;
    std::size_t stop;
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,true,false,null,"x\"y\\u00e9\u00E9"],"b":{}})", State::Closed, 60},
      {R"(  [ {} , [] ]  tail)", State::Closed, 13},
      {R"({"a":1}{"b":2})", State::Closed, 7},
      {R"({"a":"x|y"})", State::Closed, 11},
      {R"({"a":1|)", State::Broken, 6},
      {R"({"a" 1})", State::Broken, 5},
      {R"({"a":tru})", State::Broken, 8},
      {R"({"a":"\x"})", State::Broken, 7},
      {R"({"a":"\u12G4"})", State::Broken, 10},
      {"{\"a\":\"\x01\"}", State::Broken, 6},
      {R"({"a":1,})", State::Broken, 7},
      {R"([1,2})", State::Broken, 4},
      {R"({1:2})", State::Broken, 1},
      {R"({"a":"open)", State::Open, 10},
      {R"(   )", State::Open, 3},
      {R"(X{})", State::NotJson, 0},
      {R"(  "text")", State::NotJson, 2},
  };
  for (const auto& c : cases) {
    JsonScan whole;
    EXPECT_EQ(whole.run(c.text, 0), c.stop) << c.text;
    EXPECT_EQ(whole.state(), c.state) << c.text;
    JsonScan bytewise;
    std::size_t stop = 0;
    for (std::size_t n = 1; n <= c.text.size() && bytewise.state() == State::Open; ++n)
      stop = bytewise.run(std::string_view(c.text).substr(0, n), n - 1);
    EXPECT_EQ(stop, c.stop) << c.text;
    EXPECT_EQ(bytewise.state(), c.state) << c.text;
  }
}

TEST(FrameParser, TrackingIdIsTheFramesFirst) {
  WsFrameParser parser;
  EXPECT_EQ(parser.parse(framed(kTracking + "|0|X|")).tracking_id, kTracking);
  EXPECT_EQ(parser.parse(framed(kOrders)).tracking_id, std::nullopt);  // each frame starts afresh
  const std::string other = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  EXPECT_EQ(parse_ws_frame(framed(kTracking) + framed(other)).tracking_id, kTracking);
}

}  // namespace
}  // namespace corvex::dxtrade
