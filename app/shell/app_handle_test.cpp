/*
 * Tests the checks made before an event is sent or a window is created, and that AppHandle refuses
 * to be built without a shell. Each table-driven test runs a list of cases through one check
 * function and compares only whether it succeeded, naming the failing input in the message.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/shell/app_handle.h"

namespace corvex::shell {
namespace {

using namespace std::string_view_literals;

// The accepted names mix scripts and the four marks. The refused names cover an empty name, white
// space, other punctuation, a NUL byte, bytes that are not UTF-8 and a symbol outside the letter
// and digit classes.
TEST(EventName, LettersAndDigitsOfAnyScriptAndFourMarks) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  for (const auto& c : {
           Case{"state-update", true},
           Case{"window:resized", true},
           Case{"a/b_c", true},
           Case{"x1", true},
           Case{"\xC3\xA9v\xC3\xA9nement", true},  // événement
           Case{"\xE4\xBA\x8B\xE4\xBB\xB6", true},  // 事件
           Case{"\xD9\xA3", true},                  // Arabic-Indic digit three
           Case{"", false},
           Case{"state update", false},
           Case{"a.b", false},
           Case{"a\nb", false},
           Case{"a\"b", false},
           Case{"a\0b"sv, false},
           Case{"bad\xFF", false},                  // not UTF-8
           Case{"\xF0\x9F\x99\x82", false},         // an emoji is neither letter nor digit
       }) {
    // The name is streamed only when the expectation fails, so each passing case prints nothing.
    EXPECT_EQ(check_event_name(c.name).has_value(), c.ok) << "name: " << c.name;
  }
}

TEST(EventName, RefusalNamesTheEventOnOneLine) {
  auto refused = check_event_name("bad\nname");
  ASSERT_FALSE(refused);
  // The refusal must quote the name with its newline written as the two characters backslash and
  // n, so one log line shows exactly which name was refused.
  EXPECT_NE(refused.error().find(R"("bad\nname")"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find('\n'), std::string::npos);
}

TEST(EventPayload, MustBeOneJsonValue) {
  struct Case {
    std::string_view payload;
    bool ok;
  };
  for (const auto& c : {
           Case{"null", true},
           Case{R"({"a":[1,2.5,"x"]})", true},
           Case{R"("Maximum depth is 30 levels")", true},
           Case{" [1] ", true},
           Case{"", false},
           Case{"{", false},
           Case{"null null", false},
           Case{"undefined", false},
           Case{"\"\xFF\"", false},
           Case{"null\0"sv, false},
       }) {
    EXPECT_EQ(check_event("state-update", c.payload).has_value(), c.ok) << "payload: " << c.payload;
  }
  // The name is checked before the payload.
  auto both = check_event("no good", "{");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("invalid event name"), std::string::npos);
}

TEST(WindowSpecCheck, LabelPageAndSizes) {
  WindowSpec good{.label = "detached-panel", .page = "index.html?view=detached", .title = "Positions & Orders",
                  .width = 420, .height = 600, .min_width = 300, .min_height = 200};
  EXPECT_TRUE(check_window_spec(good));
  struct Case {
    const char* what;
    // A function pointer is enough because none of the case lambdas captures anything, and a
    // capture-free lambda converts to one.
    void (*change)(WindowSpec&);
  };
  for (const auto& c : {
           Case{"no label", [](WindowSpec& s) { s.label.clear(); }},
           Case{"no page", [](WindowSpec& s) { s.page.clear(); }},
           Case{"zero width", [](WindowSpec& s) { s.width = 0; }},
           Case{"huge height", [](WindowSpec& s) { s.height = 40000; }},
           Case{"negative minimum", [](WindowSpec& s) { s.min_width = -1; }},
       }) {
    // Each case starts again from the valid spec, so only its own change can make the check fail.
    WindowSpec spec = good;
    c.change(spec);
    EXPECT_FALSE(check_window_spec(spec)) << c.what;
  }
}

// Passing nullptr builds an empty shared_ptr temporary for the constructor's reference parameter.
// The constructor throws instead of holding a handle that could never reach a shell.
TEST(AppHandleCtor, RefusesAMissingShell) { EXPECT_THROW(AppHandle(nullptr), std::invalid_argument); }

}  // namespace
}  // namespace corvex::shell
