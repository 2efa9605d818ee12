#pragma once
// The TWS connection of one market-data feed, as its tasks see it: the client connected now, or
// none while the connection is being made again, until the feed ends.
//
// The tasks never keep asking on a client that has gone: when their requests end with the
// connection they let go of it and wait here for the next one, then subscribe again on that. When
// TWS says that it lost what was subscribed (its 1101, "data lost"), the link tells them to ask
// for everything again on the same connection.
//
// The link also keeps how live the feed's data is, for the session (FeedLink): TWS's socket, TWS's
// own connection to its servers and its market data farms (its notices with id -1), and the depth
// subscription. After a connection is made, or TWS lost its data, the data counts as live only
// once the depth subscription is accepted (its first row), so the session never calls an empty
// book that nobody fills live.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "depthfeed/feed_handle.h"
#include "depthfeed/market_screen.h"
#include "runtime/async_mutex.h"
#include "runtime/watch.h"
#include "tws/client.h"

namespace corvex {

// The start of the depth-status text while TWS itself is cut off from its market data; TWS's
// notice follows in brackets.
inline constexpr const char* kTwsMarketDataLostText = "TWS lost its market data connection";
// The start of the depth-status text while TWS refuses the depth subscription, or after it ended a
// running one (316, "halted"); TWS's error follows.
inline constexpr const char* kTwsDepthRefusedText = "TWS refused market depth";
inline constexpr const char* kTwsDepthEndedText = "TWS stopped market depth";

class IbkrLink {
 public:
  // With `client` connected from the start (none: not yet). `depth`: a depth subscription is
  // about to be made, and the data is not live before it is accepted.
  explicit IbkrLink(std::shared_ptr<TwsClient> client = nullptr, bool depth = false);

  // The client when it is connected, else none.
  std::shared_ptr<TwsClient> current() const;
  // Waits until a client is connected and gives it; none once the link has ended.
  boost::asio::awaitable<std::shared_ptr<TwsClient>> connected() const;
  bool ended() const;
  // Waits `d`, or less when the link ends meanwhile: false then. The tasks pause here between
  // requests, so the end of the feed does not wait for their pauses.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds d) const;

  // What the tasks watch while they stream: a change of client, the end, or a new `round` (TWS
  // lost what was subscribed: every request is to be made again).
  struct State {
    std::shared_ptr<TwsClient> client;
    bool ended = false;
    std::uint64_t round = 0;
  };
  rt::WatchReceiver<State> changes() const { return tx_.subscribe(); }

  // For the feed that owns the link: the new client (none: lost), and the end of the feed.
  void set(std::shared_ptr<TwsClient> client);
  // For the feed, while no client is connected: why the connection cannot be made again, when
  // that needs the user (the tunnel's server refused); shown until the next client. The text is
  // the program's own, any peer text in it cleaned where it came in.
  void unreachable(std::string text);
  void end();
  // One of TWS's notices with id -1 (its own connection, its data farms). True when TWS lost what
  // was subscribed (1101): every task has been told to subscribe again.
  bool notice(const tws::TwsError& e);

  // The source's one screen for `symbol`: every subscription of this link screens with it, so that
  // its drops are counted and told on one line a second whichever subscription met them.
  std::shared_ptr<MarketScreen> screen(const std::string& symbol);

  // ---- how live the data is ----
  rt::WatchReceiver<FeedLink> status() const { return status_tx_.subscribe(); }
  // The depth subscription, as its task reports it: asked for, accepted (its first row arrived),
  // refused or ended by TWS (the text to show), and given up (no reader any more).
  void depth_requested();
  // TWS started its book over (its notice 317): not live until its first row on the fresh book.
  void depth_restarted();
  void depth_accepted();
  void depth_refused(std::string text);
  // A quote or print of this connection has been queued for the session: without a depth
  // subscription that is the data going live.
  void data_arrived();
  // TWS refused the quotes or prints (its text shown while no data has come and no depth is
  // subscribed).
  void data_refused(std::string text);
  void depth_stopped();
  // TWS's depth lines are few (its error 309): a depth subscription holds this for as long as it
  // may hold a line, so a new one (depth switched on again) asks only once the old line is given
  // back.
  boost::asio::awaitable<rt::AsyncMutex<bool>::Guard> depth_turn() { return depth_turn_.lock(); }

 private:
  FeedLink current_status() const;  // m_ held
  void publish();                    // m_ held

  rt::WatchSender<State> tx_;
  rt::AsyncMutex<bool> depth_turn_{false};

  mutable std::mutex m_;  // guards what follows
  std::shared_ptr<MarketScreen> screen_;
  FeedLinkSender status_tx_;
  FeedLink published_;
  bool connected_ = false;
  bool depth_wanted_ = false;  // a depth subscription runs
  bool hold_ = false;          // not live until the depth subscription is accepted
  bool ever_live_ = false;
  bool data_seen_ = false;  // a quote or print came on this connection
  std::optional<std::string> data_refusal_;
  std::optional<std::string> offline_;  // TWS's 1100, while it stands
  std::set<std::string> broken_farms_;  // TWS's 2103, by farm, until its 2104
  std::string farm_text_;
  std::optional<std::string> refusal_;  // the depth subscription's refusal, until one is accepted
  std::optional<std::string> unreachable_;  // while not connected
  std::string passed_;  // the last unreachable_ text, which says nothing once connected again
};

}  // namespace corvex
