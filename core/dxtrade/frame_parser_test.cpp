// Cutting text frames into messages: the length-prefixed framing, the plain "|" split it falls
// back to, the tracking id, and messages that a frame leaves unfinished.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/dispatcher.h"
#include "core/dxtrade/frame_parser.h"
#include "core/dxtrade/test_support.h"

namespace corvex::dxtrade {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::describe_message;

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

  // A held message that the next frames do not complete is given up once its length is reached,
  // read by the plain split, and the messages that followed it still arrive.
  WsFrameParser parser;
  EXPECT_THAT(summary(parser.parse(R"(120|{"type":"ORDERS","body":[)")), ElementsAre("-"));
  EXPECT_THAT(summary(parser.parse(framed(kSwitch))), ElementsAre("-"));
  EXPECT_THAT(summary(parser.parse(framed(kOrders) + framed(kOrders))),
              ElementsAre("-", "AccountSwitched: AccountSwitched B|2", "Orders: Orders A1 []", "Orders: Orders A1 []"));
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
  const auto started = std::chrono::steady_clock::now();
  for (const std::string* frame : {&ascii, &wide, &open_json}) {
    EXPECT_THAT(parse_ws_frame(*frame).messages, IsEmpty());
    WsFrameParser parser;
    EXPECT_THAT(parser.parse(*frame).messages, IsEmpty());
    EXPECT_THAT(parser.parse(*frame).messages, IsEmpty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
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
