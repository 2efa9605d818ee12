#pragma once
// The answers of one request (or one subscription), in arrival order, readable from a plain thread
// (with a time limit, or without waiting) and from a coroutine. The stream ends when the request is
// complete, when TWS reports that it dropped the request, or when the connection closes.
//
// Letting go of the stream ends the request: the client stops routing its answers and sends TWS the
// request's cancel message when it has one.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"

namespace corvex::tws {

template <class Item>
class Stream {
 public:
  Stream() = default;
  // `registration` undoes the request when the stream goes (see Connection::open_stream).
  Stream(rt::Receiver<Item> rx, std::shared_ptr<void> registration)
      : rx_(std::move(rx)), registration_(std::move(registration)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& o) noexcept {
    Stream old(std::move(*this));
    rx_ = std::move(o.rx_);
    registration_ = std::move(o.registration_);
    return *this;
  }

  // Blocking, for plain threads. RecvError::Closed: the stream has ended and every answer was read.
  std::expected<Item, rt::RecvError> next_for(std::chrono::steady_clock::duration limit) { return rx_.recv_for(limit); }
  // RecvError::Timeout here means "nothing waiting right now".
  std::expected<Item, rt::RecvError> try_next() { return rx_.try_recv(); }
  // Blocking without a limit: only for streams that end with the connection.
  std::optional<Item> next() { return rx_.recv_blocking(); }

  boost::asio::awaitable<std::expected<Item, rt::RecvError>> async_next_for(std::chrono::steady_clock::duration limit) {
    return rx_.async_recv_for(limit);
  }
  boost::asio::awaitable<std::optional<Item>> async_next() { return rx_.recv(); }

  // Ends the request now, as letting go of the stream would.
  void release() {
    registration_.reset();
    rx_ = rt::Receiver<Item>();
  }

 private:
  rt::Receiver<Item> rx_;
  std::shared_ptr<void> registration_;  // declared last, so it goes first: no answer lands after it
};

}  // namespace corvex::tws
