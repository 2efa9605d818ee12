/*
 * Tests the broker layer's error wording, its event channel and the release of stream threads. The
 * first two tests run tables of cases through CoreError::display and platform_rejection and
 * compare the exact text a trader would read. The channel tests check first-in-first-out order per
 * sender, closing once every sender is dropped, getting the event back when the receiver is gone,
 * and a timeout while senders live. The last test lets go of stream threads and checks that the
 * release returns at once, while the bounded wait reports whether they all ended.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/broker/broker.h"
#include "core/broker/released_threads.h"
#include "testing/time_scale.h"

namespace corvex {
namespace {

// Each case pairs a constructor with its exact display string. The live account guard appears
// twice, so both a known false flag (Some(false)) and an absent one (None) are covered.
TEST(CoreErrorText, EveryKindDisplaysItsText) {
  struct Case {
    CoreError err;
    const char* text;
  };
  for (const auto& c : {
           Case{CoreError::config("x"), "config error: x"},
           Case{CoreError::login("bad password"), "login failed: bad password"},
           Case{CoreError::http("down"), "HTTP error: down"},
           Case{CoreError::websocket("closed"), "WebSocket error: closed"},
           Case{CoreError::json("expected value at line 1 column 1"), "JSON error: expected value at line 1 column 1"},
           Case{CoreError::io("broken pipe"), "IO error: broken pipe"},
           Case{CoreError::live_account_guard("ABC", false),
                "live account guard: account ABC is not a paper account (paperMoney=Some(false)). Set allow_live = "
                "true to trade on live accounts."},
           Case{CoreError::live_account_guard("unknown", std::nullopt),
                "live account guard: account unknown is not a paper account (paperMoney=None). Set allow_live = true "
                "to trade on live accounts."},
           Case{http_status_error({HttpFailure::Response{404, "https://h/x", "nope"}, ""}),
                "HTTP error: HTTP 404 from https://h/x: nope"},
           Case{http_status_error({HttpFailure::Response{500, "https://h/y", std::nullopt}, ""}),
                "HTTP error: HTTP 500 from https://h/y: "},
           Case{http_status_error({std::nullopt, "Couldn't connect to server"}), "HTTP error: Couldn't connect to server"},
           Case{core_error_from_display("IO error: reset"), "WebSocket error: IO error: reset"},
           Case{CoreError::unavailable("not available from a snapshot"), "not available from a snapshot"},
       }) {
    EXPECT_EQ(c.err.display(), c.text);
  }
}

// A platform's answer that turns a request down reads as its own words: its JSON's message, else
// its status and the start of its answer, cleaned; never the address or the whole answer. No
// answer at all is nobody's refusal.
TEST(PlatformRefusal, ThePlatformsWordsElseItsStatusAndTheStartOfItsAnswer) {
  struct Case {
    std::string body;
    std::string words;  // after "The platform refused the order: "
  };
  // A message that is empty, only spaces or not a string falls back to the status and the body. A
  // newline inside the message comes out as the two characters backslash and n. The 500-character
  // body is cut to 119 x's plus the ellipsis mark, 120 in all, after "HTTP 400: ".
  const Case cases[] = {
      {R"({"error":"e","message":"m"})", "m"},
      {R"({"message":"line\nbreak"})", "line\\nbreak"},
      {R"({"error":"bad symbol","message":""})", R"(HTTP 400: {"error":"bad symbol","message":""})"},
      {R"({"message":"  "})", R"(HTTP 400: {"message":"  "})"},
      {R"({"message":5})", R"(HTTP 400: {"message":5})"},
      {R"(["message"])", R"(HTTP 400: ["message"])"},
      {"<html>502</html>", "HTTP 400: <html>502</html>"},
      {"", "HTTP 400"},
      {std::string(500, 'x'), "HTTP 400: " + std::string(119, 'x') + "\u2026"},  // 120 with the mark
  };
  for (const auto& c : cases) {
    // The URL passed here never shows up in any expected text.
    const CoreError e = platform_rejection({HttpFailure::Response{400, "https://h.example/api", c.body}, ""}, "order");
    EXPECT_EQ(e.kind(), CoreError::Kind::Rejected) << c.body;
    EXPECT_EQ(e.display(), "The platform refused the order: " + c.words) << c.body;
  }
  // With no response there is no refusal, so the text stays the plain HTTP error with the
  // failure's description.
  EXPECT_EQ(platform_rejection({std::nullopt, "Couldn't connect to server"}, "order").display(),
            "HTTP error: Couldn't connect to server");
}

// Three threads send 100 events each, tagged "thread:index", so the receiver can check order per
// sender and count 300 in all.
TEST(EventChannel, SendersFromThreadsReceiverDrainsThenSeesClosed) {
  auto [tx, rx] = new_event_channel();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    // Each thread holds its own copy of the sender, so the channel stays open until those copies
    // and the original are all dropped.
    threads.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < 100; ++i) {
        auto sent = tx.send(BrokerEvent::AccountSwitched{std::to_string(t) + ":" + std::to_string(i)});
        ASSERT_TRUE(sent.has_value());
      }
    });
  }
  // Clearing joins every jthread, so all 300 sends are finished before the receiving loop starts.
  threads.clear();  // joins
  { auto drop = std::move(tx); }
  // next[t] is the index expected next from sender t; a missing key starts at 0.
  std::map<int, int> next;
  int received = 0;
  for (;;) {
    // Once every sender is gone, recv_for hands out the queued events and then reports Closed
    // instead of waiting out the 5 s.
    auto ev = rx.recv_for(std::chrono::seconds(5));
    if (!ev) {
      EXPECT_EQ(ev.error(), rt::RecvError::Closed);
      break;
    }
    auto& sw = std::get<BrokerEvent::AccountSwitched>(ev->value);
    auto colon = sw.account_id.find(':');
    int t = std::stoi(sw.account_id.substr(0, colon));
    int i = std::stoi(sw.account_id.substr(colon + 1));
    EXPECT_EQ(i, next[t]++);  // first in, first out per sender
    ++received;
  }
  EXPECT_EQ(received, 300);
}

// The receiver is dropped before the send, so the send fails and returns the unsent event in its
// error, with its fields intact.
TEST(EventChannel, SendAfterReceiverDroppedGivesTheEventBack) {
  auto [tx, rx] = new_event_channel();
  { auto drop = std::move(rx); }
  auto sent = tx.send(BrokerEvent::OrderRejection{"c", "s", "r"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(std::get<BrokerEvent::OrderRejection>(sent.error().value).reason, "r");
}

// The sender stays alive here, so an empty channel gives Timeout, not Closed, and only after the
// full 30 ms.
TEST(EventChannel, ReceiveTimesOutWhileSendersLive) {
  auto [tx, rx] = new_event_channel();
  auto start = std::chrono::steady_clock::now();
  auto ev = rx.recv_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error(), rt::RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// A connection's threads that were let go are asked to stop, nobody waits for them at the release,
// and the exit's bounded wait sees them end (or gives up on one that does not within the bound).
TEST(ReleasedStreamThreads, AreAskedToStopAndWaitedForWithinABound) {
  using namespace std::chrono_literals;
  using corvex::testing::scaled;
  struct Case {
    const char* name;
    bool heeds_stop;  // the thread ends at its stop request, or only when the test lets it
    bool all_end_within_the_wait;
  };
  for (const Case& c : {Case{"a thread that watches its stop token", true, true},
                        Case{"a thread that ignores it", false, false}}) {
    SCOPED_TRACE(c.name);
    auto release_by_hand = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    StreamThreads threads;
    // The jthread passes its stop token in; heeds decides whether a stop request ends the loop or
    // only the hand-set flag does.
    threads.emplace_back([=, heeds = c.heeds_stop](std::stop_token stop) {
      while (!release_by_hand->load() && !(heeds && stop.stop_requested())) std::this_thread::sleep_for(1ms);
      ended->store(true);
    });
    const auto before = std::chrono::steady_clock::now();
    let_go_of_stream_threads(std::move(threads));
    // The release must return well within this bound, which it could not do if it joined the
    // thread.
    EXPECT_LT(std::chrono::steady_clock::now() - before, scaled(500ms)) << "the release waited for the thread";
    // The thread that ignores its stop gets only 100 ms, so the wait gives up and returns false
    // while that thread still runs.
    const auto bound = c.all_end_within_the_wait ? scaled(5000ms) : 100ms;
    EXPECT_EQ(wait_for_released_stream_threads(bound), c.all_end_within_the_wait);
    EXPECT_EQ(ended->load(), c.all_end_within_the_wait);
    // Ending the thread by hand keeps it from running into the next case or the final check.
    release_by_hand->store(true);
    ASSERT_TRUE(corvex::testing::poll_until([&] { return ended->load(); }, 5000ms));
  }
  // Both threads have ended by now, so even a zero wait returns true.
  EXPECT_TRUE(wait_for_released_stream_threads(0ms)) << "nothing is left to wait for";
}

}  // namespace
}  // namespace corvex
