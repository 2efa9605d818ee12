/*
 * Drives a FakeShell through the AppHandle that the program itself uses, checking each promise the
 * fake makes: which windows an event reaches, which events and window specs are refused, how close
 * handlers keep or lose a window, the order of the operation log, one-shot creation failures, the
 * first exit code winning, handles not owning the shell, and observer calls arriving one at a time
 * in recorded order. Each fixture test starts from a fresh shell with no windows, so most tests
 * call open_main first.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/shell/fake_app_handle.h"

namespace corvex::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Only the label and visibility vary, so one test can open several distinct panels from the same
// spec.
WindowSpec panel(std::string label, bool visible = true) {
  return WindowSpec{.label = std::move(label), .page = "index.html?view=detached", .title = "Panel",
                    .width = 420, .height = 600, .min_width = 300, .min_height = 200, .visible = visible};
}

class FakeShellTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeShell> fake = FakeShell::create();
  // Members initialise in declaration order, so `fake` already exists when `handle()` is called
  // here.
  AppHandle app = fake->handle();
};

TEST_F(FakeShellTest, EventsReachTheirTargetsHiddenWindowsIncluded) {
  fake->open_main();
  ASSERT_TRUE(app.create_window(panel("detached-panel")));
  ASSERT_TRUE(app.create_window(panel("locator-panel", /*visible=*/false)));

  ASSERT_TRUE(app.emit_all("connection-status", R"({"connected":true})"));
  ASSERT_TRUE(app.emit_to("main", "state-update", "{}"));
  // The event is still recorded, with an empty target list, which is why `all` below holds three
  // events rather than two.
  ASSERT_TRUE(app.emit_to("nowhere", "state-update", "{}"));  // no such window: sent nowhere, no error

  EXPECT_THAT(fake->events_for("main"),
              ElementsAre(Pair("connection-status", R"({"connected":true})"), Pair("state-update", "{}")));
  EXPECT_THAT(fake->events_for("detached-panel"), ElementsAre(Pair("connection-status", R"({"connected":true})")));
  EXPECT_THAT(fake->events_for("locator-panel"), ElementsAre(Pair("connection-status", R"({"connected":true})")));
  auto all = fake->events();
  ASSERT_EQ(all.size(), 3u);
  // Targets follow creation order, and the hidden locator panel is reached like the others.
  EXPECT_THAT(all[0].targets, ElementsAre("main", "detached-panel", "locator-panel"));
  EXPECT_THAT(all[2].targets, IsEmpty());
}

TEST_F(FakeShellTest, BadEventsAreRefusedAndNotRecorded) {
  fake->open_main();
  // The space in the name fails the event-name check; the second call fails on the payload because
  // it is not JSON.
  EXPECT_FALSE(app.emit_all("state update", "null"));
  EXPECT_FALSE(app.emit_to("main", "state-update", "not json"));
  EXPECT_THAT(fake->events(), IsEmpty());
}

TEST_F(FakeShellTest, CloseButtonRunsTheHandlerWhichMayKeepTheWindow) {
  fake->open_main();
  ASSERT_TRUE(app.create_window(panel("detached-panel")));
  // A panel handler as the program has it: keep the window, hide it, tell everyone.
  app.on_close_requested("detached-panel", [app = app] {
    (void)app.hide("detached-panel");
    (void)app.emit_all("detached-panel-closed", "null");
    return true;
  });
  // The handler returns true, so the window is kept and request_close reports false even though
  // the hide and emit inside it took effect.
  EXPECT_FALSE(fake->request_close("detached-panel"));
  ASSERT_TRUE(fake->window("detached-panel"));
  EXPECT_FALSE(fake->window("detached-panel")->visible);
  EXPECT_THAT(fake->events_for("main"), ElementsAre(Pair("detached-panel-closed", "null")));
  // The hidden panel still receives the event sent while it was being hidden.
  EXPECT_THAT(fake->events_for("detached-panel"), ElementsAre(Pair("detached-panel-closed", "null")));

  // Without a handler the window goes, and later events no longer reach it.
  EXPECT_TRUE(fake->request_close("main"));
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_THAT(app.window_labels(), ElementsAre("detached-panel"));
  // The window is already gone, so there is nothing to close and the answer is false.
  EXPECT_FALSE(fake->request_close("main"));
}

TEST_F(FakeShellTest, WindowOperationsAreLoggedInOrder) {
  fake->open_main();
  ASSERT_TRUE(app.create_window(panel("locator-panel")));
  EXPECT_TRUE(app.show("locator-panel"));
  EXPECT_TRUE(app.set_always_on_top("locator-panel", true));
  EXPECT_TRUE(app.focus("locator-panel"));
  EXPECT_TRUE(app.set_title("main", "Corvex2 v1"));
  // The failed hide is neither applied nor logged, so it is absent from the list below.
  EXPECT_EQ(app.hide("never-opened"), window_missing("never-opened"));  // nothing to apply
  // "create main" comes first because open_main is logged as a creation.
  EXPECT_THAT(fake->operations(), ElementsAre("create main", "create locator-panel", "show locator-panel",
                                              "set_always_on_top locator-panel true", "focus locator-panel",
                                              "set_title main Corvex2 v1"));
  EXPECT_TRUE(fake->window("locator-panel")->always_on_top);
  EXPECT_EQ(fake->window("main")->title, "Corvex2 v1");
}

TEST_F(FakeShellTest, CreationFailures) {
  ASSERT_TRUE(app.create_window(panel("detached-panel")));
  auto twice = app.create_window(panel("detached-panel"));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("already exists"), std::string::npos);

  fake->fail_next_create("the window system said no");
  auto refused = app.create_window(panel("locator-panel"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the window system said no");
  EXPECT_FALSE(app.has_window("locator-panel"));
  EXPECT_TRUE(app.create_window(panel("locator-panel")));  // only the next one fails

  // An empty label is refused by the window-spec check, not by the one-shot failure, which was
  // already used.
  EXPECT_FALSE(app.create_window(panel("")));
}

TEST_F(FakeShellTest, FirstExitWinsAndCanBeAwaited) {
  // Before any exit the wait simply times out.
  EXPECT_EQ(fake->wait_for_exit(std::chrono::milliseconds(1)), std::nullopt);
  std::thread closer([app = app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    app.exit(0);
    // Ignored: only the first exit code is kept.
    app.exit(3);
  });
  // The five-second bound is far above the 20 ms sleep, so the wait ends on the exit, not on the
  // timeout.
  EXPECT_EQ(fake->wait_for_exit(std::chrono::seconds(5)), 0);
  closer.join();
  EXPECT_EQ(fake->exit_code(), 0);
}

// Handles are held by tasks that may outlive the shell, and by close handlers that the shell
// itself stores; neither may keep it alive or crash once it is gone.
TEST(AppHandleLifetime, HandlesDoNotOwnTheShellAndGoQuietAfterIt) {
  auto fake = FakeShell::create();
  std::weak_ptr<FakeShell> watch = fake;
  AppHandle app = fake->handle();
  fake->open_main();
  // The stored handler captures a handle, so the shell holds a handle to itself; it must still die
  // when `fake` is reset.
  app.on_close_requested("main", [app] { return app.has_window("main"); });
  fake.reset();
  EXPECT_TRUE(watch.expired());

  auto emitted = app.emit_all("hotkeys-updated", "null");
  // After the shell is gone, emitting fails with kShellEnded, while queries answer false or empty.
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error(), kShellEnded);
  EXPECT_FALSE(app.create_window(panel("detached-panel")));
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_THAT(app.window_labels(), IsEmpty());
  // The results are discarded: these calls only have to return without touching the destroyed
  // shell.
  app.show("main");
  app.exit(0);
}

// The headless driver prints events from its observer: calls must never overlap and must come
// in the order the events were recorded, however many threads emit.
TEST_F(FakeShellTest, ObserverSeesEveryEmissionInRecordedOrderOneAtATime) {
  fake->open_main();
  std::vector<std::string> observed;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  fake->set_emit_observer([&](const EmittedEvent& e) {
    // fetch_add returns the count before this call, so any nonzero value means another observer
    // call was still running.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // `observed` is appended without a lock, relying on the rule that observer calls never
    // overlap.
    observed.push_back(e.payload);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([app = app, t] {
      // Payloads are unique per emission, e.g. thread 2 at step 5 sends "2005", so comparing
      // sequences checks order exactly.
      for (int i = 0; i < 200; ++i) (void)app.emit_to("main", "depth-update", std::to_string(t * 1000 + i));
    });
  }
  for (auto& e : emitters) e.join();
  EXPECT_FALSE(overlapped);
  std::vector<std::string> recorded;
  for (const auto& e : fake->events()) recorded.push_back(e.payload);
  // Four threads times 200 emissions gives 800.
  EXPECT_EQ(observed.size(), 800u);
  EXPECT_EQ(observed, recorded);
}

}  // namespace
}  // namespace corvex::shell
