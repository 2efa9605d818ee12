// The Interactive Brokers back end's connect against the fake TWS: the first state, what goes on
// the wire, client ids, the account choice, the live-account guard, and failures that leave
// nothing open behind them.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/ibkr/fetch.h"
#include "testing/ibkr_test_support.h"
#include "testing/time_scale.h"

namespace corvex::testing {
namespace {

namespace m = fake_tws_messages;

FakeTwsScenario two_accounts() {
  FakeTwsScenario s;
  s.accounts = {"DU111111", "DU222222"};
  s.positions = {FakePosition{"DU222222", "265598", "AAPL", "100", "150.5"},
                 FakePosition{"DU222222", "272093", "MSFT", "0", "300"},
                 FakePosition{"DU111111", "42", "XYZ", "5", "1"}};
  FakeOrder filled;
  filled.order_id = 5;
  filled.account = "DU222222";
  FakeStatus filled_status;
  filled_status.order_id = 5;
  filled_status.status = "Filled";
  filled_status.filled = "100";
  filled_status.remaining = "0";
  filled_status.avg_fill_price = "101.25";
  FakeOrder no_account;
  no_account.order_id = 6;
  no_account.symbol = "XYZ";
  no_account.order_type = "MKT";
  no_account.lmt_price = "";
  no_account.account = "";
  FakeOrder other_account;
  other_account.order_id = 7;
  other_account.account = "DU111111";
  s.open_orders = {FakeOpenOrder{filled, filled_status, true}, FakeOpenOrder{other_account, std::nullopt, false},
                   FakeOpenOrder{no_account, std::nullopt, false}};
  s.summary = {{"DU222222", "AccountType", "INDIVIDUAL", ""},  {"DU222222", "NetLiquidation", "100000.5", "USD"},
               {"DU222222", "AvailableFunds", "50000", "USD"}, {"DU222222", "UnrealizedPnL", "10", "USD"},
               {"DU222222", "UnrealizedPnL", "12", "EUR"},     {"DU222222", "SettledCash", "7", "USD"},
               {"DU111111", "NetLiquidation", "1", "USD"}};
  return s;
}

TEST(IbkrConnect, BuildsTheFirstStateFromTws) {
  FakeTws fake(two_accounts());
  const auto before = ibkr::client_id_offset();
  StderrLines err;
  auto connected = connect_ibkr_fake(fake, "DU222222");
  const std::string out = err.take();
  ASSERT_TRUE(connected) << connected.error().display();
  const std::int32_t client_id = 3000 + before;

  EXPECT_EQ(out, "[ibkr] connecting to " + fake.address() + " with client_id=" + std::to_string(client_id) +
                     "\n[ibkr] connected successfully (server_version=187)\n");
  const AppState& state = connected->state;
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.status, "Connected");
  ASSERT_TRUE(state.current_account);
  EXPECT_EQ(state.current_account->id, "DU222222");
  EXPECT_EQ(state.current_account->paperMoney, true);
  ASSERT_EQ(state.accounts.size(), 2u);
  EXPECT_EQ(state.accounts[0].id, "DU111111");
  // Only the chosen account's positions that are not flat.
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].uid, "DU222222-265598");
  EXPECT_EQ(state.positions[0].cost, 15050);
  // The chosen account's open orders and those TWS gave without an account, each with the status
  // that came before it; the other account's order is not shown.
  ASSERT_EQ(state.orders.size(), 2u);
  EXPECT_EQ(state.orders[0].status, "FILLED");
  EXPECT_EQ(state.orders[0].averagePrice, 101.25);
  EXPECT_EQ(state.orders[1].orderId, "6");
  EXPECT_EQ(state.orders[1].account, "");
  EXPECT_EQ(state.orders[1].type, "MARKET");
  EXPECT_EQ(state.orders[1].limitPrice, std::nullopt);
  ASSERT_TRUE(state.metrics);
  EXPECT_EQ(state.metrics->netLiquidation, 100000.5);
  EXPECT_EQ(state.metrics->availableFunds, 50000);
  EXPECT_EQ(state.metrics->openPl, 12);  // the last currency's row
  EXPECT_EQ(state.metrics->settledFunds, std::nullopt);
  EXPECT_EQ(connected->broker->broker_name(), "ibkr");

  EXPECT_EQ(fake.client_ids(), (std::vector<int>{client_id}));
  ASSERT_TRUE(fake.wait_until([&] { return fake.received(92).size() == 1; }, 2000ms));
  std::vector<std::string> ids;
  // The clock probes of a quiet connection (49) go out on their own interval, between any two of
  // these on a slow machine: they are no step of the connect.
  for (const auto& r : fake.received())
    if (r.fields[0] != "49") ids.push_back(r.fields[0]);
  // Positions (then their cancel), open orders, the summary (then its cancel), P&L.
  EXPECT_EQ(ids, (std::vector<std::string>{"61", "64", "16", "62", "63", "92"}));
  const auto summary = fake.received(62)[0];
  EXPECT_EQ(summary[3], "All");
  EXPECT_EQ(summary[4], ibkr::account_summary_tag_list());
  EXPECT_EQ(fake.received(63)[0][2], summary[2]);
  EXPECT_EQ(fake.received(92)[0], (Fields{"92", fake.received(92)[0][1], "DU222222", ""}));
  connected->broker->disconnect();
}

// The client id stays the same across the connects of the process, so the orders placed before a
// reconnect stay this program's own; it moves on only when TWS refused it or a connection of the
// process still holds it.
TEST(IbkrConnect, TheClientIdIsKeptAcrossConnectsUnlessTakenOrRefused) {
  FakeTws fake;
  Config refused = ibkr_config(fake, std::nullopt, std::nullopt);
  const auto port = FakeTws::unused_port();
  refused.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
  const auto n = ibkr::client_id_offset();
  const Config here = ibkr_config(fake, std::nullopt, std::nullopt);
  StderrLines err;
  // Nothing listening: no word on the id, which is kept.
  auto first = ibkr::IbkrBroker::connect(refused, fast_ibkr_timings());
  auto second = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
  ASSERT_TRUE(second);
  // The second connection is still open: the third cannot share its id.
  auto third = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
  ASSERT_TRUE(third);
  (*second).broker->disconnect();
  (*third).broker->disconnect();
  // Both closed: the id in use is taken again.
  auto fourth = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
  ASSERT_TRUE(fourth);
  (*fourth).broker->disconnect();
  // Another program holds it: TWS refuses, and the next connect takes the next id.
  fake.update([&](FakeTwsScenario& s) { s.client_ids_in_use = {2001 + n + 1}; });
  auto fifth = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
  ASSERT_FALSE(fifth);
  auto sixth = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
  ASSERT_TRUE(sixth);
  (*sixth).broker->disconnect();
  // TWS closes the connection on the greeting: nothing was said about the id, which is kept. It
  // closes the connection after the API start without a word (as it refuses some clients an id in
  // use): the next connect takes the next id, and keeps it once in.
  fake.update([&](FakeTwsScenario& s) { s.handshake_fault = HandshakeFault::Close; });
  ASSERT_FALSE(ibkr::IbkrBroker::connect(here, fast_ibkr_timings()));
  fake.update([&](FakeTwsScenario& s) {
    s.handshake_fault = HandshakeFault::None;
    s.client_ids_in_use = {2001 + n + 2};
    s.refusal = ClientIdRefusal::Close;
  });
  ASSERT_FALSE(ibkr::IbkrBroker::connect(here, fast_ibkr_timings()));
  for (int again = 0; again < 2; ++again) {
    auto next = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
    ASSERT_TRUE(next) << next.error().display();
    (*next).broker->disconnect();
  }
  const std::string out = err.take();
  ASSERT_FALSE(first);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(first.error().display(), "config error: Failed to connect to TWS/Gateway at " + address +
                                         " (client_id=" + std::to_string(2001 + n) + "): connect to " + address +
                                         " failed: Connection refused \xE2\x80\x94 is TWS/Gateway running and "
                                         "accepting API connections?");
  EXPECT_EQ(fake.client_ids(), (std::vector<int>{2001 + n, 2001 + n + 1, 2001 + n + 1, 2001 + n + 1, 2001 + n + 2,
                                                 2001 + n + 2, 2001 + n + 3, 2001 + n + 3}));
  EXPECT_EQ(ibkr::client_id_offset(), n + 3);
  EXPECT_TRUE(out.starts_with("[ibkr] connecting to " + address + " with client_id=" + std::to_string(2001 + n) + "\n"))
      << out;

  // An address that is given but empty is used as it is, and fails.
  Config empty_address = ibkr_config(fake, std::nullopt, 5);
  empty_address.broker.gateway_address = "";
  StderrLines err3;
  auto nowhere = ibkr::IbkrBroker::connect(empty_address, fast_ibkr_timings());
  err3.take();
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(failure_of(nowhere).starts_with("config error: Failed to connect to TWS/Gateway at  (client_id="))
      << failure_of(nowhere);

  // Without an address the gateway's default port on this machine is tried.
  Config local;
  local.broker.broker_type = BrokerType::Ibkr;
  StderrLines err2;
  auto r = ibkr::IbkrBroker::connect(local, fast_ibkr_timings());
  EXPECT_NE(err2.take().find("[ibkr] connecting to 127.0.0.1:4002 with client_id="), std::string::npos);
  if (r) r->broker->disconnect();
}

// TWS closes the connection at each step of the handshake. Only a close between the API start
// and TWS's answer to it is TWS refusing the client id (as it does some clients, without a word):
// the next connect takes the next id. Before the API start nothing was said about the id, and
// once TWS answered with the next order id it had taken it.
TEST(IbkrConnect, TwsClosingDuringTheHandshakeMovesTheIdOnOnlyBeforeItAnswersTheApiStart) {
  struct Case {
    const char* what;
    HandshakeFault fault;
    bool moves_on;
  };
  const Case cases[] = {
      {"on the greeting", HandshakeFault::Close, false},
      {"after its version answer", HandshakeFault::CloseAfterVersion, true},
      {"after the next order id", HandshakeFault::CloseAfterNextId, false},
  };
  FakeTws fake;
  const Config here = ibkr_config(fake, std::nullopt, std::nullopt);
  StderrLines err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = ibkr::client_id_offset();
    fake.update([&](FakeTwsScenario& s) { s.handshake_fault = c.fault; });
    ASSERT_FALSE(ibkr::IbkrBroker::connect(here, fast_ibkr_timings()));
    EXPECT_EQ(ibkr::client_id_offset(), before + (c.moves_on ? 1 : 0));
    fake.update([&](FakeTwsScenario& s) { s.handshake_fault = HandshakeFault::None; });
    auto next = ibkr::IbkrBroker::connect(here, fast_ibkr_timings());
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(fake.client_ids().back(), 2001 + before + (c.moves_on ? 1 : 0));
    (*next).broker->disconnect();
  }
  err.take();
}

// Every server version of the supported range reads the same first state: the decoders follow
// each version gate of the messages connect reads (open orders, statuses, positions, summary).
TEST(IbkrConnect, TheSameStateAtEveryServerVersion) {
  for (int version : {100, 101, 102, 110, 130, 141, 142, 144, 145, 163, 164, 176, 177, 183, 185, 187}) {
    SCOPED_TRACE(version);
    FakeTwsScenario s = two_accounts();
    s.server_version = version;
    FakeTws fake(s);
    StderrLines err;
    auto connected = connect_ibkr_fake(fake, "DU222222");
    err.take();
    if (version < 127) {  // no P&L requests before 127
      ASSERT_FALSE(connected);
      EXPECT_NE(failure_of(connected).find("Failed to start P&L stream"), std::string::npos);
      // Everything before it was still read correctly: the requests reached TWS.
      EXPECT_EQ(fake.received(62).size(), 1u);
      continue;
    }
    ASSERT_TRUE(connected) << failure_of(connected);
    const AppState& state = connected->state;
    ASSERT_EQ(state.positions.size(), 1u);
    EXPECT_EQ(state.positions[0].quantity, 100);
    EXPECT_EQ(state.positions[0].costBasis, 150.5);
    ASSERT_EQ(state.orders.size(), 2u);
    EXPECT_EQ(state.orders[0].orderId, "5");
    EXPECT_EQ(state.orders[0].status, "FILLED");
    EXPECT_EQ(state.orders[0].filledQuantity, 100);
    EXPECT_EQ(state.orders[0].limitPrice, 150.25);
    EXPECT_EQ(state.orders[1].status, "WORKING");  // from the order state of the record
    EXPECT_EQ(state.orders[1].instrument, "XYZ");
    ASSERT_TRUE(state.metrics);
    EXPECT_EQ(state.metrics->netLiquidation, 100000.5);
    connected->broker->disconnect();
  }
}

TEST(IbkrConnect, ChoosesTheConfiguredAccountOnlyWhenTwsListsIt) {
  struct Case {
    std::optional<std::string> configured;
    std::string chosen;
    bool warned;  // the configured account was passed over
  };
  const Case cases[] = {{"DU222222", "DU222222", false},
                        {"du222222", "DU111111", true},
                        {std::nullopt, "DU111111", false},
                        {"DU999999", "DU111111", true},
                        {"", "DU111111", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    FakeTwsScenario s;
    s.accounts = {"DU111111", "DU222222"};
    FakeTws fake(s);
    StderrLines err;
    auto connected = connect_ibkr_fake(fake, c.configured);
    const std::string out = err.take();
    ASSERT_TRUE(connected) << connected.error().display();
    const std::string warning = "[ibkr] warning: the configured account " + c.configured.value_or("") +
                                " is not among the accounts TWS manages for this login (DU111111, DU222222); using "
                                "DU111111 instead\n";
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
    EXPECT_EQ(out.find("warning") != std::string::npos, c.warned) << out;
    EXPECT_EQ(connected->state.current_account->id, c.chosen);
    EXPECT_EQ(std::dynamic_pointer_cast<ibkr::IbkrBroker>(connected->broker)->active_account(), c.chosen);
    ASSERT_TRUE(fake.wait_until([&] { return fake.received(92).size() == 1; }, 2000ms));
    EXPECT_EQ(fake.received(92)[0][2], c.chosen);
    connected->broker->disconnect();
  }
}

TEST(IbkrConnect, LiveAccountsNeedAllowLive) {
  FakeTwsScenario s;
  s.accounts = {"U1234567", "DU7654321"};
  FakeTws fake(s);
  auto guarded = connect_ibkr_fake(fake);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().kind(), CoreError::Kind::LiveAccountGuard);
  EXPECT_EQ(guarded.error().display(),
            "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). Set allow_live = "
            "true to trade on live accounts.");
  EXPECT_TRUE(fake.wait_until([&] { return fake.open_connections() == 0; }, 2000ms));
  EXPECT_TRUE(fake.received(61).empty());  // nothing was asked of TWS for it

  auto paper = connect_ibkr_fake(fake, "DU7654321");
  ASSERT_TRUE(paper);
  paper->broker->disconnect();
  Config live = ibkr_config(fake);
  live.account.allow_live = true;
  auto allowed = ibkr::IbkrBroker::connect(live, fast_ibkr_timings());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->state.current_account->id, "U1234567");
  allowed->broker->disconnect();
}

TEST(IbkrConnect, FailuresLeaveNothingOpen) {
  const std::string rejected_hint =
      " \xE2\x80\x94 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check "
      "that TWS is running and API connections are enabled.";
  struct Case {
    const char* name;
    std::function<void(FakeTwsScenario&)> setup;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"no managed accounts", [](auto& s) { s.accounts = {}; },
       [](const std::string& e) { EXPECT_EQ(e, "config error: No managed accounts returned by TWS"); }},
      {"server without P&L", [](auto& s) { s.server_version = 126; },
       [](const std::string& e) {
         EXPECT_EQ(e,
                   "config error: Failed to start P&L stream: TWS server version 126 does not support P&L requests "
                   "(needs 127)");
       }},
      {"client id taken, connection dropped",
       [](auto& s) {
         s.client_ids_in_use = {3000 + ibkr::client_id_offset()};
         s.refusal = ClientIdRefusal::Close;
       },
       [&](const std::string& e) {
         EXPECT_TRUE(e.ends_with("connection reset during the TWS handshake (early eof)" + rejected_hint)) << e;
       }},
      {"client id taken, told so", [](auto& s) { s.client_ids_in_use = {3000 + ibkr::client_id_offset()}; },
       [](const std::string& e) {
         EXPECT_NE(e.find("TWS error 326: Unable to connect as the client id is already in use"), std::string::npos)
             << e;
       }},
      {"handshake never answered", [](auto& s) { s.handshake_fault = HandshakeFault::Stall; },
       [](const std::string& e) {
         EXPECT_NE(e.find("did not complete the handshake within 1000 ms"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    c.setup(s);
    FakeTws fake(s);
    StderrLines err;
    auto connected = connect_ibkr_fake(fake);
    err.take();
    ASSERT_FALSE(connected);
    c.check(connected.error().display());
    EXPECT_TRUE(fake.wait_until([&] { return fake.open_connections() == 0; }, 2000ms));
  }
}

// A TWS that completes the handshake but then stops answering is not a live connection: connect
// fails within its one bounded wait for the first reads and lets the connection go.
TEST(IbkrConnect, ATwsThatStopsAnsweringIsNotConnected) {
  struct Case {
    const char* name;
    std::function<void(FakeTwsScenario&)> setup;
    const char* says;
    std::chrono::milliseconds within = 1500ms;
    std::chrono::milliseconds first_reads = 400ms;
  };
  const Case cases[] = {
      {"silent after the API start", [](auto& s) { s.handshake_fault = HandshakeFault::SilentAfterStart; },
       "TWS did not complete the handshake within 1000 ms"},
      {"nothing answered after the handshake",
       [](auto& s) { s.on_message = [](FakeTwsSession&, const Fields&) { return true; }; },
       "accepted the connection but did not answer the request for positions within 0.4 s"},
      {"open orders never answered",
       [](auto& s) { s.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "16"; }; },
       "accepted the connection but did not answer the request for open orders within 0.4 s"},
      {"positions answered slowly, open orders not at all",
       [](auto& s) {
         s.on_message = [](FakeTwsSession& session, const Fields& f) {
           if (f[0] == "61") {
             std::this_thread::sleep_for(700ms);
             session.send(m::position_end());
           }
           return f[0] == "61" || f[0] == "16";
         };
       },
       // One wait of 1 s from the first request, not 700 ms + 1 s: the bound sits just under the
       // second, leaving the first room for a loaded machine.
       "did not answer the request for open orders within 1 s", 1650ms, 1000ms},
      {"the connection dropped instead",
       [](auto& s) {
         s.on_message = [](FakeTwsSession& session, const Fields&) {
           session.close();
           return true;
         };
       },
       "did not answer the request for positions: TWS closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTwsScenario s;
    c.setup(s);
    FakeTws fake(s);
    StderrLines err;
    auto timings = fast_ibkr_timings();
    timings.reply_timeout = c.first_reads;
    const auto started = std::chrono::steady_clock::now();
    auto connected = connect_ibkr_fake(fake, std::nullopt, timings);
    const auto took = std::chrono::steady_clock::now() - started;
    err.take();
    ASSERT_FALSE(connected);
    EXPECT_NE(failure_of(connected).find(c.says), std::string::npos) << failure_of(connected);
    EXPECT_TRUE(failure_of(connected).starts_with("config error: ")) << failure_of(connected);
    // One handshake wait or one wait for the first reads, never one per request.
    EXPECT_LT(took, scaled(c.within));
    EXPECT_TRUE(fake.wait_until([&] { return fake.open_connections() == 0; }, 2000ms));
  }
}

TEST(IbkrConnect, AnEmptyAccountOrAMissingSummaryStillConnects) {
  FakeTwsScenario s;
  s.summary = {{"DU111111", "NetLiquidation", "1", "USD"}};
  s.on_message = [](FakeTwsSession&, const Fields& f) { return f[0] == "62"; };  // the summary never comes
  FakeTws fake(s);
  const auto started = std::chrono::steady_clock::now();
  auto connected = connect_ibkr_fake(fake);
  ASSERT_TRUE(connected) << connected.error().display();
  // The summary is waited for once, for the reply bound, and then given up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, fast_ibkr_timings().reply_timeout + scaled(1000ms));
  EXPECT_EQ(connected->state.metrics, std::nullopt);
  connected->broker->disconnect();

  FakeTws empty;  // answered, with nothing in it
  auto plain = connect_ibkr_fake(empty);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->state.positions.empty());
  EXPECT_TRUE(plain->state.pending_positions.empty());
  EXPECT_TRUE(plain->state.orders.empty());
  EXPECT_EQ(plain->state.metrics, std::nullopt);  // no summary rows at all
  plain->broker->disconnect();
  EXPECT_TRUE(empty.wait_until([&] { return empty.open_connections() == 0; }, 2000ms));
}

}  // namespace
}  // namespace corvex::testing
