/*
 * Tests for how bridge messages from a page are parsed, how window operations are checked and
 * converted, and how replies are built and delivered. A message is a JSON object with exactly one
 * string "cmd" or "win" and an optional "args" object; parsing yields a CommandCall or a
 * WindowCall. parse_window_op turns a WindowCall into a WindowOp with a kind, two integers a and
 * b, a title and an on flag. reply_text wraps a result as {"ok":...} or an error as {"err":...}. A
 * Reply made by make_reply delivers once across all its copies, and sends kDroppedReplyText as an
 * error when the last copy goes away unanswered.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/bridge_message.h"

namespace corvex::shell {
namespace {

using nlohmann::json;
using namespace std::string_view_literals;

TEST(BridgeMessage, CommandsAndWindowOperations) {
  // The "args" object comes through as the JSON value it was, with the number still an integer.
  auto cmd = parse_bridge_message(R"({"cmd":"place_order","args":{"symbol":"AAPL","quantity":100}})");
  ASSERT_TRUE(cmd);
  auto& call = std::get<CommandCall>(*cmd);
  EXPECT_EQ(call.name, "place_order");
  EXPECT_EQ(call.args, json({{"symbol", "AAPL"}, {"quantity", 100}}));

  // A page that sends no arguments, or null, still hands the handler an object.
  for (const char* text : {R"({"cmd":"get_version"})", R"({"cmd":"get_version","args":null})"}) {
    // A missing "args" and an explicit null are both turned into an empty object, so handlers
    // never check for either.
    auto bare = parse_bridge_message(text);
    ASSERT_TRUE(bare) << text;
    EXPECT_EQ(std::get<CommandCall>(*bare).args, json::object()) << text;
  }

  auto win = parse_bridge_message(R"({"win":"set_size","args":{"width":800,"height":600}})");
  ASSERT_TRUE(win);
  EXPECT_EQ(std::get<WindowCall>(*win).op, "set_size");
}

TEST(BridgeMessage, MalformedMessagesAreRefused) {
  // Each case breaks a different rule: empty text, text that is not JSON, a top-level array,
  // neither key, both keys, a non-string name, a null name, and "args" given as an array or a
  // string. All share the "malformed bridge message" prefix.
  for (const char* text : {
           "",
           "not json",
           R"(["cmd","get_version"])",
           R"({"args":{}})",
           R"({"cmd":"get_version","win":"set_title"})",
           R"({"cmd":42})",
           R"({"win":null})",
           R"({"cmd":"get_version","args":[1]})",
           R"({"cmd":"get_version","args":"x"})",
       }) {
    auto parsed = parse_bridge_message(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("malformed bridge message"), std::string::npos) << parsed.error();
  }
}

// A page can send brackets nested as deep as it likes; the message is refused with a clear error
// past the limit instead of exhausting the stack, whatever the kind of nesting.
TEST(BridgeMessage, NestingPastTheLimitIsRefusedClearly) {
  // Wraps a lone 1 in `levels` open and close pairs as the value of "a". The outer message and
  // "args" add two more levels, so 510 gives a total depth of 512 and is accepted, while 511 gives
  // 513 and is refused.
  auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
    std::string inner;
    for (std::size_t i = 0; i < levels; ++i) inner += open;
    inner += "1";
    for (std::size_t i = 0; i < levels; ++i) inner += close;
    return R"({"cmd":"place_order","args":{"a":)" + inner + "}}";
  };
  const struct {
    const char* name;
    std::size_t levels;  // inside "args", which is itself two levels deep
    std::string open, close;
    bool accepted;
  } cases[] = {
      {"arrays up to the limit", 510, "[", "]", true},
      {"one array past the limit", 511, "[", "]", false},
      {"objects up to the limit", 510, R"({"k":)", "}", true},
      {"one object past the limit", 511, R"({"k":)", "}", false},
      {"70,000 arrays", 70000, "[", "]", false},
      {"70,000 objects", 70000, R"({"k":)", "}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(nested(c.levels, c.open, c.close));
    ASSERT_EQ(parsed.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      // The refusal names the limit exactly, whether the nesting is made of arrays or of objects.
      EXPECT_EQ(parsed.error(), "malformed bridge message: nested deeper than 512 levels") << c.name;
    }
  }
  // Unclosed brackets are refused the same way, before the text ends.
  EXPECT_EQ(parse_bridge_message(R"({"cmd":"x","args":)" + std::string(70000, '[')).error(),
            "malformed bridge message: nested deeper than 512 levels");
}

TEST(WindowOperation, ArgumentsAreCheckedAndConverted) {
  using Kind = WindowOp::Kind;
  struct Good {
    const char* op;
    json args;
    Kind kind;
    int a, b;
  };
  for (const auto& c : {
           // Operations that take no arguments leave a and b at zero.
           Good{"inner_size", json::object(), Kind::inner_size, 0, 0},
           Good{"outer_position", json::object(), Kind::outer_position, 0, 0},
           Good{"started", json::object(), Kind::started, 0, 0},
           Good{"set_size", {{"width", 1400}, {"height", 800}}, Kind::set_size, 1400, 800},
           Good{"set_size", {{"width", 99.6}, {"height", 1}}, Kind::set_size, 100, 1},
           Good{"set_position", {{"x", -1920}, {"y", 0}}, Kind::set_position, -1920, 0},
       }) {
    auto op = parse_window_op(WindowCall{c.op, c.args});
    ASSERT_TRUE(op) << c.op << " " << c.args << ": " << op.error();
    EXPECT_EQ(op->kind, c.kind) << c.op;
    EXPECT_EQ(op->a, c.a) << c.op << " " << c.args;
    EXPECT_EQ(op->b, c.b) << c.op << " " << c.args;
  }

  auto title = parse_window_op(WindowCall{"set_title", {{"title", "Corvex2 v0.1"}}});
  ASSERT_TRUE(title);
  EXPECT_EQ(title->title, "Corvex2 v0.1");
  auto top = parse_window_op(WindowCall{"set_always_on_top", {{"on", true}}});
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->on);

  struct Bad {
    const char* op;
    json args;
    const char* says;
  };
  for (const auto& c : {
           // Sizes must lie from 1 to 32767 and positions from -32768 to 32767. A string where a
           // number belongs, a missing field, a value out of range and an unknown operation name
           // are each refused with a message naming the field or the operation.
           Bad{"set_size", {{"width", 0}, {"height", 600}}, "\"width\" must be a number from 1 to 32767"},
           Bad{"set_size", {{"width", "800"}, {"height", 600}}, "\"width\""},
           Bad{"set_size", {{"width", 800}}, "\"height\""},
           Bad{"set_position", {{"x", 1e9}, {"y", 0}}, "\"x\" must be a number from -32768 to 32767"},
           Bad{"set_title", {{"title", 5}}, "\"title\" must be a string"},
           Bad{"set_always_on_top", {{"on", "true"}}, "\"on\" must be true or false"},
           Bad{"close", json::object(), "unknown window operation \"close\""},
       }) {
    auto op = parse_window_op(WindowCall{c.op, c.args});
    ASSERT_FALSE(op) << c.op << " " << c.args;
    EXPECT_NE(op.error().find(c.says), std::string::npos) << op.error();
  }
}

TEST(ReplyText, OkWrapsTheValueAndErrorsAreEscaped) {
  // The ok value is placed into the reply unchanged, whether it is an object or a string.
  EXPECT_EQ(reply_text(true, R"({"a":[1,null]})"), R"({"ok":{"a":[1,null]}})");
  EXPECT_EQ(reply_text(true, R"x("0.1.1370 (dafbd0cd-dirty)")x"), R"x({"ok":"0.1.1370 (dafbd0cd-dirty)"})x");
  EXPECT_EQ(reply_text(false, "Not connected"), R"({"err":"Not connected"})");

  // Whatever the error text holds, the page gets JSON that gives the text back.
  std::string awkward = "quote \" backslash \\ newline \n </script>";
  // Quotes, backslashes, newlines and a closing script tag all survive the escaping and parse back
  // to the same text, and even an invalid byte still yields valid JSON.
  EXPECT_EQ(json::parse(reply_text(false, awkward)).at("err"), awkward);
  EXPECT_TRUE(json::accept(reply_text(false, "bad \xFF byte")));

  // A handler bug (a result that is not JSON) reaches the page as an error, not as a broken reply.
  for (std::string_view broken : {""sv, "{"sv, "1 2"sv, "undefined"sv, "null\0junk"sv}) {
    auto parsed = json::parse(reply_text(true, broken));
    EXPECT_TRUE(parsed.contains("err")) << broken;
  }
}

TEST(Reply, AnsweredExactlyOnceWhicheverThreadIsFirst) {
  std::atomic<int> deliveries{0};
  std::string delivered;
  {
    // Eight threads each hold a copy and answer at the same time, and the main thread answers
    // after they have finished. Only one answer is delivered, the late one is not, and destroying
    // the copies afterwards sends nothing more.
    Reply reply = make_reply([&](bool, std::string payload) {
      ++deliveries;
      delivered = std::move(payload);
    });
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([reply, i] { reply(true, std::to_string(i)); });
    }
    for (auto& t : racers) t.join();
    reply(false, "late");
  }
  EXPECT_EQ(deliveries.load(), 1);  // and no dropped-reply answer after the copies went away
  EXPECT_NE(delivered, "late");
}

TEST(Reply, DroppedUnansweredStillAnswersOnce) {
  int deliveries = 0;
  bool ok = true;
  std::string text;
  {
    Reply reply = make_reply([&](bool o, std::string payload) {
      ++deliveries;
      ok = o;
      text = std::move(payload);
    });
    // Both copies are destroyed unanswered at the closing brace, so the callback runs once, with
    // ok false and kDroppedReplyText.
    Reply copy = reply;  // the last of the copies going away is what counts
  }
  EXPECT_EQ(deliveries, 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, kDroppedReplyText);
}

}  // namespace
}  // namespace corvex::shell
