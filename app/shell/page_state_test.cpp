#include "app/shell/page_state.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvex::shell {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;

TEST(PageState, HandsOverTheLastOfEachStateEventInTheOrderTheyWereLastSent) {
  struct Case {
    const char* name;
    Sent sent;
    Sent replayed;
  };
  const std::string up = R"({"connected":true,"symbol":"ACME","protocol":"quic","level":"l2"})";
  const std::string down = R"({"connected":false,"symbol":"ACME","protocol":null})";
  const std::string other = R"({"connected":true,"symbol":"BOLT","protocol":"quic","level":"l2"})";
  const std::string lost = R"({"connected":false,"symbol":"ACME","protocol":"quic","level":null})";
  const std::string info = R"({"long_name":"Acme Widgets","industry":"Tools","category":"Hardware"})";
  for (const auto& c : {
           Case{"nothing sent", {}, {}},
           Case{"one-off happenings are not kept",
                {{"short-locate-update", "{}"}, {"window:resized", "{}"}, {"hotkeys-updated", "null"}},
                {}},
           Case{"a panel's close is kept",
                {{"connection-status", "1"}, {"detached-panel-closed", "null"}, {"locator-panel-closed", "null"}},
                {{"connection-status", "1"}, {"detached-panel-closed", "null"}, {"locator-panel-closed", "null"}}},
           Case{"the session's prints are kept in order, and go with the session",
                {{"l2-connection-status", up}, {"trade-update", "{\"p\":1}"}, {"trades-batch", "[2,3]"},
                 {"depth-update", "{}"}, {"trade-update", "{\"p\":4}"}},
                {{"l2-connection-status", up}, {"trade-update", "{\"p\":1}"}, {"trades-batch", "[2,3]"},
                 {"depth-update", "{}"}, {"trade-update", "{\"p\":4}"}}},
           Case{"a session that ends or another that starts drops the prints",
                {{"l2-connection-status", up}, {"trade-update", "{\"p\":1}"}, {"l2-connection-status", other},
                 {"trade-update", "{\"p\":2}"}, {"l2-connection-status", down}},
                {{"l2-connection-status", down}}},
           // A lost feed keeps the book and the prints on the page, dimmed: its status goes first,
           // or the page would take them for another session's and clear them.
           Case{"a lost feed's status goes before the book and prints it dims",
                {{"l2-connection-status", up}, {"trade-update", "{\"p\":1}"}, {"depth-update", "{}"},
                 {"l2-connection-status", lost}},
                {{"l2-connection-status", lost}, {"trade-update", "{\"p\":1}"}, {"depth-update", "{}"}}},
           Case{"a newer payload replaces the older and moves to its place in time",
                {{"depth-update", "1"}, {"connection-status", "\"c\""}, {"depth-update", "2"}},
                {{"connection-status", "\"c\""}, {"depth-update", "2"}}},
           // The book sent before the session went down stays before it, so the page clears it
           // again exactly as it did when the events first came.
           Case{"the session's status after the book keeps the book cleared",
                {{"l2-connection-status", up}, {"depth-update", "{}"}, {"l2-connection-status", down}},
                {{"depth-update", "{}"}, {"l2-connection-status", down}}},
           Case{"the same symbol coming back keeps its company information",
                {{"l2-connection-status", up}, {"company-info", info}, {"l2-connection-status", down},
                 {"l2-connection-status", up}},
                {{"company-info", info}, {"l2-connection-status", up}}},
           Case{"another symbol drops the company information of the one before",
                {{"l2-connection-status", up}, {"company-info", info}, {"l2-connection-status", other}},
                {{"l2-connection-status", other}}},
           Case{"every state event is kept",
                {{"connection-status", "1"}, {"state-update", "2"}, {"l2-connection-status", up},
                 {"depth-toggle", "4"}, {"depth-update", "5"}, {"company-info", "6"}, {"luld-update", "7"},
                 {"depth-status", "8"}, {"short-locate-destinations", "9"}},
                {{"connection-status", "1"}, {"state-update", "2"}, {"l2-connection-status", up},
                 {"depth-toggle", "4"}, {"depth-update", "5"}, {"company-info", "6"}, {"luld-update", "7"},
                 {"depth-status", "8"}, {"short-locate-destinations", "9"}}},
       }) {
    PageState state;
    for (const auto& [event, payload] : c.sent) state.record(event, payload);
    EXPECT_EQ(state.replay(), c.replayed) << c.name;
  }
}

// A panel's close is handed to a page that starts over until the page opens that panel again: a
// page that kept the panel as open learns of a close it never heard, and one that opened it again
// is never told it closed.
TEST(PageState, APanelsCloseLastsUntilThePageOpensThatPanel) {
  PageState state;
  state.record("detached-panel-closed", "null");
  state.record("locator-panel-closed", "null");
  state.page_called("get_trading_state");
  state.page_called("close_detached_panel");
  EXPECT_EQ(state.replay(), (Sent{{"detached-panel-closed", "null"}, {"locator-panel-closed", "null"}}));
  state.page_called("open_detached_panel");
  EXPECT_EQ(state.replay(), (Sent{{"locator-panel-closed", "null"}}));
  state.page_called("open_locator_panel");
  EXPECT_EQ(state.replay(), Sent{});
  state.record("locator-panel-closed", "null");  // closed again by its own button
  EXPECT_EQ(state.replay(), (Sent{{"locator-panel-closed", "null"}}));
}

}  // namespace
}  // namespace corvex::shell
