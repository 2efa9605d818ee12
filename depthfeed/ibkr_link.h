#pragma once
// The TWS connection of one market-data feed, as its tasks see it: the client connected now, or
// none while the connection is being made again, until the feed ends.
//
// The tasks never keep asking on a client that has gone: when their requests end with the
// connection they let go of it and wait here for the next one, then subscribe again on that.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.h"
#include "tws/client.h"

namespace corvex {

class IbkrLink {
 public:
  // With `client` connected from the start (none: not yet).
  explicit IbkrLink(std::shared_ptr<TwsClient> client = nullptr);

  // The client when it is connected, else none.
  std::shared_ptr<TwsClient> current() const;
  // Waits until a client is connected and gives it; none once the link has ended.
  boost::asio::awaitable<std::shared_ptr<TwsClient>> connected() const;
  bool ended() const;
  // Waits `d`, or less when the link ends meanwhile: false then. The tasks pause here between
  // requests, so the end of the feed does not wait for their pauses.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds d) const;

  // For the feed that owns the link: the new client (none: lost), and the end of the feed.
  void set(std::shared_ptr<TwsClient> client);
  void end();

 private:
  struct State {
    std::shared_ptr<TwsClient> client;
    bool ended = false;
  };
  rt::WatchSender<State> tx_;
};

}  // namespace corvex
