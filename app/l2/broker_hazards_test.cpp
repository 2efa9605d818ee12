// The broker's own stream as the market-data source against the hazards of a real platform, one
// table of broker × hazard, through the application's own commands and the windows' events: the
// DXtrade platform (its WebSocket pushes the book, the prints and the day's volume) and the IBKR
// connection (which gives no depth of its own).
//
// On every row: nothing the screen refuses reaches the book or the tape, the session is told live
// ("l2-connection-status" with connected true) only once data of its symbol that the screen passed
// has come on the connection, the depth status says why it is not live, and every text that came
// from the peer is cut and cleaned before it is shown or written to a log line.
//
// A cell a broker cannot have is left out of its table with the reason beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/l2/broker_source.h"
#include "app/testing/app_fixture.h"
#include "app/trading/backend.h"
#include "app/trading/ibkr_app_test_support.h"
#include "core/dxtrade/test_support.h"
#include "core/model/market_values.h"
#include "core/text/peer_text.h"
#include "testing/dxtrade_test_support.h"
#include "testing/fake_tws.h"
#include "testing/log_capture.h"
#include "testing/shown_text.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// What the windows were told of the market-depth session.

// A book as one line: "bids 10x100 9.9x50 | asks 10.5x5".
std::string book_line(const nlohmann::json& update) {
  std::ostringstream out;
  for (const char* side : {"bids", "asks"}) {
    out << (std::string_view(side) == "bids" ? "bids" : " | asks");
    for (const auto& level : update.at(side)) {
      out << " ";
      if (level.at("price").is_number())
        out << level.at("price").get<double>();
      else
        out << level.at("price").dump();
      out << "x" << level.at("total_size").dump();
    }
  }
  return out.str();
}

struct Seen {
  std::vector<bool> live;                  // the "connected" flags of "l2-connection-status"
  std::vector<nlohmann::json> books;       // "depth-update" payloads
  std::vector<nlohmann::json> prints;      // "trade-update" payloads, the marker print left out
  std::vector<std::string> statuses;       // "depth-status" texts
  bool synced = false;                     // the marker print came

  std::vector<std::string> book_lines() const {
    std::vector<std::string> out;
    for (const auto& b : books) out.push_back(book_line(b));
    return out;
  }
  std::vector<std::string> print_lines() const {
    std::vector<std::string> out;
    for (const auto& p : prints)
      out.push_back(p.at("exchange").get<std::string>() + " " + p.at("price").dump() + "x" + p.at("size").dump());
    return out;
  }
  std::optional<std::string> status() const {
    return statuses.empty() ? std::nullopt : std::optional(statuses.back());
  }
};

Seen seen_in(const std::vector<shell::EmittedEvent>& events, std::size_t from) {
  Seen seen;
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.event != "l2-connection-status" && e.event != "depth-update" && e.event != "trade-update" &&
        e.event != "depth-status")
      continue;
    const auto payload = nlohmann::json::parse(e.payload);
    if (e.event == "l2-connection-status") seen.live.push_back(payload.at("connected").get<bool>());
    if (e.event == "depth-update") seen.books.push_back(payload);
    if (e.event == "depth-status") seen.statuses.push_back(payload.get<std::string>());
    if (e.event == "trade-update") {
      if (payload.at("exchange") == "SYNC") {
        seen.synced = true;
        break;
      }
      seen.prints.push_back(payload);
    }
  }
  return seen;
}

// Everything a window was shown of the market data holds figures a screen may show and texts cut
// and cleaned, whatever the cell: a table-wide check beside each cell's own.
void expect_every_figure_sound(const std::vector<shell::EmittedEvent>& events) {
  const Seen all = seen_in(events, 0);
  auto sound_price = [](const nlohmann::json& v) { return v.is_number() && sane_price(v.get<double>()); };
  auto sound_size = [](const nlohmann::json& v) { return v.is_number() && sane_size(v.get<double>()); };
  for (const auto& b : all.books)
    for (const char* side : {"bids", "asks"})
      for (const auto& level : b.at(side)) {
        EXPECT_TRUE(sound_price(level.at("price"))) << "a book showed " << level.dump();
        EXPECT_TRUE(sound_size(level.at("total_size"))) << "a book showed " << level.dump();
        for (const auto& entry : level.at("exchanges")) EXPECT_TRUE(sound_size(entry.at(1))) << level.dump();
      }
  for (const auto& b : all.books) {
    if (b.at("total_volume").is_number()) {
      EXPECT_TRUE(sane_size(b.at("total_volume").get<double>())) << "the day's volume shown as " << b.at("total_volume");
    }
  }
  for (const auto& p : all.prints) {
    EXPECT_TRUE(sound_price(p.at("price"))) << "the tape showed " << p.dump();
    EXPECT_TRUE(sound_size(p.at("size"))) << "the tape showed " << p.dump();
  }
  // A refusal is shown after the program's own words: the platform's part is cut to a status
  // line's length.
  const std::size_t lead = std::string_view(kBrokerDepthRefusedText).size() + 2;
  for (const auto& s : all.statuses) {
    expect_clean(s);
    EXPECT_LE(characters(s), lead + text::kPeerTextLimit + 1) << "not cut: " << s.substr(0, 400);
  }
}

// Every line the program wrote to standard error is clean, and none carries more than a status
// line's length of a peer's filler (the cells' long texts are runs of 'x').
void expect_log_lines_clean(const std::string& written) {
  std::istringstream lines(written);
  const std::string too_long(text::kPeerTextLimit + 1, 'x');
  for (std::string line; std::getline(lines, line);) {
    expect_clean(line);
    EXPECT_EQ(line.find(too_long), std::string::npos) << "a peer's text logged uncut: " << line.substr(0, 400);
  }
}

// A value no book or tape may show, as a peer writes it.
struct BadValue {
  const char* name;
  const char* price;
  const char* size;
};
const BadValue kBadPrices[] = {{"Minus5", "-5", "1"}, {"0", "0", "1"}, {"1e308", "1e308", "1"}, {"NaN", "NaN", "1"}};
const BadValue kBadSizes[] = {{"Minus100", "10", "-100"}, {"2To60", "10", "1152921504606846976"}};

// A 200 KB text with control characters and a byte that is not UTF-8, as a peer might send it.
std::string dirty_filler() {
  std::string text(200 * 1024, 'x');
  text[10] = '\x07';
  text[20] = '\x1b';
  text[30] = '\xff';
  text[40] = '\n';
  return text;
}

// ---------------------------------------------------------------------------------------------
// DXtrade. The platform answers the depth subscription over HTTP (a refusal is its status and its
// words) and pushes on the WebSocket, in order on one socket: LADDER (the symbol's whole book, each
// time), TIME_AND_SALE (prints) and TRADE (the day's volume among the last trade's figures).

class DxTradeBrokerCell;
struct DxHazard {
  std::string name;
  std::function<void(DxTradeBrokerCell&)> run;
};
void PrintTo(const DxHazard& h, std::ostream* os) { *os << h.name; }

class DxTradeBrokerCell : public testing_support::AppFixture, public ::testing::WithParamInterface<DxHazard> {
 public:
  using AppFixture::call;

  struct Level {
    std::string price;
    std::string size;
  };

  // The platform's book of `symbol`, its numbers written as given.
  void ladder(const std::vector<Level>& bids, const std::vector<Level>& asks, std::string_view symbol = "AAPL") {
    auto side = [](const std::vector<Level>& levels) {
      std::string out = "[";
      for (const auto& l : levels) {
        if (out.size() > 1) out += ",";
        out += R"({"price":)" + json_number(l.price) + R"(,"size":)" + l.size +
               R"(,"marketMakerTOs":[{"exchangeCode":"NSDQ","size":)" + l.size + "}]}";
      }
      return out + "]";
    };
    fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":")" + std::string(symbol) +
                                     R"(","modelFilter":"ORDER"},"bids":)" + side(bids) + R"(,"asks":)" + side(asks) +
                                     "}]");
  }
  // One print on the tape of `symbol`.
  void print(std::string_view price, std::string_view size, std::string_view exchange,
             std::string_view symbol = "AAPL") {
    fake_.push_message("TIME_AND_SALE", R"([{"symbol":")" + std::string(symbol) + R"(","list":[{"time":)" +
                                            std::to_string(1765800000000 + ++clock_) + R"(,"exchangeCode":")" +
                                            std::string(exchange) + R"(","price":)" + json_number(price) +
                                            R"(,"size":)" + std::string(size) + "}]}]");
  }
  // The day's volume of `symbol`, with its last trade.
  void volume(std::string_view volume, std::string_view symbol = "AAPL") {
    fake_.push_message("TRADE", R"([{"symbol":")" + std::string(symbol) + R"(","last":10.0,"volume":)" +
                                    std::string(volume) + R"(,"time":)" + std::to_string(1765800000000 + ++clock_) +
                                    "}]");
  }

  std::size_t mark() const { return shell_->events().size(); }
  Seen seen_since(std::size_t from) const { return seen_in(shell_->events(), from); }

  // A print marked "SYNC": the platform's messages are handled in the order it sent them, so once
  // the marker is on the tape everything sent before it has been shown or refused.
  Seen sync(std::size_t from) {
    print("1", "1", "SYNC");
    poll_until([&] { return seen_since(from).synced; }, 5000ms);
    Seen seen = seen_since(from);
    EXPECT_TRUE(seen.synced) << "the marker print never reached the tape";
    return seen;
  }

  // When the platform got each subscription of AAPL's depth.
  std::vector<std::chrono::steady_clock::time_point> depth_asks() const {
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& r : fake_.requests_to("/api/marketdepth"))
      if (r.body.find(R"("symbolsToAdd":[{"modelFilter":"ORDER","symbol":"AAPL"})") != std::string::npos)
        at.push_back(r.arrived);
    return at;
  }

  // The broker connected, then a depth session on AAPL: subscribed, waiting for the first depth.
  void start() {
    auto connected = call("connect_broker");
    ASSERT_TRUE(connected.ok) << connected.payload;
    auto started = call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}});
    ASSERT_TRUE(started.ok) << started.payload;
    ASSERT_EQ(depth_asks().size(), 1u) << "the depth was not asked for once";
  }
  // Started, and live with the platform's first book: 10 x 100 against 10.5 x 5.
  void start_live() {
    start();
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t from = mark();
    ladder({{"10", "100"}}, {{"10.5", "5"}});
    ASSERT_TRUE(poll_until([&] { return !seen_since(from).books.empty(); }, 5000ms)) << "the first book never shown";
    const Seen seen = seen_since(from);
    EXPECT_THAT(seen.live, ElementsAre(true)) << "live with the first depth, told before it is shown";
    EXPECT_THAT(seen.book_lines(), ElementsAre("bids 10x100 | asks 10.5x5"));
  }

  // A line the program must have written to standard error (debug mode) by the end of the cell.
  void expect_logged(std::string line) { logged_.push_back(std::move(line)); }

 protected:
  void SetUp() override {
    AppFixture::SetUp();
    idle_holders_ = state_.use_count();
    state_->config.lock_blocking()->l2.market_data_source = "broker";
    timings_.session.ping_interval = 100ms;
    timings_.session.silence_limit = scaled(std::chrono::milliseconds(2000));
    install_backend_connector([this](const Config&, const TransportFailed&) {
      return connect_fake(fake_, paper_account("ACC-1"), timings_);
    });
  }
  void TearDown() override {
    (void)call("disconnect_l2");
    (void)call("disconnect_broker");
    install_backend_connector(nullptr);
    poll_until([&] { return state_.use_count() <= idle_holders_; }, 5s, 10ms);
    EXPECT_EQ(state_.use_count(), idle_holders_) << "something still runs on the application state";
    const std::string written = stderr_.take();
    expect_log_lines_clean(written);
    for (const auto& line : logged_) EXPECT_THAT(written, HasSubstr(line)) << "not logged";
    expect_every_figure_sound(shell_->events());
    if (HasFailure())
      std::cerr << "the program's last words:\n" << written.substr(written.size() - std::min<std::size_t>(written.size(), 4000));
    AppFixture::TearDown();
  }

 private:
  // A number as the platform's JSON carries it; a value JSON has no number for ("NaN") the
  // platform writes as text.
  static std::string json_number(std::string_view text) {
    return text == "NaN" ? std::string("\"NaN\"") : std::string(text);
  }

  long idle_holders_ = 0;
  std::int64_t clock_ = 0;
  std::vector<std::string> logged_;

 public:
  // The stream's own lines (its screen's drops among them), from before the connection to after its end.
  LogCapture stream_log_{"corvex2::trading_cmds"};
  FakeDxTrade fake_;
  dxtrade::ConnectTimings timings_ = fast_timings();
  // Debug mode on: every diagnostic line is written, and read back at the end.
  dxtrade::testing::StderrCapture stderr_{true};
};

// Inside a live book: a ladder holding the bad level between two sound ones shows the two; the bad
// print never reaches the tape, nor a bad day's volume the figures beside the book.
void dx_bad_values_in_the_live_book(DxTradeBrokerCell& c, const std::vector<BadValue>& values) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.volume("1000");
  for (const auto& v : values) {
    c.ladder({{"10", "100"}, {v.price, v.size}, {"9.9", "50"}}, {{"10.5", "5"}});
    c.print(v.price, v.size, "BAD");
    if (std::string_view(v.size) != "1") c.volume(v.size);
  }
  c.print("10", "1", "GOOD");
  c.ladder({{"10", "100"}, {"9.9", "50"}}, {{"10.5", "5"}});
  const Seen seen = c.sync(from);
  ASSERT_FALSE(seen.books.empty());
  for (const auto& line : seen.book_lines()) EXPECT_EQ(line, "bids 10x100 9.9x50 | asks 10.5x5");
  for (const auto& b : seen.books) EXPECT_EQ(b.at("total_volume"), 1000.0) << "a refused day's volume was shown";
  EXPECT_THAT(seen.print_lines(), ElementsAre("GOOD 10.0x1.0")) << "a refused print reached the tape";
  EXPECT_THAT(seen.live, IsEmpty()) << "a refused value changed the session's state";
}

// The first data of the session carries the value: its book shows nothing of it, the tape and the
// volume neither, and the session is not live on it. Sound data after it makes it live.
void dx_bad_first_value(DxTradeBrokerCell& c, const BadValue& v) {
  c.start();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.ladder({{v.price, v.size}}, {{v.price, v.size}});
  c.print(v.price, v.size, "BAD");
  if (std::string_view(v.size) != "1") c.volume(v.size);
  const Seen seen = c.sync(from);
  EXPECT_THAT(seen.live, Not(Contains(true))) << "live on a first book the screen refused";
  for (const auto& line : seen.book_lines()) EXPECT_EQ(line, "bids | asks") << "a refused level reached the book";
  EXPECT_THAT(seen.prints, IsEmpty()) << "a refused print reached the tape";
  EXPECT_EQ(c.seen_since(0).status(), kBrokerWaitingText);

  const std::size_t later = c.mark();
  c.ladder({{"10", "100"}}, {});
  ASSERT_TRUE(poll_until([&] { return !c.seen_since(later).books.empty(); }, 5000ms));
  const Seen live = c.seen_since(later);
  EXPECT_THAT(live.live, ElementsAre(true)) << "the first sound book makes the session live";
  EXPECT_THAT(live.book_lines(), ElementsAre("bids 10x100 | asks"));
  EXPECT_EQ(live.books.front().at("total_volume"), 0.0) << "a refused day's volume was counted";
}

// Another symbol's book, prints and volume, as the first data or inside the live book: none is
// shown, and the session's state does not change on them.
void dx_other_symbol(DxTradeBrokerCell& c, bool live) {
  if (live)
    c.start_live();
  else
    c.start();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.ladder({{"300", "5"}}, {{"301", "5"}}, "MSFT");
  c.print("300", "5", "OTHER", "MSFT");
  c.volume("1000000", "MSFT");
  const Seen seen = c.sync(from);
  EXPECT_THAT(seen.live, IsEmpty()) << "another symbol's data changed the session's state";
  EXPECT_THAT(seen.books, IsEmpty()) << "another symbol's book was shown";
  EXPECT_THAT(seen.prints, IsEmpty()) << "another symbol's print reached the tape";
}

// Another symbol's book and print in the live book are dropped as every source drops what its
// screen refuses: counted, and told with a warning (at most one a second) that names them.
void dx_other_symbol_told(DxTradeBrokerCell& c) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.ladder({{"300", "5"}}, {{"301", "5"}}, "MSFT");
  c.print("300", "5", "OTHER", "MSFT");
  const Seen seen = c.sync(from);
  EXPECT_THAT(seen.books, IsEmpty()) << "another symbol's book was shown";
  std::vector<std::string> told;
  for (const auto& line : c.stream_log_.matching("dropped"))
    if (line.starts_with("warning") && line.find("MSFT") != std::string::npos) told.push_back(line);
  EXPECT_THAT(told, Not(IsEmpty())) << "another symbol's book and print were dropped without a word; the stream said: "
                                    << ::testing::PrintToString(c.stream_log_.lines());
}

// The platform refuses the depth subscription (HTTP 403) with `body`: its words are shown after the
// program's own, cut and cleaned, the session is not live, and the depth is asked for again no
// sooner than five seconds later; once the platform takes it, its first book makes it live.
void dx_refusal(DxTradeBrokerCell& c, const std::string& body, const std::optional<std::string>& words) {
  c.fake_.set_reply("PUT", "/api/marketdepth", reply_with(403, body));
  c.start();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string lead = std::string(kBrokerDepthRefusedText) + ": ";
  ASSERT_TRUE(poll_until([&] { return c.seen_since(0).status().value_or("").starts_with(lead); }, 5000ms))
      << "the refusal was never shown: " << c.seen_since(0).status().value_or("<none>");
  const std::string shown = *c.seen_since(0).status();
  if (words) {
    EXPECT_THAT(shown, HasSubstr(*words)) << "the platform's words";
  }
  EXPECT_THAT(c.seen_since(0).live, Not(Contains(true))) << "live on a refusal";

  c.fake_.clear_reply("PUT", "/api/marketdepth");
  ASSERT_TRUE(poll_until([&] { return c.depth_asks().size() >= 2; }, 8000ms)) << "never asked again";
  const auto asks = c.depth_asks();
  EXPECT_GE(asks[1] - asks[0], kBrokerDepthRetry) << "asked again sooner than the pause";
  ASSERT_TRUE(poll_until([&] { return c.seen_since(0).status() == std::string(kBrokerWaitingText); }, 5000ms))
      << "the refusal stayed shown once the platform took the depth";
  EXPECT_THAT(c.seen_since(0).live, Not(Contains(true))) << "live before any depth";
  const std::size_t from = c.mark();
  c.ladder({{"10", "100"}}, {{"10.5", "5"}});
  ASSERT_TRUE(poll_until([&] { return !c.seen_since(from).books.empty(); }, 5000ms));
  EXPECT_THAT(c.seen_since(from).live, ElementsAre(true));
}

// Messages the program cannot use, between two books: each is skipped with a debug line, and
// nothing else is lost: both books are shown in turn, and the session stays live throughout.
void dx_skipped_between_books(DxTradeBrokerCell& c, const std::function<void()>& skipped) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.ladder({{"9.9", "10"}}, {{"10.5", "5"}});
  skipped();
  c.ladder({{"9.8", "10"}}, {{"10.5", "5"}});
  const Seen seen = c.sync(from);
  EXPECT_THAT(seen.book_lines(), ElementsAre("bids 9.9x10 | asks 10.5x5", "bids 9.8x10 | asks 10.5x5"));
  EXPECT_THAT(seen.live, IsEmpty()) << "a skipped message changed the session's state";
}
void dx_undecodable(DxTradeBrokerCell& c) {
  dx_skipped_between_books(c, [&] {
    // JSON cut short, a part that is no JSON at all, and a book whose price is in words.
    c.fake_.push(atmosphere_frame({R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"AAPL")"}));
    c.fake_.push(atmosphere_frame({"not a message"}));
    c.fake_.push_message("LADDER", R"([{"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},)"
                                   R"("bids":[{"price":"ten","size":100}],"asks":[]}])");
  });
  c.expect_logged("[ws] Failed to parse envelope: ");
  c.expect_logged("[ws] Non-JSON frame part (13 chars): not a message");
  c.expect_logged("[ws] Failed to parse LADDER body: ");
}
void dx_unknown_type(DxTradeBrokerCell& c) {
  dx_skipped_between_books(c, [&] {
    c.fake_.push_message("WEATHER", R"({"symbol":"AAPL","price":10.0})");
    // A type of 200 KB with control characters in it (the platform's JSON escapes them).
    std::string type(200 * 1024, 'x');
    type[10] = '\x07';
    type[20] = '\x1b';
    type[30] = '\n';
    c.fake_.push_message(type, R"({"symbol":"AAPL"})");
  });
  c.expect_logged("[ws] Unhandled message type=WEATHER body=");
}

// The platform cuts the connection while the book is live: not live from the loss until the new
// connection's first book, though that connection subscribed again and brought a print first.
void dx_reconnect(DxTradeBrokerCell& c) {
  c.start_live();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.fake_.drop_socket();
  // The windows get the live flag and the reason as two events: wait for both.
  ASSERT_TRUE(poll_until([&] { return !c.seen_since(from).live.empty() && c.seen_since(from).status(); }, 10000ms))
      << "the loss never shown";
  EXPECT_THAT(c.seen_since(from).live, ElementsAre(false));
  EXPECT_EQ(c.seen_since(from).status(), kBrokerLostText);
  auto again = c.call("connect_broker");
  ASSERT_TRUE(again.ok) << again.payload;
  ASSERT_TRUE(poll_until([&] { return c.depth_asks().size() >= 2; }, 5000ms)) << "never subscribed again";
  const Seen before_book = c.sync(from);
  EXPECT_THAT(before_book.live, Not(Contains(true))) << "live on the new connection before its first book";
  EXPECT_EQ(before_book.status(), kBrokerWaitingText);
  const std::size_t later = c.mark();
  c.ladder({{"9", "7"}}, {});
  ASSERT_TRUE(poll_until([&] { return !c.seen_since(later).books.empty(); }, 5000ms));
  EXPECT_THAT(c.seen_since(later).live, ElementsAre(true));
  EXPECT_THAT(c.seen_since(later).book_lines(), ElementsAre("bids 9x7 | asks"));
}

std::vector<DxHazard> dx_hazards() {
  std::vector<DxHazard> cells = {
      {"BadPriceInTheLiveBookAndTape",
       [](DxTradeBrokerCell& c) { dx_bad_values_in_the_live_book(c, {std::begin(kBadPrices), std::end(kBadPrices)}); }},
      {"BadSizeInTheLiveBookAndTape",
       [](DxTradeBrokerCell& c) { dx_bad_values_in_the_live_book(c, {std::begin(kBadSizes), std::end(kBadSizes)}); }},
  };
  for (const BadValue& v : kBadPrices)
    cells.push_back({std::string("BadPrice") + v.name + "AsFirstValue", [v](DxTradeBrokerCell& c) { dx_bad_first_value(c, v); }});
  for (const BadValue& v : kBadSizes)
    cells.push_back({std::string("BadSize") + v.name + "AsFirstValue", [v](DxTradeBrokerCell& c) { dx_bad_first_value(c, v); }});
  const std::vector<DxHazard> rest = {
      {"OtherSymbolAsFirstValue", [](DxTradeBrokerCell& c) { dx_other_symbol(c, false); }},
      {"OtherSymbolInTheLiveBook", [](DxTradeBrokerCell& c) { dx_other_symbol(c, true); }},
      {"OtherSymbolIsToldAsDropped", dx_other_symbol_told},
      {"RefusedSubscription",
       [](DxTradeBrokerCell& c) {
         dx_refusal(c, R"({"message":"Market depth is not entitled for this account"})",
                    "Market depth is not entitled for this account");
       }},
      // The platform's words in its JSON, 200 KB with control characters in them.
      {"RefusalWords200KB",
       [](DxTradeBrokerCell& c) {
         std::string words(200 * 1024, 'x');
         words.replace(10, 6, "\\u0007");
         words.replace(20, 6, "\\u001b");
         words.replace(30, 2, "\\n");
         dx_refusal(c, R"({"message":")" + words + R"("})", std::nullopt);
       }},
      // A body that is no JSON: 200 KB with raw control characters and a byte that is not UTF-8.
      {"RefusalBody200KB", [](DxTradeBrokerCell& c) { dx_refusal(c, dirty_filler(), std::nullopt); }},
      // Lost first message: every LADDER is the symbol's whole book, so no later one depends on an
      // earlier one. Replayed number: the platform numbers none of its messages.
      {"UndecodableMessage", dx_undecodable},
      {"UnknownType", dx_unknown_type},
      {"Reconnect", dx_reconnect},
      // The platform's exchange code of a print is its own text, which the tape shows: a terminal
      // escape, a bell, a carriage return and 2,000 characters reach the window's trade update cut
      // and clean.
      {"PrintExchangeTextCutAndClean",
       [](DxTradeBrokerCell& c) {
         c.start_live();
         if (::testing::Test::HasFatalFailure()) return;
         const std::size_t from = c.mark();
         c.print("10", "5", "\\u001b[2J\\u0007\\rEVIL" + std::string(2000, 'x'));
         const Seen seen = c.sync(from);
         ASSERT_EQ(seen.prints.size(), 1u) << "the print";
         expect_cut_and_clean(seen.prints.front().at("exchange").get<std::string>());
       }},
  };
  cells.insert(cells.end(), rest.begin(), rest.end());
  return cells;
}

TEST_P(DxTradeBrokerCell, NothingBadIsShownOrLive) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Table, DxTradeBrokerCell, ::testing::ValuesIn(dx_hazards()),
                         [](const ::testing::TestParamInfo<DxHazard>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// IBKR. The connection gives no depth of its own (its depth is TWS market data, a source of its
// own), so its row is one promise against every hazard that applies: the session says so at once,
// is never live, and nothing reaches the book or the tape, whatever TWS sends on the connection.
// TWS names no symbol in its data: another symbol's data, like a bad value, is data under a
// request id, here under ids the connection never asked market data with.
//
// Left out: a refused subscription (nothing is asked for, so nothing is refused; TWS's refusal text
// on the connection is a cell), the lost first message and the replayed number (TWS has no snapshot
// and numbers nothing), an undecodable message (broken framing is a broken connection: Reconnect).

class IbkrBrokerCell;
struct IbkrHazard {
  std::string name;
  std::function<void(IbkrBrokerCell&)> run;
};
void PrintTo(const IbkrHazard& h, std::ostream* os) { *os << h.name; }

namespace tws_msg = fake_tws_messages;

class IbkrBrokerCell : public IbkrAppFixture, public ::testing::WithParamInterface<IbkrHazard> {
 public:
  using IbkrAppFixture::call;
  using IbkrAppFixture::connect;
  using IbkrAppFixture::fake_;

  static constexpr int kVersion = 187;

  std::size_t mark() const { return shell_->events().size(); }
  Seen seen_since(std::size_t from) const { return seen_in(shell_->events(), from); }

  // The broker connected, then a depth session on AAPL, which says at once, in the start's own
  // events, that this connection gives no depth.
  void start() {
    connect();
    if (::testing::Test::HasFatalFailure()) return;
    auto started = call("connect_l2", {{"symbol", "aapl"}, {"depth", 10u}});
    ASSERT_TRUE(started.ok) << started.payload;
    expect_says_no_depth(0);
  }
  void expect_says_no_depth(std::size_t from) const {
    const Seen seen = seen_since(from);
    EXPECT_EQ(seen.status(), kBrokerNoDepthText) << "not said at once";
    EXPECT_THAT(seen.live, Not(Contains(true)));
  }

  // Rows and prints under request ids the connection never asked market data with, then the
  // refresh's round trip: TWS's messages are read in order on the one connection, so once the
  // refresh is answered everything before it was handled.
  void send_data(const std::vector<BadValue>& values) {
    for (std::int64_t id : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                            std::int64_t{9001}})
      for (const auto& v : values) {
        fake_->send(tws_msg::depth_l2(kVersion, id, 0, "ARCA", 0, 1, v.price, v.size));
        fake_->send(tws_msg::tick_by_tick_last(id, 1765800000 + id, v.price, v.size, "BAD"));
        fake_->send(tws_msg::tick_size(id, 8, v.size));
      }
  }
  void round_trip() {
    auto r = call("refresh");
    EXPECT_TRUE(r.ok) << r.payload;
  }
  // After the cell: still the same, and nothing reached the book or the tape.
  void expect_nothing_shown(std::size_t from) const {
    const Seen seen = seen_since(from);
    EXPECT_THAT(seen.books, IsEmpty()) << "a book was shown on a connection that gives none";
    EXPECT_THAT(seen.prints, IsEmpty()) << "a print reached the tape";
    EXPECT_THAT(seen_since(0).live, Not(Contains(true))) << "live on a connection that gives no depth";
    EXPECT_EQ(seen_since(0).status(), kBrokerNoDepthText);
  }

 protected:
  void SetUp() override {
    IbkrAppFixture::SetUp();
    start_fake(FakeTwsScenario{}, ibkr_app_timings());
    state_->config.lock_blocking()->l2.market_data_source = "broker";
  }
  void TearDown() override {
    (void)call("disconnect_l2");
    IbkrAppFixture::TearDown();
    const std::string written = stderr_.take();
    expect_log_lines_clean(written);
    expect_every_figure_sound(shell_->events());
  }

  dxtrade::testing::StderrCapture stderr_{true};
};

void ibkr_data(IbkrBrokerCell& c, const std::vector<BadValue>& values) {
  c.start();
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t from = c.mark();
  c.send_data(values);
  c.round_trip();
  c.expect_nothing_shown(from);
}

std::vector<IbkrHazard> ibkr_hazards() {
  return {
      {"BadPrice", [](IbkrBrokerCell& c) { ibkr_data(c, {std::begin(kBadPrices), std::end(kBadPrices)}); }},
      {"BadSize", [](IbkrBrokerCell& c) { ibkr_data(c, {std::begin(kBadSizes), std::end(kBadSizes)}); }},
      {"OtherSymbol", [](IbkrBrokerCell& c) { ibkr_data(c, {{"Sound", "300", "5"}}); }},
      // TWS's refusal of market data, and its notices, 200 KB with control characters and a byte
      // that is not UTF-8, under ids of the connection's own requests and none.
      {"RefusalText200KB",
       [](IbkrBrokerCell& c) {
         c.start();
         if (::testing::Test::HasFatalFailure()) return;
         const std::size_t from = c.mark();
         for (std::int64_t id = -1; id <= 12; ++id)
           c.fake_->send(tws_msg::error(IbkrBrokerCell::kVersion, id, id < 0 ? 2100 : 354, dirty_filler()));
         c.round_trip();
         c.expect_nothing_shown(from);
       }},
      {"UnknownType",
       [](IbkrBrokerCell& c) {
         c.start();
         if (::testing::Test::HasFatalFailure()) return;
         const std::size_t from = c.mark();
         c.fake_->send(Fields{"999", "1", "1", "whatever"});
         c.send_data({{"Sound", "10", "100"}});
         c.round_trip();
         c.expect_nothing_shown(from);
         EXPECT_THAT(c.call("get_trading_state").payload, HasSubstr(R"("connected":true)"))
             << "an unknown message ended the connection";
       }},
      // TWS goes away: the session says the connection is lost; the next connection says at once
      // that it gives no depth, and is never live.
      {"Reconnect",
       [](IbkrBrokerCell& c) {
         c.start();
         if (::testing::Test::HasFatalFailure()) return;
         const std::size_t from = c.mark();
         c.fake_->drop();
         ASSERT_TRUE(poll_until([&] { return c.seen_since(from).status() == std::string(kBrokerLostText); }, 10000ms))
             << "the loss never shown";
         const std::size_t again = c.mark();
         c.connect();
         if (::testing::Test::HasFatalFailure()) return;
         ASSERT_TRUE(poll_until([&] { return c.seen_since(again).status().has_value(); }, 5000ms));
         c.expect_says_no_depth(again);
         c.send_data({{"Sound", "10", "100"}});
         c.round_trip();
         c.expect_nothing_shown(from);
       }},
  };
}

TEST_P(IbkrBrokerCell, SaysAtOnceItGivesNoDepthAndShowsNone) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Table, IbkrBrokerCell, ::testing::ValuesIn(ibkr_hazards()),
                         [](const ::testing::TestParamInfo<IbkrHazard>& p) { return p.param.name; });

}  // namespace
}  // namespace corvex::testing
