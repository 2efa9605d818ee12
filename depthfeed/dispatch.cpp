#include "depthfeed/dispatch.h"

#include <utility>
#include <vector>

#include "core/diag/logger.h"
#include "core/text/peer_text.h"

namespace corvex {
namespace {

DepthRow depth_row(std::string exchange, double price, std::int64_t size, std::int32_t position,
                   std::string_view side, DepthOperation operation) {
  return DepthRow{std::move(exchange), price, size, position, book_side_from_text(side), operation};
}

DispatchResult gone_if_failed(bool sent) { return sent ? DispatchResult::Delivered : DispatchResult::ReceiverGone; }

// A row of the book through the screen, which empties the row's position when it refuses the row.
// The row is read, not taken, so that a row that must wait for room can be screened again.
MarketScreen::PositionRows screen_row(const DepthMessage& d, MarketScreen& screen) {
  return screen.positions({depth_row(d.exchange, d.price, d.size, d.position, d.side,
                                     depth_operation_from_wire(d.operation))});
}

// A send that goes through at once when there is room, which is the common case, and waits for
// room otherwise. False when the receiver is gone.
template <class T>
boost::asio::awaitable<bool> send_record(rt::Sender<T>& tx, T record) {
  auto tried = tx.try_send(std::move(record));
  if (tried) co_return true;
  if (tried.error().first == rt::TrySendError::Closed) co_return false;
  T waiting = std::move(tried.error().second);
  auto sent = co_await tx.async_send(std::move(waiting));
  co_return sent.has_value();
}

}  // namespace

// Each record is built into a named local before it is awaited on: g++ 12 can destroy a temporary
// aggregate twice when it is built inside a co_await expression.
boost::asio::awaitable<DispatchResult> dispatch_l2_message(L2Payload payload, FeedSenders& senders,
                                                          MarketScreen& screen) {
  if (auto* d = std::get_if<DepthMessage>(&payload)) {
    if (senders.depth.is_closed()) co_return DispatchResult::Delivered;
    auto [row, data] = screen_row(*d, screen);
    if (row) (void)co_await send_record(senders.depth, std::move(*row));  // a book switched off meanwhile: nowhere to go
    co_return data ? DispatchResult::Delivered : DispatchResult::Dropped;
  }
  if (auto* s = std::get_if<SnapshotMessage>(&payload)) {
    if (senders.depth.is_closed()) co_return DispatchResult::Delivered;
    // Bids first, then asks, each row's side from its own text.
    DepthGroup group{.reset_book = true, .rows = {}};
    group.rows.reserve(s->bids.size() + s->asks.size());
    std::vector<SnapshotEntry>* const lists[] = {&s->bids, &s->asks};
    for (std::vector<SnapshotEntry>* list : lists) {
      for (SnapshotEntry& e : *list)
        group.rows.push_back(
            depth_row(std::move(e.exchange), e.price, e.size, e.position, e.side, DepthOperation::Insert));
    }
    const bool sent_rows = !group.rows.empty() || s->refused > 0;
    Screened<DepthChange> change = screen.group(std::move(group));
    // A book the server sent empty is its data; a book whose every entry was refused holds none of
    // it, though it still replaces the book shown (the levels there before are no longer the
    // server's).
    const bool data = !sent_rows || !std::get<DepthGroup>(*change).rows.empty();
    auto sent = co_await senders.depth.async_send(std::move(change));
    (void)sent;
    co_return data ? DispatchResult::Delivered : DispatchResult::Dropped;
  }
  if (auto* t = std::get_if<TradeMessage>(&payload)) {
    auto print = screen.print(TradePrint{std::move(t->time), std::move(t->exchange), t->price, t->size});
    if (!print) co_return DispatchResult::Dropped;
    co_return gone_if_failed(co_await send_record(senders.trade, std::move(*print)));
  }
  if (auto* v = std::get_if<RtVolumeMessage>(&payload)) {
    auto update = screen.volume(RtVolumeUpdate{v->total_volume, v->vwap});
    if (!update) co_return DispatchResult::Dropped;
    auto sent = co_await senders.rt_volume.async_send(std::move(*update));
    co_return gone_if_failed(sent.has_value());
  }
  if (auto* c = std::get_if<ContractInfoMessage>(&payload)) {
    std::optional<ContractInfo> info(ContractInfo{text::clean_peer_text(c->long_name),
                                                  text::clean_peer_text(c->industry),
                                                  text::clean_peer_text(c->category)});
    auto sent = co_await senders.contract_info.async_send(std::move(info));
    (void)sent;  // a gone reader just means nobody wants the description
    co_return DispatchResult::Delivered;
  }
  if (auto* st = std::get_if<DepthStatusMessage>(&payload)) {
    std::string message = text::clean_peer_text(st->message);
    auto sent = co_await senders.depth_status.async_send(std::move(message));
    (void)sent;
    co_return DispatchResult::Delivered;
  }
  const auto& l = std::get<LuldMessage>(payload);
  auto bands = screen.bands(LuldBands{l.limit_up, l.limit_down});
  if (!bands) co_return DispatchResult::Dropped;
  auto sent = co_await senders.luld.async_send(std::move(*bands));
  (void)sent;
  co_return DispatchResult::Delivered;
}

std::optional<DispatchResult> dispatch_at_once(L2Payload& payload, FeedSenders& senders, MarketScreen& screen) {
  if (auto* d = std::get_if<DepthMessage>(&payload)) {
    DepthRow row = depth_row(d->exchange, d->price, d->size, d->position, d->side, depth_operation_from_wire(d->operation));
    // A row the screen refuses goes the waiting way, where it is counted once.
    if (!screen.passes(row)) return std::nullopt;
    auto change = screen.row(std::move(row));
    auto sent = senders.depth.try_send(std::move(*change));
    if (sent || sent.error().first == rt::TrySendError::Closed) return DispatchResult::Delivered;
    return std::nullopt;  // the payload is as it was: it is sent again, waiting for room
  }
  if (auto* t = std::get_if<TradeMessage>(&payload)) {
    auto print = screen.print(TradePrint{std::move(t->time), std::move(t->exchange), t->price, t->size});
    if (!print) return DispatchResult::Dropped;
    auto sent = senders.trade.try_send(std::move(*print));
    if (sent) return DispatchResult::Delivered;
    if (sent.error().first == rt::TrySendError::Closed) return DispatchResult::ReceiverGone;
    TradePrint back = std::move(sent.error().second).take();
    t->time = std::move(back.time);
    t->exchange = std::move(back.exchange);
    return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> start_fresh_book(FeedSenders& senders) {
  if (senders.depth.is_closed()) co_return;
  Screened<DepthChange> reset = MarketScreen::reset();
  auto sent = co_await senders.depth.async_send(std::move(reset));
  (void)sent;
}

bool answers_with_data(const L2Payload& payload) {
  return !std::holds_alternative<ContractInfoMessage>(payload) && !std::holds_alternative<DepthStatusMessage>(payload) &&
         !std::holds_alternative<LuldMessage>(payload);
}

bool is_book_payload(const L2Payload& payload) {
  return std::holds_alternative<DepthMessage>(payload) || std::holds_alternative<SnapshotMessage>(payload);
}

std::uint64_t advance_seq(std::uint64_t seq, std::uint64_t& last) {
  // Written so that no sum can wrap: a last of the largest value has no successor to skip.
  const std::uint64_t missed = last != 0 && seq > last ? seq - last - 1 : 0;
  last = seq;
  return missed;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last) {
  const std::uint64_t previous = last;
  if (const std::uint64_t missed = advance_seq(seq, last)) {
    target_logger("vantor::quic_client")
        ->warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", missed, previous, seq);
  }
}

}  // namespace corvex
