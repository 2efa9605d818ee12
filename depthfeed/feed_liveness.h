#pragma once
// What a feed of the market-data server tells its session about how live its data is, in the
// pieces both transports share: the connected flag, the link going up, the resynchronising state
// and the status line's own texts. A connection made for a fresh book (after a lost or refused
// message) is live only once its first snapshot or row has been queued behind the emptied book;
// any other connection is live once subscribed, its emptied book queued. One made for a fresh book
// that does not bring it in time is given up for another.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "depthfeed/dispatch.h"
#include "depthfeed/feed_handle.h"
#include "runtime/channel.h"
#include "runtime/watch.h"

namespace corvex {

class FeedLiveness {
 public:
  // Everything is the feed task's own and outlives this.
  FeedLiveness(FeedLinkSender& link, std::atomic<bool>& connected, rt::Sender<std::string>& depth_status)
      : link_(link), connected_(connected), depth_status_(depth_status) {}

  using Clock = std::chrono::steady_clock;

  // Subscribed, the emptied book queued. A top-of-book feed has no book to wait for. A connection
  // made for a fresh book waits for it no longer than `book_wait`.
  void subscribed(bool top_of_book, std::chrono::milliseconds book_wait) {
    if (!fresh_book_due_ || top_of_book) {
      up();
    } else {
      book_due_by_ = Clock::now() + book_wait;
    }
  }

  // When a connection made for a fresh book that has not brought it is given up; nothing while no
  // such book is awaited. A server that takes the subscription and sends no book would otherwise
  // leave the view resynchronising for ever.
  std::optional<Clock::time_point> book_due_by() const { return book_due_by_; }

  // A snapshot or row of the connection has been queued for the session.
  void book_queued() {
    if (fresh_book_due_) up();
  }

  // The connection's book can no longer be trusted; the next connection brings a fresh one.
  void resynchronising() {
    connected_.store(false);
    link_.send(FeedLink(FeedLink::Lost, kResyncText));
    fresh_book_due_ = true;
  }

  // The connection is over; the next one is for a fresh book or an ordinary one.
  void ended(bool for_fresh_book) {
    connected_.store(false);
    book_due_by_.reset();
    if (!for_fresh_book) fresh_book_due_ = false;
  }

  // A text of the feed's own on the status line, until the link is up again.
  void show(std::string text) {
    if (depth_status_.try_send(std::move(text))) status_shown_ = true;
  }

  // A connection has been live since the task started.
  bool ever_up() const { return ever_up_; }

 private:
  void up() {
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
  bool status_shown_ = false;  // an empty status clears the text
};

}  // namespace corvex
