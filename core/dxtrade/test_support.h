/*
 * Renders broker events and wire messages as single text lines that tests can compare, and runs
 * code under a chosen debug setting while capturing standard error. record_text and list_text turn
 * any record into JSON text through the project's record conversion. describe builds each event's
 * line on those helpers, and describe_message puts the message's variant name in front of the
 * lines of the events it yields. StderrCapture sets or clears CORVEX_DEBUG and calls
 * reset_debug_enabled_for_tests both when it starts and when it ends, so one test's setting does
 * not reach the next.
 */
#pragma once
// Test helpers for the DXtrade stream: events rendered as one comparable line each, and a
// switchable debug mode whose standard-error lines can be read back.
#include <cstdlib>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/broker/broker_event.h"
#include "core/diag/debug_format.h"
#include "core/diag/diag.h"
#include "core/dxtrade/ws_message.h"
#include "core/json/record.h"
#include "core/model/records_json.h"

namespace corvex::dxtrade::testing {

// Goes through the generic record-to-value conversion and the JSON dump, so any record type with
// that conversion can be compared as one text.
template <class R>
std::string record_text(const R& rec) {
  return json::dump_value(json::record_to_value(rec));
}

// Joins record_text of each element with commas and no spaces inside brackets: an empty list gives
// "[]", two records give "[{…},{…}]".
template <class R>
std::string list_text(const std::vector<R>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + record_text(list[i]);
  return out + "]";
}

// Levels are separated by spaces and their exchanges by commas. Two levels of 10.5 x 100 with NSDQ
// 60 and ARCA 40, and 10.4 x 5 with no exchanges, give "[10.5x100(NSDQ:60,ARCA:40) 10.4x5()]".
inline std::string levels_text(const std::vector<DepthLevel>& levels) {
  std::string out = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& l = levels[i];
    out += (i ? " " : "") + diag::number(l.price) + "x" + std::to_string(l.size) + "(";
    for (std::size_t k = 0; k < l.exchanges.size(); ++k)
      out += (k ? "," : "") + l.exchanges[k].exchange + ":" + std::to_string(l.exchanges[k].size);
    out += ")";
  }
  return out + "]";
}

// One line per event, e.g. "Trade AAPL Q 1000 10.5 100.0".
inline std::string describe(const BrokerEvent& event) {
  // Has one overload per event alternative. std::visit does not compile unless every alternative
  // of the event variant can be handled, so a new event kind needs a line here.
  struct V {
    std::string operator()(const BrokerEvent::Accounts& e) const {
      // A missing current account is written as "none" rather than left out, so the line always
      // has the same fields.
      return "Accounts current=" + (e.current_account ? serialize_account(*e.current_account) : "none") +
             " accounts=" + list_text(e.accounts);
    }
    std::string operator()(const BrokerEvent::AccountSwitched& e) const { return "AccountSwitched " + e.account_id; }
    std::string operator()(const BrokerEvent::AccountMetrics& e) const {
      return "AccountMetrics " + e.account_id + " " + record_text(e.metrics);
    }
    std::string operator()(const BrokerEvent::Orders& e) const {
      std::string out = "Orders " + e.account_id + " [";
      for (std::size_t i = 0; i < e.orders.size(); ++i) out += (i ? "," : "") + serialize_order(e.orders[i]);
      return out + "]";
    }
    std::string operator()(const BrokerEvent::Positions& e) const {
      return "Positions " + e.account_id + " " + list_text(e.positions);
    }
    std::string operator()(const BrokerEvent::Instruments& e) const {
      return "Instruments " + list_text(e.instruments);
    }
    std::string operator()(const BrokerEvent::PriceUpdate& e) const { return "PriceUpdate " + record_text(e.quote); }
    std::string operator()(const BrokerEvent::ShortLocateDestinations& e) const {
      return "ShortLocateDestinations " + diag::list(e.destinations);
    }
    std::string operator()(const BrokerEvent::ShortLocateUpdate& e) const {
      return "ShortLocateUpdate " + serialize_short_locate_request(e.request);
    }
    std::string operator()(const BrokerEvent::OrderRejection& e) const {
      return "OrderRejection " + e.code + "|" + e.symbol + "|" + e.reason;
    }
    std::string operator()(const BrokerEvent::Depth& e) const {
      return "Depth " + e.symbol + " bids=" + levels_text(e.bids) + " asks=" + levels_text(e.asks);
    }
    std::string operator()(const BrokerEvent::Trade& e) const {
      return "Trade " + e.symbol + " " + e.exchange + " " + std::to_string(e.time) + " " + diag::number(e.price) +
             " " + diag::number(e.size);
    }
    std::string operator()(const BrokerEvent::DefaultRoutes& e) const { return "DefaultRoutes " + diag::map(e.routes); }
    std::string operator()(const BrokerEvent::UserSettings& e) const {
      return "UserSettings " + diag::map(e.settings);
    }
    std::string operator()(const BrokerEvent::Heartbeat&) const { return "Heartbeat"; }
  };
  return std::visit(V{}, event.value);
}

inline std::vector<std::string> describe_all(const std::vector<BrokerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// The variant's name, then its events ("Quotes: PriceUpdate …; PriceUpdate …"); an Unhandled
// message shows its type and body instead (its events are none by definition).
inline std::string describe_message(WsMessage message) {
  // The names must follow the order of the variant's alternatives, because index() picks the name.
  // The static_assert below catches a wrong count but not a wrong order.
  static constexpr const char* kNames[] = {
      "Accounts",  "AccountSwitched",         "AccountMetrics",    "Orders",           "Positions",
      "Instruments", "Quotes",                "Trades",            "Summaries",        "ShortLocateDestinations",
      "ShortLocateUpdate", "ShortLocateOrders", "DefaultRoutes",   "UserSettings",     "Ladder",
      "TimeAndSale", "OrderRejections",       "Unhandled"};
  static_assert(std::size(kNames) == std::variant_size_v<WsMessage::Variant>);
  // Unhandled is dealt with before the name lookup and before conversion, because it yields no
  // events to show.
  if (auto* u = std::get_if<WsMessage::Unhandled>(&message.value))
    return "Unhandled " + u->type + " " + json::dump_value(u->body);
  std::string out = kNames[message.value.index()];
  out += ":";
  // The first event is preceded by a space and each later one by "; ". A message that yields no
  // events gives just "Name:".
  bool first = true;
  for (const auto& e : ws_message_to_events(std::move(message))) {
    out += first ? " " : "; ";
    out += describe(e);
    first = false;
  }
  return out;
}

// Switches the debug mode for one test and collects what goes to standard error meanwhile.
class StderrCapture {
 public:
  // setenv is called with overwrite set, so an existing CORVEX_DEBUG value is replaced by "1".
  explicit StderrCapture(bool debug) {
    if (debug)
      ::setenv("CORVEX_DEBUG", "1", 1);
    else
      ::unsetenv("CORVEX_DEBUG");
    reset_debug_enabled_for_tests();
    ::testing::internal::CaptureStderr();
  }
  // Copying is deleted so that only one object ends the single stderr capture.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    // Ends the capture if take was never called, because gtest allows only one stderr capture at a
    // time and the next test would otherwise fail to start its own.
    if (!taken_) ::testing::internal::GetCapturedStderr();
    ::unsetenv("CORVEX_DEBUG");
    reset_debug_enabled_for_tests();
  }
  // Ends the capture and returns everything written to standard error since construction. The flag
  // it sets keeps the destructor from ending the capture a second time.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace corvex::dxtrade::testing
