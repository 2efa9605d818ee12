/*
 * Turns one decoded stream message into broker events: ws_message_to_events visits the message's
 * variant with ToEvents, and the overload for the kind it holds appends zero or more events to one
 * output vector. Payloads are moved out of the message, which the function takes by value. Batch
 * kinds give one event per element in wire order, ladder books are reshaped into depth by
 * depth_levels, and Unhandled gives no event and at most one debug line.
 */
#include "core/dxtrade/ws_message.h"

#include "core/diag/diag.h"
#include "core/dxtrade/text_cut.h"
#include "core/dxtrade/vor_log.h"

namespace corvex::dxtrade {
namespace {

// Takes the levels by non-const reference so each exchange code can be moved out, leaving the
// caller's codes moved-from; levels and their market makers keep wire order.
std::vector<DepthLevel> depth_levels(std::vector<LadderLevelWire>& levels) {
  std::vector<DepthLevel> out;
  out.reserve(levels.size());
  for (auto& level : levels) {
    DepthLevel d;
    d.price = level.price;
    d.size = level.size;
    d.exchanges.reserve(level.marketMakerTOs.size());
    // A market maker sent without a size carries whatever the wire record defaults to, which the
    // tests show as 0 (ARCA:0).
    for (auto& ex : level.marketMakerTOs) d.exchanges.push_back(DepthExchange{std::move(ex.exchangeCode), ex.size});
    out.push_back(std::move(d));
  }
  return out;
}

// Holds a reference to the caller's vector; every overload only appends, so events already in it
// stay ahead.
struct ToEvents {
  std::vector<BrokerEvent>& out;

  void operator()(WsMessage::Accounts& m) {
    BrokerEvent::Accounts e;
    e.accounts.reserve(m.body.availableAccounts.size());
    for (auto& a : m.body.availableAccounts) e.accounts.push_back(account_from_dxtrade(std::move(a)));
    // Set only when the body names a current account; otherwise the event keeps its default, which
    // describes as "current=none".
    if (m.body.currentAccount) e.current_account = account_from_dxtrade(std::move(*m.body.currentAccount));
    out.emplace_back(std::move(e));
  }
  void operator()(WsMessage::AccountSwitched& m) {
    out.emplace_back(BrokerEvent::AccountSwitched{std::move(m.account_id)});
  }
  void operator()(WsMessage::AccountMetrics& m) {
    out.emplace_back(BrokerEvent::AccountMetrics{m.metrics, std::move(m.account_id)});
  }
  void operator()(WsMessage::Orders& m) {
    // The platform's order messages name only the orders that moved; the list the state keeps is
    // built from them (and starts afresh with each connection's own snapshot).
    out.emplace_back(BrokerEvent::Orders{std::move(m.account_id), std::move(m.orders), std::nullopt, true});
  }
  void operator()(WsMessage::Positions& m) {
    out.emplace_back(BrokerEvent::Positions{std::move(m.account_id), std::move(m.positions)});
  }
  void operator()(WsMessage::Instruments& m) { out.emplace_back(BrokerEvent::Instruments{std::move(m.instruments)}); }
  // Shared by Quotes, Trades and Summaries, so once converted the three kinds cannot be told
  // apart; the reserve lets the loop reallocate at most once.
  void prices(std::vector<PriceQuote>& quotes) {
    out.reserve(out.size() + quotes.size());
    for (auto& q : quotes) out.emplace_back(BrokerEvent::PriceUpdate{std::move(q)});
  }
  void operator()(WsMessage::Quotes& m) { prices(m.quotes); }
  void operator()(WsMessage::Trades& m) { prices(m.quotes); }
  void operator()(WsMessage::Summaries& m) { prices(m.quotes); }
  void operator()(WsMessage::ShortLocateDestinations& m) {
    out.emplace_back(BrokerEvent::ShortLocateDestinations{std::move(m.destinations)});
  }
  void operator()(WsMessage::ShortLocateUpdate& m) {
    out.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(m.request)});
  }
  // Each request becomes the same ShortLocateUpdate a single update gives; an empty list gives no
  // event at all.
  void operator()(WsMessage::ShortLocateOrders& m) {
    out.reserve(out.size() + m.requests.size());
    for (auto& r : m.requests) out.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(r)});
  }
  void operator()(WsMessage::DefaultRoutes& m) { out.emplace_back(BrokerEvent::DefaultRoutes{std::move(m.routes)}); }
  void operator()(WsMessage::UserSettings& m) {
    out.emplace_back(BrokerEvent::UserSettings{std::move(m.settings)});
  }
  // One Depth per book that passes the filter, in wire order; a book sent without sides still
  // gives a Depth with empty bids and asks.
  void operator()(WsMessage::Ladder& m) {
    for (auto& book : m.books) {
      // Other models (aggregated by price, say) would double-count the same liquidity.
      if (book.orderBookSymbol.modelFilter != "ORDER") continue;
      BrokerEvent::Depth d;
      d.symbol = std::move(book.orderBookSymbol.symbol);
      d.bids = depth_levels(book.bids);
      d.asks = depth_levels(book.asks);
      out.emplace_back(std::move(d));
    }
  }
  void operator()(WsMessage::TimeAndSale& m) {
    // A first pass counts the prints of every group so a single reserve covers them all.
    std::size_t total = 0;
    for (const auto& g : m.groups) total += g.list.size();
    out.reserve(out.size() + total);
    for (auto& g : m.groups) {
      for (auto& entry : g.list) {
        BrokerEvent::Trade t;
        // Copied, not moved: every print of the group needs the same symbol.
        t.symbol = g.symbol;
        // A missing exchange code becomes an empty string, which is why a described trade can show
        // two spaces in a row.
        t.exchange = std::move(entry.exchangeCode).value_or(std::string());
        t.time = entry.time;
        t.price = entry.price;
        t.size = entry.size;
        out.emplace_back(std::move(t));
      }
    }
  }
  void operator()(WsMessage::OrderRejections& m) {
    out.reserve(out.size() + m.rejections.size());
    // The rejections are already broker events and pass on unchanged.
    for (auto& r : m.rejections) out.emplace_back(std::move(r));
  }
  void operator()(WsMessage::Unhandled& m) {
    // With debug off nothing is built; otherwise the type is cut to 300 characters and the body's
    // JSON text to 200 by masked_cut.
    if (!debug_enabled()) return;
    dx_stderr_line("[ws] Unhandled message type=" + masked_cut(m.type, 300) + " body=" +
                      masked_cut(json::dump_value(m.body), 200));
  }
};

}  // namespace

std::vector<BrokerEvent> ws_message_to_events(WsMessage message) {
  std::vector<BrokerEvent> out;
  // The message is this function's own copy, so the visitor may move payloads out of its
  // alternatives.
  std::visit(ToEvents{out}, message.value);
  return out;
}

}  // namespace corvex::dxtrade
