#pragma once
// What a feed of the market-data server tells its session about how live its data is, in the
// pieces both transports share: the connected flag, the link going up, the resynchronising state
// and the status line's own texts. A connection is live only once the server has taken the
// subscription and its first data for it has been queued behind the emptied book: the snapshot
// (the sequence guard lets nothing of the book through before it), or on a top-of-book feed the
// first print or quote. A server that refuses (the subscription in words, or by closing the
// connection with a code that says no before its first data, or the connection itself) has its
// words shown, and is asked again no sooner than the pause after the first refusal of an ask,
// kResubscribeInterval unless told otherwise: on the same connection or on a new one. A
// connection made for a fresh book that does not bring it in time is given up for another.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/text/peer_text.h"
#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace corvex {

// The least time between two asks for a subscription the server refused.
inline constexpr std::chrono::milliseconds kResubscribeInterval{5000};

class FeedLiveness;

// A status of the server before any data has come answers the subscription: it is the server's
// refusal, shown by `live` (and not passed on). So is one that names an error (status_names_error)
// on live data, whether it came as a text or in a binary message: the server no longer serves the
// subscription. True when the payload was taken so; any other status goes on to the status line as
// it is.
bool answers_subscription(const L2Payload& payload, FeedLiveness& live);

// The server's words when it closed the connection with a code of its own: "connection closed
// with code 4: symbol not entitled".
inline std::string closed_with(std::uint64_t code, std::string_view reason) {
  std::string text = "connection closed with code " + std::to_string(code);
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

class FeedLiveness {
 public:
  // Everything is the feed task's own and outlives this.
  // `refusal_pause`: the least time between two asks the server refused.
  FeedLiveness(FeedLinkSender& link, std::atomic<bool>& connected, rt::Sender<std::string>& depth_status,
               std::chrono::milliseconds refusal_pause = kResubscribeInterval)
      : link_(link), connected_(connected), depth_status_(depth_status), refusal_pause_(refusal_pause) {}

  using Clock = std::chrono::steady_clock;

  // Subscribed, the emptied book queued: not live until the first data. A connection made for a
  // fresh book waits for it no longer than `book_wait`.
  void subscribed(std::chrono::milliseconds book_wait) {
    up_ = false;
    ask_again_at_.reset();
    withdrawn_ = false;
    if (fresh_book_due_) book_due_by_ = Clock::now() + book_wait;
  }

  // When a connection made for a fresh book that has not brought it is given up; nothing while no
  // such book is awaited. A server that takes the subscription and sends no book would otherwise
  // leave the view resynchronising for ever.
  std::optional<Clock::time_point> book_due_by() const { return book_due_by_; }

  // The connection's first data has been queued for the session: live from now on. Not while the
  // server has withdrawn the subscription and not yet been asked again: what still comes was sent
  // under the subscription it gave up.
  void data_arrived() {
    if (!up_ && !withdrawn_) up();
  }
  bool live() const { return up_; }

  // The server said no: the text (cleaned) is shown, and carried by the link while the data is
  // not live; the subscription is asked for again at ask_again_at() on this connection, and a new
  // connection is made no sooner than that either (connect_at). The pause runs from the first
  // refusal of an ask: the server had the ask by then, so it never sees two asks closer than the
  // pause. `pause`: the refusal pause unless this kind of refusal has one of its own.
  void refused(std::string_view text) { refused(text, refusal_pause_); }
  void refused(std::string_view text, std::chrono::milliseconds pause) {
    refusal_ = text::clean_peer_text(text);  // the server's words make most of it: cut as theirs are
    show(refusal_);
    if (!ask_again_at_) ask_again_at_ = Clock::now() + pause;
    refused_until_ = ask_again_at_;
  }
  // The server says it no longer serves the live subscription: the data is not live until the
  // server has been asked again and its data for that ask has come (on a feed of the whole book a
  // fresh book: see asks_after_withdrawal), and its words are shown and asked about as a refusal's.
  void withdrawn(std::string_view text) {
    withdrawn_ = true;
    up_ = false;
    connected_.store(false);
    refused(text);
    lost();
  }
  // The data has stopped: the link says so, with the server's words while its refusal stands (a
  // bare loss would put the lost line over them).
  void lost() { link_.send(refusal_stands() ? FeedLink(FeedLink::Lost, refusal_) : FeedLink(FeedLink::Lost)); }
  // A refusal's pause is still running: the server has said why already.
  bool refusal_stands() const { return refused_until_ && *refused_until_ > Clock::now(); }
  // When the next connection may be made, `at` at the soonest: the pause after a refusal outlives
  // the connection it came on (a server that refuses and then closes is not asked again sooner
  // because the new ask comes on a new connection).
  Clock::time_point connect_at(Clock::time_point at) const {
    return refused_until_ && *refused_until_ > at ? *refused_until_ : at;
  }
  std::optional<Clock::time_point> ask_again_at() const { return up_ ? std::nullopt : ask_again_at_; }
  // The subscription was asked for again.
  void asked() {
    ask_again_at_.reset();
    if (std::exchange(withdrawn_, false)) ++asks_after_withdrawal_;
  }
  // How many times a withdrawn subscription has been asked for again on its connection: each time
  // its book starts afresh from the snapshot that answers the ask, the rows still on their way from
  // before the withdrawal being no book to trust.
  std::uint64_t asks_after_withdrawal() const { return asks_after_withdrawal_; }

  // The connection's book can no longer be trusted; the next connection brings a fresh one.
  void resynchronising() {
    up_ = false;
    connected_.store(false);
    link_.send(FeedLink(FeedLink::Lost, kResyncText));
    fresh_book_due_ = true;
  }

  // The connection is over; the next one is for a fresh book or an ordinary one.
  void ended(bool for_fresh_book) {
    up_ = false;
    withdrawn_ = false;
    connected_.store(false);
    book_due_by_.reset();
    ask_again_at_.reset();
    if (!for_fresh_book) fresh_book_due_ = false;
  }

  // A text of the feed's own on the status line, until the link is up again.
  // It may quote the server (a close's reason, a transport's account): cut and cleaned like every
  // status text, our own words (a path, a fingerprint) kept whole within the limit.
  void show(const std::string& text) {
    if (depth_status_.try_send(text::clean_peer_text(text, text::kShownTextLimit))) status_shown_ = true;
  }

  // A connection has been live since the task started.
  bool ever_up() const { return ever_up_; }

 private:
  void up() {
    up_ = true;
    ask_again_at_.reset();
    refused_until_.reset();
    refusal_.clear();
    fresh_book_due_ = false;
    book_due_by_.reset();
    connected_.store(true);
    if (std::exchange(status_shown_, false)) (void)depth_status_.try_send(std::string());
    ever_up_ = true;
    link_.send(FeedLink::Up);
  }

  FeedLinkSender& link_;
  std::atomic<bool>& connected_;
  rt::Sender<std::string>& depth_status_;
  bool fresh_book_due_ = false;
  std::optional<Clock::time_point> book_due_by_;  // the fresh book of this connection is awaited until then
  bool ever_up_ = false;
  bool up_ = false;  // this connection's data is flowing
  bool withdrawn_ = false;  // the server gave the subscription up and has not been asked again since
  std::uint64_t asks_after_withdrawal_ = 0;
  std::chrono::milliseconds refusal_pause_;
  std::optional<Clock::time_point> ask_again_at_;
  std::optional<Clock::time_point> refused_until_;  // the last refusal's pause, kept past its connection
  std::string refusal_;                             // its words, cleaned
  bool status_shown_ = false;  // an empty status clears the text
};

}  // namespace corvex
